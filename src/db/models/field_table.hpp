// The one reader and writer engine behind every record: each record describes its fields
// once (key, member, what an absent key means, whether an absent value is left out), and
// reading in both forms and writing as text or tree follow from that table.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/models/json_read.hpp"
#include "db/models/models.hpp"
#include "framework/json.hpp"
#include "util/json_text.hpp"

namespace dumvel::db::models::table {

using Json = nlohmann::ordered_json;

// What an absent key (object form) or a position past the end (array form) gives.
enum class Absent {
  required,  // the reading fails
  fallback,  // the field's default: the fallback text, else the empty value
  // The two forms test for different values: read_object fails only on required and fills the
  // rest, while read_array fills only on fallback and fails on the rest. That difference is what
  // makes this value behave as it does.
  map_only,  // no value in the object form, but required in the array form
};

// Whether an optional field without a value is written as null or left out.
enum class Empty { null, left_out };

// The member's type M travels with the description and later selects the matching reader and
// writer overload at compile time.
template <class R, class M>
struct Field {
  // A view, not a copy, so the text must outlive the table; string literals do.
  std::string_view key;
  M R::*member;
  Absent absent = Absent::required;
  std::string_view fallback = {};  // default of a text field
  Empty empty = Empty::null;
};

// An absent key fails here even when the member is optional. Such a member accepts an explicit
// null, but the key has to be present.
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member};
}
// The fallback text reaches only members of type std::string. For other types fill_field uses the
// empty value, such as 0, false or no value.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member, std::string_view fallback = {}) {
  return {key, member, Absent::fallback, fallback};
}
// Reading treats the absent key as the empty value, so a record written without the key reads back
// the same.
template <class R, class M>
constexpr Field<R, M> left_out(std::string_view key, M R::*member) {
  return {key, member, Absent::fallback, {}, Empty::left_out};
}
template <class R, class M>
constexpr Field<R, M> map_only(std::string_view key, M R::*member) {
  return {key, member, Absent::map_only};
}

// Each record specialises this with: name ("Client"), tuple (true for a record whose JSON
// form is a bare array, like Word), and fields, a tuple of Field in declaration order.
template <class R>
struct Schema;

// Schema is declared but not defined, so a type without a specialisation simply fails this test
// and the Record overloads drop out. The specialisation must be visible before the type is first
// tested.
template <class R>
concept Record = requires { Schema<R>::fields; };

template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<R>::fields)>>;

// For a record named Client this gives "struct Client", or "tuple struct Client" when its form is
// a bare array.
template <class R>
std::string expected_text() {
  return std::string(Schema<R>::tuple ? "tuple struct " : "struct ") + std::string(Schema<R>::name);
}

template <class R>
std::string array_text() {
  return expected_text<R>() + " with " + std::to_string(field_count<R>) + " elements";
}

using Error = std::optional<std::string>;

// ---- reading values by kind ----

template <class T>
Error take(std::expected<T, std::string> result, T& out) {
  // An empty Error means success, the opposite sense of the bool readers further down. On failure
  // out keeps its earlier value.
  if (!result) return std::move(result.error());
  out = std::move(*result);
  return std::nullopt;
}

inline Error read_value(const Json& v, std::int64_t& out) { return take(read_i64(v), out); }
inline Error read_value(const Json& v, std::optional<std::int64_t>& out) { return take(read_optional_i64(v), out); }
inline Error read_value(const Json& v, std::uint32_t& out) { return take(read_u32(v), out); }
inline Error read_value(const Json& v, std::uint8_t& out) { return take(read_u8(v), out); }
inline Error read_value(const Json& v, bool& out) { return take(read_bool(v), out); }
inline Error read_value(const Json& v, std::string& out) { return take(read_string(v), out); }
inline Error read_value(const Json& v, std::optional<std::string>& out) { return take(read_optional_string(v), out); }
// Takes a value of whatever kind, null included, so a field of this type cannot fail on its
// content.
inline Error read_value(const Json& v, Json& out) {
  out = v;
  return std::nullopt;
}
inline Error read_value(const Json& v, SortedJson& out) {
  out = SortedJson(v);
  return std::nullopt;
}
// Declared ahead because vectors may hold records and records may hold vectors: a name used in a
// template body is looked up among earlier declarations, apart from argument-dependent lookup.
template <Record R>
Error read_value(const Json& v, R& out);
template <class E>
Error read_value(const Json& v, std::vector<E>& out);

