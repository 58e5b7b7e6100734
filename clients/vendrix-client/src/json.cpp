/*
 * Turns JSON text into a tree and reads typed values out of it. parse feeds the library's events
 * to Builder, which keeps repeated keys; last_wins can then fold them, while Fields refuses a
 * repeat of a name it was given. The Reader types check kind and range, so a number that does not
 * fit is refused rather than cut down. Failures come back as text, and Fields holds on to its
 * first one.
 */
#include "vendrix_client/json.hpp"

#include <limits>
#include <unordered_map>

#include "framework/json.hpp"

namespace vendrix_client::json {
namespace {

using Object = Value::object_t;
using Array = Value::array_t;

// Builds the tree from the parser's events, keeping every member of an object (the
// library's own builder would let a repeated key overwrite the first silently).
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
  bool number_float(number_float_t n, const string_t&) { return put(Value(n)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  // JSON text has no binary values; the event exists because the library's interface requires it.
  // Returning false from an event stops the parse.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    auto& members = stack_.back()->get_ref<Object&>();
    // The underlying vector: no search for an existing key.
    members.Object::Container::emplace_back(std::move(k), nullptr);
    // The next event is this member's value, and it fills the slot before another member can make
    // the vector grow and move it.
    slot_ = &members.back().second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Value root;
  std::string error_;

 private:
  // Stores a value where the parser currently stands and returns its address, which open() pushes
  // as the new level. For {"a":[1]} the object becomes root, the key sets slot_, the array fills
  // that slot and is pushed, and 1 is appended to the array.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Array&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  // Refused before the level exists, so no tree deeper than the bound is ever built and
  // nothing that walks one later runs out of stack.
  bool open(Value&& v) {
    // The stack holds the containers still open, so exactly kMaxJsonDepth nested ones are accepted
    // and the next is refused. Plain values do not count as a level.
    if (stack_.size() >= static_cast<std::size_t>(framework::kMaxJsonDepth)) {
      error_ = "nested deeper than " + std::to_string(framework::kMaxJsonDepth) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // The open containers, outermost first. The pointers stay valid because only the innermost
  // container grows; its parent receives another item only after the child has been popped.
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
};

// Compares at the full 64 bits before a caller narrows the result: 70000 read as u16 is refused
// instead of wrapping to 4464.
Read<std::uint64_t> unsigned_in(const Value& v, std::uint64_t max, const char* kind) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    return std::unexpected("integer " + std::to_string(n) + " out of range for " + kind);
  }
  // is_number_integer() is also true for unsigned numbers, so this test must follow the one above.
  // From the parser, what gets here was written with a minus sign.
  if (v.is_number_integer()) return std::unexpected(std::string("negative integer for ") + kind);
  return std::unexpected(std::string("expected ") + kind + ", found " + describe(v));
}

}  // namespace

Read<Value> parse(std::string_view text) {
  Builder builder;
  // The last argument makes the parser strict: anything but whitespace after the first value is an
  // error.
  if (!Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true)) {
    return std::unexpected(builder.error_.empty() ? std::string("not JSON") : builder.error_);
  }
  return std::move(builder.root);
}

// Folds repeated keys at every depth, keeping the first one's position and the last one's value:
// {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
Value last_wins(Value value) {
  // A loop over a stack of pending nodes, not recursion: the depth of a tree is its sender's.
  std::vector<Value*> pending{&value};
  while (!pending.empty()) {
    Value* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (auto& item : node->get_ref<Array&>())
        if (item.is_structured()) pending.push_back(&item);
      continue;
    }
    if (!node->is_object()) continue;
    auto& members = node->get_ref<Object&>();
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(members.size());
    // This first pass only looks for a repeat, so an object without one is not rebuilt.
    bool repeated = false;
    for (const auto& member : members) repeated = !at.emplace(member.first, at.size()).second || repeated;
    if (repeated) {
      Object::Container folded;
      at.clear();
      for (auto& [key, item] : members) {
        // Views into the source's keys, which stay put while `folded` grows.
        auto [found, fresh] = at.emplace(key, folded.size());
        if (fresh) {
          folded.emplace_back(key, std::move(item));
        } else {
          folded[found->second].second = std::move(item);
        }
      }
      static_cast<Object::Container&>(members) = std::move(folded);
    }
    // Children are queued only after the fold, since folding moves the members and would leave
    // earlier pointers dangling. Values dropped by the fold are not visited.
    for (auto& member : members)
      if (member.second.is_structured()) pending.push_back(&member.second);
  }
  return value;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    case Value::value_t::number_float: return "a number with a fraction";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    default: return "an unknown value";
  }
}

Read<std::string> Reader<std::string>::read(const Value& v) {
  if (!v.is_string()) return std::unexpected("expected a string, found " + describe(v));
  return v.get_ref<const std::string&>();
}

Read<bool> Reader<bool>::read(const Value& v) {
  if (!v.is_boolean()) return std::unexpected("expected a boolean, found " + describe(v));
  return v.get<bool>();
}

Read<std::uint16_t> Reader<std::uint16_t>::read(const Value& v) {
  auto n = unsigned_in(v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint16_t>(*n);
}

Read<std::uint32_t> Reader<std::uint32_t>::read(const Value& v) {
  auto n = unsigned_in(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

Read<std::uint64_t> Reader<std::uint64_t>::read(const Value& v) {
  return unsigned_in(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<std::int64_t> Reader<std::int64_t>::read(const Value& v) {
  // The parser stores 5 as unsigned and -5 as signed, so both kinds have to be accepted. Only the
  // unsigned kind can exceed the range, from 9223372036854775808 upwards.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
    return std::unexpected("integer " + std::to_string(n) + " out of range for i64");
  }
  return std::unexpected("expected i64, found " + describe(v));
}

// Matches the members of v to the listed names and stores pointers into v, not copies, so v has to
// outlive the use of them.
Fields::Fields(const Value& v, Shape shape, std::initializer_list<std::string_view> names) {
  if (names.size() > kMax) {
    fail("too many fields");
    return;
  }
  for (auto name : names) names_[count_++] = name;
  if (v.is_object()) {
    for (const auto& [key, item] : v.get_ref<const Object&>()) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (names_[i] != key) continue;
        // Only listed names are checked for repeats; a member with another key is ignored, however
        // often it occurs.
        if (values_[i] != nullptr) {
          fail("repeated key `" + key + "`");
          return;
        }
        values_[i] = &item;
        break;
      }
    }
    return;
  }
  if (shape == Shape::object_or_array && v.is_array()) {
    if (v.size() > count_) {
      fail("array of " + std::to_string(v.size()) + " values, at most " + std::to_string(count_) + " expected");
      return;
    }
    // Array items are matched by position to the order of names. With names {"id", "size"}, [7]
    // sets id and leaves size as if it were absent; a third item would already have been refused
    // above.
    for (std::size_t i = 0; i < v.size(); ++i) values_[i] = &v[i];
    return;
  }
  fail("expected an object, found " + describe(v));
}

// A null pointer means an absent member, an unlisted name or an earlier failure, so error_ is
// needed to tell them apart. A member given as JSON null yields a real pointer to a null value.
const Value* Fields::find(std::string_view name) const {
  if (error_) return nullptr;
  for (std::size_t i = 0; i < count_; ++i)
    if (names_[i] == name) return values_[i];
  return nullptr;
}

void Fields::fail(std::string reason) {
  // Later reasons are dropped, so the one reported is the first that went wrong.
  if (!error_) error_ = std::move(reason);
}

}  // namespace vendrix_client::json
