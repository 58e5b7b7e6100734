// The one JSON type of the framework: insertion-ordered, so records keep their key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework {
using Json = nlohmann::ordered_json;

// Deeper than this no text of ours or of a peer ever goes; deeper input is refused before a
// tree of it exists, so nothing later (copies, destructors, writers) recurses that far.
inline constexpr int kMaxJsonDepth = 256;

enum class JsonParseError { NotJson, TooDeep };

// Every JSON text from outside the process goes through here: requests, manifests, replies.
std::expected<Json, JsonParseError> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// One value of a JsonMembers document, read where it stands: an argument a command reads
// this way (a page's text, a list of records) is never made a tree first. It is valid as
// long as the JsonMembers it came from, or a copy of it, lives.
class JsonView {
 public:
  bool is_null() const;
  bool is_array() const;
  bool is_object() const;
  std::optional<bool> boolean() const;
  // An integer within the signed 64-bit range; nothing for any other value.
  std::optional<std::int64_t> int64() const;
  std::optional<std::string_view> string() const;
  // How many elements an array has (0 for any other value; at most 2^24 - 1), for a reader
  // to reserve by.
  std::size_t elements() const;
  // The elements of an array, or the members of an object (repeated keys as they stand),
  // each handed to `f` in order until it answers false; false when it did.
  template <class F>
  bool each_element(F&& f) const {
    using Fn = std::remove_reference_t<F>;
    return visit_elements([](void* fn, const JsonView& v) -> bool { return (*static_cast<Fn*>(fn))(v); },
                          const_cast<void*>(static_cast<const void*>(&f)));
  }
  template <class F>
  bool each_member(F&& f) const {
    using Fn = std::remove_reference_t<F>;
    return visit_members(
        [](void* fn, std::string_view key, const JsonView& v) -> bool { return (*static_cast<Fn*>(fn))(key, v); },
        const_cast<void*>(static_cast<const void*>(&f)));
  }
  // The value as parse_json of the text holds it.
  Json tree() const;

  struct Access;

 private:
  bool visit_elements(bool (*fn)(void*, const JsonView&), void* context) const;
  bool visit_members(bool (*fn)(void*, std::string_view, const JsonView&), void* context) const;
  alignas(8) unsigned char element_[16] = {};  // simdjson's element: a document and a place in it
};

// A JSON object held as simdjson's document of its text, each member's value made a tree
// only when it is first read. A call's arguments are held so: a command reads a few of them
// (an unknown command none), and building and freeing the tree of a large argument node by
// node took ten times simdjson's parse of its text. Copies share the document.
class JsonMembers {
 public:
  // The value of member `key` as parse_json of the text holds it (the last of repeated
  // keys), or nullptr when there is none. It lives as long as this object or a copy does.
  const Json* find(std::string_view key) const;
  // The value of member `key` (the last of repeated keys) where it stands, or nothing.
  std::optional<JsonView> view(std::string_view key) const;
  // The member `key` when its value is an object, held the same way.
  std::optional<JsonMembers> members(std::string_view key) const;
  // The whole object as parse_json gives it.
  const Json& tree() const;

  struct State;

 private:
  friend std::optional<JsonMembers> parse_json_members(std::string_view text, bool padded);
  explicit JsonMembers(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// How many readable bytes past its end let a text be parsed where it stands (what they
// hold does not matter); a text without them is first copied into a padded block.
inline constexpr std::size_t kJsonPadding = 64;

// The text as members when it is an object that simdjson reads exactly as parse_json does
// (valid, within the depth bound, no -0 integer); otherwise nothing, and parse_json gives
// the answer. `padded`: kJsonPadding bytes past the text may be read, so a long request
// line is not held twice while it is parsed.
std::optional<JsonMembers> parse_json_members(std::string_view text, bool padded = false);

// A value already written as compact JSON text (by the record writers), sent on as it is:
// a large answer needs no tree between its rows and the page. A long list may instead stand
// as its elements' texts kept in chunks (see JsonListWriter), sent as "[" + the elements
// joined by "," + "]", so that it is never copied into one block.
struct JsonText {
  struct Span {
    std::size_t chunk = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::string text;  // the whole value, when `list` is false
  bool list = false;
  std::vector<std::string> chunks;
  std::vector<Span> elements;  // in the order they are sent

  // Hands the parts of the text to `out` (a std::string_view each) in order.
  template <class F>
  void write(F&& out) const {
    if (!list) {
      out(std::string_view(text));
      return;
    }
    out(std::string_view("["));
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out(std::string_view(","));
      const Span& e = elements[i];
      out(std::string_view(chunks[e.chunk]).substr(e.offset, e.size));
    }
    out(std::string_view("]"));
  }
  std::size_t size() const;
  // The text in one block.
  std::string joined() const;
};

// Collects the elements of a list written one after another in any order, each given its
// place in the answer: the texts go into chunks of about kChunk bytes, so that neither a
// growing block nor a final copy ever holds the list twice.
class JsonListWriter {
 public:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  explicit JsonListWriter(std::size_t count);
  // Where the next element's text is appended; `place` it once written.
  std::string& buffer() { return chunks_.back(); }
  void begin() { start_ = chunks_.back().size(); }
  void place(std::size_t position);
  // Every position placed exactly once, else the places never filled are left out.
  JsonText finish() &&;

 private:
  std::vector<std::string> chunks_;
  std::vector<JsonText::Span> elements_;
  std::vector<bool> placed_;
  std::size_t start_ = 0;
};

// The same text with every character past ASCII written as \uXXXX (lower-case digits,
// surrogate pairs past U+FFFF), as the page bridge writes every answer; `text` must be
// well-formed UTF-8 JSON, which the record writers guarantee.
std::string ascii_json(std::string_view text);

// The top-level member `key` of an object text that did not parse whole (a number out of
// range, a lone surrogate elsewhere in it), when that member itself can be read.
std::expected<Json, JsonParseError> recover_member(std::string_view text, std::string_view key);
}  // namespace framework