template <class E>
Error read_value(const Json& v, std::vector<E>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& element : v) {
    E item{};
    // The first bad element ends the reading and leaves the earlier ones in out. read_object and
    // read_array then discard the whole record, so the partial list does not reach their caller.
    if (auto error = read_value(element, item)) return error;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

// ---- reading values where they stand in a request's document ----
//
// The same values as above, or false wherever the reader above might answer otherwise (an
// error, a number it would refuse): the argument is then read the way above.

using View = framework::JsonView;

template <class T>
bool set(std::optional<T> value, T& out) {
  if (!value) return false;
  out = std::move(*value);
  return true;
}
template <class T>
bool set_unsigned(const View& v, T& out) {
  const auto n = v.int64();
  // The sign is tested first, because a negative number cast to uint64_t would turn into a huge
  // one. For a uint8_t, 255 passes while 256 and -1 give false and leave out unchanged.
  if (!n || *n < 0 || static_cast<std::uint64_t>(*n) > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(*n);
  return true;
}

inline bool read_in_place(const View& v, std::int64_t& out) { return set(v.int64(), out); }
inline bool read_in_place(const View& v, std::optional<std::int64_t>& out) {
  out = v.is_null() ? std::optional<std::int64_t>() : v.int64();
  // An empty result is a success only for null; for another value it means that no integer could
  // be read.
  return v.is_null() || out.has_value();
}
inline bool read_in_place(const View& v, std::uint32_t& out) { return set_unsigned(v, out); }
inline bool read_in_place(const View& v, std::uint8_t& out) { return set_unsigned(v, out); }
inline bool read_in_place(const View& v, bool& out) { return set(v.boolean(), out); }
inline bool read_in_place(const View& v, std::string& out) {
  const auto text = v.string();
  if (text) out.assign(*text);
  return text.has_value();
}
inline bool read_in_place(const View& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // emplace creates an empty string to read into. After a failed read the optional still holds a
  // string, so out must not be used when this returns false.
  return read_in_place(v, out.emplace());
}
inline bool read_in_place(const View& v, Json& out) {
  out = v.tree();
  return true;
}
inline bool read_in_place(const View& v, SortedJson& out) {
  out = SortedJson(v.tree());
  return true;
}
template <Record R>
bool read_in_place(const View& v, R& out);
template <class E>
bool read_in_place(const View& v, std::vector<E>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.elements());
  // Elements are built directly in the vector. A refusal leaves a partly filled list behind, which
  // read_record_in_place drops along with its record.
  return v.each_element([&](const View& element) { return read_in_place(element, out.emplace_back()); });
}

// ---- per-field operations, indexable at run time ----

template <class R>
struct Ops {
  std::string_view key;
  Absent absent;
  Error (*read)(const Json&, R&);
  bool (*read_in_place)(const View&, R&);
  void (*fill)(R&);
};

template <class R, std::size_t I>
Error read_field(const Json& v, R& record) {
  constexpr auto& field = std::get<I>(Schema<R>::fields);
  return read_value(v, record.*(field.member));
}

template <class R, std::size_t I>
bool read_field_in_place(const View& v, R& record) {
  constexpr auto& field = std::get<I>(Schema<R>::fields);
  return read_in_place(v, record.*(field.member));
}

template <class R, std::size_t I>
void fill_field(R& record) {
  constexpr auto& field = std::get<I>(Schema<R>::fields);
  using M = std::remove_cvref_t<decltype(record.*(field.member))>;
  // Only a plain std::string takes the fallback text; a std::optional<std::string> goes to the
  // other branch and becomes empty.
  if constexpr (std::is_same_v<M, std::string>) {
    record.*(field.member) = std::string(field.fallback);
  } else {
    record.*(field.member) = M{};
  }
}

template <class R, std::size_t... I>
constexpr auto make_ops(std::index_sequence<I...>) {
  // Entry i belongs to field i of the schema, which is also its position in the array form.
  // Reordering the fields of a schema therefore changes the array form.
  return std::array<Ops<R>, sizeof...(I)>{Ops<R>{std::get<I>(Schema<R>::fields).key,
                                                 std::get<I>(Schema<R>::fields).absent,
                                                 &read_field<R, I>, &read_field_in_place<R, I>,
                                                 &fill_field<R, I>}...};
}

template <class R>
inline constexpr auto ops = make_ops<R>(std::make_index_sequence<field_count<R>>{});

// Field indices by ascending key: the order in which an object's keys are visited.
template <class R>
constexpr auto make_key_order() {
  std::array<std::size_t, field_count<R>> order{};
  // Sorts positions rather than fields, at compile time. Fields declared as name, id, kind give
  // the order 1, 2, 0.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return ops<R>[a].key < ops<R>[b].key; });
  return order;
}

template <class R>
inline constexpr auto key_order = make_key_order<R>();

// ---- reading records ----

template <class R>
std::expected<R, std::string> read_object(const Json& v) {
  constexpr auto& fields = ops<R>;
  // Pointers into v, which outlives this call. A null entry marks a key that did not occur; a key
  // that matches no field is ignored.
  std::array<const Json*, field_count<R>> found{};
  for (const auto& [key, value] : v.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) found[i] = &value;
    }
  }
  R record{};
  // The key order decides which error is reported: if both "name" and "id" hold bad values, the
  // one for "id" comes back, wherever they stand in the document.
  for (std::size_t i : key_order<R>) {
    if (!found[i]) continue;
    if (auto error = fields[i].read(*found[i], record)) return std::unexpected(std::move(*error));
  }
  // Missing keys are looked for only after the present values have been read, so a bad value is
  // reported ahead of a missing key. Among missing keys the first declared one is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (found[i]) continue;
    if (fields[i].absent == Absent::required) return std::unexpected(missing_field(fields[i].key));
    fields[i].fill(record);
  }
  return record;
}

