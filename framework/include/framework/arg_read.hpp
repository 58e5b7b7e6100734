// Reading one data argument of a command from the call's payload, with the texts the
// front end sees when an argument cannot be read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "framework/invocation.hpp"
#include "framework/json.hpp"
#include "util/json_read.hpp"

namespace framework {

// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& detail);

// The value under `key`, where it stands in the payload: a bytes payload and an absent
// required key fail with their wrapped texts; an absent optional key reads as null.
std::expected<const Json*, std::string> payload_value(const std::string& command, const std::string& key,
                                               const Payload& payload, bool optional);

// How a type is read from its JSON value; the error is the detail text. A record type is
// read by `read_arg(value, (T*)nullptr)` found beside it by argument-dependent lookup, so
// the layer that owns the records supplies their reader; others specialise ArgReader.
template <class T>
struct ArgReader {
  static std::expected<T, std::string> read(const Json& v) { return read_arg(v, static_cast<T*>(nullptr)); }
};

template <class T>
inline constexpr bool is_optional_arg = false;
template <class T>
inline constexpr bool is_optional_arg<std::optional<T>> = true;

using dumvel::util::json_read::read_bool;
using dumvel::util::json_read::read_i64;
using dumvel::util::json_read::read_string;

template <>
struct ArgReader<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const Json& v) { return read_i64(v); }
};
template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const Json& v) { return read_bool(v); }
};
template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) { return read_string(v); }
};
// Any JSON value, as the bridge parsed it (repeated keys already folded, the last one kept).
template <>
struct ArgReader<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};
// A list of values, each read by its own reader ("expected a sequence" otherwise).
template <class T>
struct ArgReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(dumvel::util::json_read::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto one = ArgReader<T>::read(item);
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  }
};
template <class T>
struct ArgReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = ArgReader<T>::read(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

}  // namespace framework
