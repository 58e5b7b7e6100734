// Strict reading of the service's JSON and of the stored texts.
//
// `parse` takes one whole text: only JSON white space may follow the value, and no value
// nests deeper than the program's one bound (framework::kMaxJsonDepth, 256). Objects keep
// every member in arrival order, a repeated key included, so each reader decides: a record
// refuses a key it names given twice, a map-like object lets the last value win
// (`last_wins`). Readers return the value or a short English reason (for tests and
// diagnostics; the user sees the caller's Russian sentence).
//
// A record reads its members through `Fields`:
//   Fields f(value, Shape::object_or_array, {"id", "email", "modules"});
//   Rec r{f.get<std::string>("id"), f.get<std::string>("email"),
//         f.get_or<std::vector<std::string>>("modules")};
//   return f.done(std::move(r));
// After the first failure the getters return empty values and `done` returns the failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vendrix_client::json {

using Value = nlohmann::ordered_json;

template <class T>
using Read = std::expected<T, std::string>;

// The whole text as one JSON value; objects keep repeated keys. Every text from outside
// the process is read here, so every reader inherits the depth bound.
Read<Value> parse(std::string_view text);

// The value with every object's repeated keys folded: the first position, the last value.
// Iterative, like every walk over a parsed tree here.
Value last_wins(Value value);

// How a value is read as type T. Records provide `static Read<T> from_json(const Value&)`;
// the plain types are specialised below.
template <class T>
struct Reader {
  static Read<T> read(const Value& v) { return T::from_json(v); }
};

template <class T>
Read<T> read(const Value& v) {
  return Reader<T>::read(v);
}

// parse + read: the text read as T.
template <class T>
Read<T> read_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return Reader<T>::read(*value);
}

template <>
struct Reader<std::string> {
  static Read<std::string> read(const Value& v);
};
template <>
struct Reader<bool> {
  static Read<bool> read(const Value& v);
};
template <>
struct Reader<std::uint16_t> {
  static Read<std::uint16_t> read(const Value& v);
};
template <>
struct Reader<std::uint32_t> {
  static Read<std::uint32_t> read(const Value& v);
};
template <>
struct Reader<std::uint64_t> {
  static Read<std::uint64_t> read(const Value& v);
};
template <>
struct Reader<std::int64_t> {
  static Read<std::int64_t> read(const Value& v);
};
// Any value, repeated keys folded as the last one wins.
template <>
struct Reader<Value> {
  static Read<Value> read(const Value& v) { return last_wins(v); }
};
// An array; one element that does not read fails the whole list.
template <class T>
struct Reader<std::vector<T>> {
  static Read<std::vector<T>> read(const Value& v);
};

std::string describe(const Value& v);

enum class Shape {
  object,            // only a JSON object
  object_or_array,   // an object, or an array of the values in member order (trailing ones may be missing)
};

class Fields {
 public:
  Fields(const Value& v, Shape shape, std::initializer_list<std::string_view> names);

  // A member that must be there.
  template <class T>
  T get(std::string_view name) {
    const Value* v = find(name);
    if (v == nullptr) {
      fail("missing key `" + std::string(name) + "`");
      return T{};
    }
    return take<T>(name, *v);
  }
  // A member that may be missing (then `fallback`); null is refused like any wrong type.
  template <class T>
  T get_or(std::string_view name, T fallback = T{}) {
    const Value* v = find(name);
    return v == nullptr ? std::move(fallback) : take<T>(name, *v);
  }
  // A member that may be missing or null.
  template <class T>
  std::optional<T> nullable(std::string_view name) {
    const Value* v = find(name);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return take<T>(name, *v);
  }

  bool ok() const { return !error_.has_value(); }
  template <class T>
  Read<T> done(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  static constexpr std::size_t kMax = 12;

  const Value* find(std::string_view name) const;
  void fail(std::string reason);
  template <class T>
  T take(std::string_view name, const Value& v) {
    if (error_) return T{};
    auto r = Reader<T>::read(v);
    if (!r) {
      std::string reason = "`";
      reason.append(name).append("`: ").append(r.error());
      fail(std::move(reason));
      return T{};
    }
    return std::move(*r);
  }

  std::array<std::string_view, kMax> names_{};
  std::array<const Value*, kMax> values_{};
  std::size_t count_ = 0;
  std::optional<std::string> error_;
};

template <class T>
Read<std::vector<T>> Reader<std::vector<T>>::read(const Value& v) {
  if (!v.is_array()) return std::unexpected("expected an array, found " + describe(v));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto r = Reader<T>::read(v[i]);
    if (!r) return std::unexpected("element " + std::to_string(i) + ": " + r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace vendrix_client::json