template <class R>
std::expected<R, std::string> read_array(const Json& v) {
  constexpr auto& fields = ops<R>;
  R record{};
  for (std::size_t p = 0; p < fields.size(); ++p) {
    if (p < v.size()) {
      if (auto error = fields[p].read(v[p], record)) return std::unexpected(std::move(*error));
    } else if (fields[p].absent == Absent::fallback) {
      fields[p].fill(record);
    } else {
      // Reached for required and map_only alike. With three fields, the last of them required, an
      // array of two elements reports length 2 against "with 3 elements".
      return std::unexpected(invalid_length(p, array_text<R>()));
    }
  }
  // Surplus elements are checked last, so a bad value among the expected ones is reported first.
  if (v.size() > fields.size()) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
  return record;
}

template <class R>
std::expected<R, std::string> read_record(const Json& v) {
  // The array form is accepted for ordinary records too, while a tuple record refuses the object
  // form.
  if (v.is_array()) return read_array<R>(v);
  if (v.is_object() && !Schema<R>::tuple) return read_object<R>(v);
  return std::unexpected(invalid_type(v, expected_text<R>()));
}

template <Record R>
Error read_value(const Json& v, R& out) {
  return take(read_record<R>(v), out);
}

template <class R>
bool read_object_in_place(const View& v, R& record) {
  constexpr auto& fields = ops<R>;
  // Needs no key order, unlike read_object: a failure here carries no message, so it does not
  // matter which field fails first. A later member with the same key replaces the earlier one.
  std::array<std::optional<View>, field_count<R>> found{};
  v.each_member([&](std::string_view key, const View& value) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].key == key) found[i] = value;
    return true;
  });
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (found[i]) {
      if (!fields[i].read_in_place(*found[i], record)) return false;
    } else if (fields[i].absent == Absent::required) {
      return false;
    } else {
      fields[i].fill(record);
    }
  }
  return true;
}

template <class R>
bool read_array_in_place(const View& v, R& record) {
  constexpr auto& fields = ops<R>;
  std::size_t p = 0;
  const bool read = v.each_element([&](const View& element) {
    // An element beyond the last field gives up as well, leaving it to read_array to word the
    // length error.
    if (p >= fields.size() || !fields[p].read_in_place(element, record)) return false;
    ++p;
    return true;
  });
  if (!read) return false;
  // p now equals the number of elements read, so the loop goes on with the fields the array did
  // not reach.
  for (; p < fields.size(); ++p) {
    if (fields[p].absent != Absent::fallback) return false;
    fields[p].fill(record);
  }
  return true;
}

template <Record R>
bool read_in_place(const View& v, R& out) {
  if (v.is_array()) return read_array_in_place(v, out);
  return v.is_object() && !Schema<R>::tuple && read_object_in_place(v, out);
}

