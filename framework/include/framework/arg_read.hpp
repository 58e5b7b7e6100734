// Reading one data argument of a command from the call's payload, with the texts the
// front end sees when an argument cannot be read.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
//
// A reader may also read the value where it stands in the request's document (read_view,
// for records `read_arg_view(view, (T*)nullptr)`): the same value `read` gives, or nothing
// whenever `read` might answer otherwise, and then `read` gives the answer or the error.
// A large argument so goes from the request's text to the command's own types in one step.
template <class T>
struct ArgReader {
  static std::expected<T, std::string> read(const Json& v) { return read_arg(v, static_cast<T*>(nullptr)); }
  static std::optional<T> read_view(const JsonView& v)
    requires requires { read_arg_view(v, static_cast<T*>(nullptr)); }
  {
    return read_arg_view(v, static_cast<T*>(nullptr));
  }
};

template <class T>
concept ViewReadable = requires(const JsonView& v) {
  { ArgReader<T>::read_view(v) } -> std::same_as<std::optional<T>>;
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
  static std::optional<std::int64_t> read_view(const JsonView& v) { return v.int64(); }
};
template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const Json& v) { return read_bool(v); }
  static std::optional<bool> read_view(const JsonView& v) { return v.boolean(); }
};
template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) { return read_string(v); }
  static std::optional<std::string> read_view(const JsonView& v) {
    if (auto text = v.string()) return std::string(*text);
    return std::nullopt;
  }
};
// Any JSON value, as the bridge parsed it (repeated keys already folded, the last one kept).
template <>
struct ArgReader<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
  static std::optional<Json> read_view(const JsonView& v) { return v.tree(); }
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
  static std::optional<std::vector<T>> read_view(const JsonView& v)
    requires ViewReadable<T>
  {
    if (!v.is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(v.elements());
    const bool read = v.each_element([&](const JsonView& item) {
      auto one = ArgReader<T>::read_view(item);
      if (one) out.push_back(std::move(*one));
      return one.has_value();
    });
    if (!read) return std::nullopt;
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
  static std::optional<std::optional<T>> read_view(const JsonView& v)
    requires ViewReadable<T>
  {
    if (v.is_null()) return std::optional<T>{};
    auto inner = ArgReader<T>::read_view(v);
    if (!inner) return std::nullopt;
    return std::optional<T>(std::move(*inner));
  }
};

// The argument `key` of a request read where it stands (see ArgReader), when the payload is
// the request's document and the value reads; otherwise nothing.
template <class T>
std::optional<T> read_in_place(const Payload& payload, std::string_view key) {
  if constexpr (ViewReadable<T>) {
    if (const auto* members = std::get_if<JsonMembers>(&payload))
      if (auto view = members->view(key)) return ArgReader<T>::read_view(*view);
  }
  return std::nullopt;
}

}  // namespace framework