template <class R>
std::optional<R> read_record_in_place(const View& v) {
  R record{};
  // No value means "read it again with read_record", not that the input is invalid; the partly
  // filled record is thrown away.
  if (!read_in_place(v, record)) return std::nullopt;
  return record;
}

// ---- writing text ----

template <class Int>
  requires std::is_integral_v<Int>
void put(std::string& out, Int value) {
  if constexpr (std::is_same_v<Int, bool>) {
    out += value ? "true" : "false";
  } else {
    char buf[24];
    // The longest 64-bit number takes 20 characters with its sign, so 24 bytes are enough and ec
    // needs no check. The unary plus promotes a uint8_t to int before formatting.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, +value);
    out.append(buf, end);
  }
}
inline void put(std::string& out, const std::string& value) { append_string(out, value); }
// A held JSON value; its objects go out with sorted keys.
inline void put(std::string& out, const Json& value) { append_sorted_text(out, value); }
inline void put(std::string& out, const SortedJson& value) { out += value.text(); }
template <class T>
void put(std::string& out, const std::optional<T>& value);
template <class T>
void put(std::string& out, const std::vector<T>& list);
template <Record R>
void put(std::string& out, const R& record);

template <class T>
void put(std::string& out, const std::optional<T>& value) {
  if (value) {
    put(out, *value);
  } else {
    out += "null";
  }
}

template <class T>
void put(std::string& out, const std::vector<T>& list) {
  out += '[';
  bool first = true;
  for (const auto& element : list) {
    if (!first) out += ',';
    first = false;
    put(out, element);
  }
  out += ']';
}

template <class M>
bool holds_value(const M& value) {
  // Only types with has_value(), such as std::optional, can count as empty. On a plain member
  // Empty::left_out has no effect, and an empty string or 0 is still written.
  if constexpr (requires { value.has_value(); }) {
    return value.has_value();
  } else {
    return true;
  }
}

template <Record R>
void put(std::string& out, const R& record) {
  constexpr bool tuple = Schema<R>::tuple;
  out += tuple ? '[' : '{';
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& value = record.*(field.member);
              // Returns from this field's lambda only; the fold goes on with the next field. In a
              // tuple record a skipped value moves the later ones forward by one position.
              if (field.empty == Empty::left_out && !holds_value(value)) return;
              if constexpr (tuple) {
                if (!first) out += ',';
              } else {
                // Keys are fixed camelCase words: nothing in them needs escaping.
                append_key(out, !first, field.key);
              }
              // Cleared only after a field is really written. If the first field is left out, the
              // second one still starts without a comma.
              first = false;
              put(out, value);
            }(),
            ...);
      },
      Schema<R>::fields);
  out += tuple ? ']' : '}';
}

// ---- writing trees ----

template <class Int>
  requires std::is_integral_v<Int>
Json tree(Int value) {
  return Json(value);
}
inline Json tree(const std::string& value) { return Json(value); }
// Sorts the keys just as put does for a held value, so the text and tree forms agree.
inline Json tree(const Json& value) { return sorted_keys(value); }
inline Json tree(const SortedJson& value) { return value.value(); }
template <class T>
Json tree(const std::optional<T>& value);
template <class T>
Json tree(const std::vector<T>& list);
template <Record R>
Json tree(const R& record);

template <class T>
Json tree(const std::optional<T>& value) {
  return value ? tree(*value) : Json(nullptr);
}

template <class T>
Json tree(const std::vector<T>& list) {
  auto j = Json::array();
  for (const auto& element : list) j.push_back(tree(element));
  return j;
}

template <Record R>
Json tree(const R& record) {
  constexpr bool tuple = Schema<R>::tuple;
  Json j = tuple ? Json::array() : Json::object();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& value = record.*(field.member);
              // The same condition as in put; change both together, or the two forms will differ
              // in their keys.
              if (field.empty == Empty::left_out && !holds_value(value)) return;
              if constexpr (tuple) {
                j.push_back(tree(value));
              } else {
                // Json is nlohmann's ordered_json, which keeps insertion order, so the keys follow
                // the schema's order as in put.
                j[std::string(field.key)] = tree(value);
              }
            }(),
            ...);
      },
      Schema<R>::fields);
  return j;
}

}  // namespace dumvel::db::models::table
