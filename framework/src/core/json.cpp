#include "framework/json.hpp"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>

namespace framework {

namespace {

// The slow, exact reader: every text the fast one does not take ends here, so what a text
// reads as, and which error it gets, is this parser's answer.
std::expected<Json, JsonParseError> parse_json_exact(std::string_view text, int max_depth) {
  bool too_deep = false;
  // The parser itself is iterative; the callback sees each level as it opens and drops it.
  auto bound = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      too_deep = true;
      return false;
    }
    return !too_deep;
  };
  Json j = Json::parse(text.begin(), text.end(), bound, false);
  if (too_deep) return std::unexpected(JsonParseError::TooDeep);
  if (j.is_discarded()) return std::unexpected(JsonParseError::NotJson);
  return j;
}

// Builds the tree from simdjson's index of a text it validated. False where the exact reader
// could answer differently: a level past the bound, or a 0 that may have been written "-0"
// (nlohmann keeps that one signed).
class TreeBuilder {
 public:
  explicit TreeBuilder(int max_depth) : max_depth_(max_depth) {}
  bool build(simdjson::dom::element e, Json& out, int depth) {
    using Type = simdjson::dom::element_type;
    switch (e.type()) {
      case Type::OBJECT: {
        if (depth >= max_depth_) return false;
        simdjson::dom::object object = e.get_object().value_unsafe();
        out = Json::object();
        // The map's own operator[] takes keys; its places are those of the vector under it.
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        const std::size_t count = object.size();
        members.reserve(count);
        // A repeated key keeps its first place and takes the last value, as the exact reader does.
        std::unordered_map<std::string_view, std::size_t> places;
        if (count > kLinearSearchMembers) places.reserve(count);
        for (auto [key, value] : object) {
          std::size_t place = members.size();
          if (count > kLinearSearchMembers) {
            place = places.try_emplace(key, place).first->second;
          } else {
            for (std::size_t i = 0; i < members.size(); ++i)
              if (members[i].first == key) {
                place = i;
                break;
              }
          }
          if (place == members.size()) members.emplace_back(std::string(key), Json());
          if (!build(value, members[place].second, depth + 1)) return false;
        }
        return true;
      }
      case Type::ARRAY: {
        if (depth >= max_depth_) return false;
        simdjson::dom::array array = e.get_array().value_unsafe();
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(array.size());
        for (simdjson::dom::element item : array)
          if (!build(item, items.emplace_back(), depth + 1)) return false;
        return true;
      }
      case Type::STRING:
        out = std::string(e.get_string().value_unsafe());
        return true;
      case Type::INT64: {
        const std::int64_t n = e.get_int64().value_unsafe();
        if (n < 0) {
          out = n;
        } else {
          saw_zero_ = saw_zero_ || n == 0;
          out = static_cast<std::uint64_t>(n);
        }
        return true;
      }
      case Type::UINT64:
        out = e.get_uint64().value_unsafe();
        return true;
      case Type::DOUBLE:
        out = e.get_double().value_unsafe();
        return true;
      case Type::BOOL:
        out = e.get_bool().value_unsafe();
        return true;
      case Type::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
  }
  bool saw_zero() const { return saw_zero_; }

 private:
  static constexpr std::size_t kLinearSearchMembers = 16;

  int max_depth_;
  bool saw_zero_ = false;
};

}  // namespace

namespace {

// No thread keeps a parser, nor the pool a document, for a text of this size or larger.
constexpr std::size_t kKeepParserBelow = std::size_t{8} << 20;

// simdjson's parser of this thread, bounded to kMaxJsonDepth levels as nlohmann is here (256
// nested levels pass, 257 do not); a text of kKeepParserBelow or more gets one of its own in
// `once`.
simdjson::dom::parser& parser_for(std::size_t size, std::optional<simdjson::dom::parser>& once) {
  // The depth set by the first allocation stays when the parser grows for a larger text.
  auto bounded = [](simdjson::dom::parser& p) -> simdjson::dom::parser& {
    // Should this fail, parse allocates with simdjson's deeper default, which the builder
    // checks and parse_json_members refuses.
    const simdjson::error_code ignored = p.allocate(4096, kMaxJsonDepth);
    (void)ignored;
    return p;
  };
  thread_local simdjson::dom::parser kept;
  thread_local bool kept_bounded = (bounded(kept), true);
  (void)kept_bounded;
  if (size >= kKeepParserBelow) return bounded(once.emplace());
  return kept;
}

// Whether the text may hold the integer -0, which nlohmann keeps signed and simdjson reads as
// 0: "-0" followed by no digit, point or exponent. Inside a string too, where it does no
// harm: the exact reader then answers.
bool may_hold_minus_zero(std::string_view text) {
  for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    const char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if ((next < '0' || next > '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

}  // namespace

std::expected<Json, JsonParseError> parse_json(std::string_view text, int max_depth) {
  // simdjson validates the whole text (structure, UTF-8, escapes, numbers) far faster than
  // nlohmann; whatever it refuses or cannot represent as nlohmann would goes the exact way.
  std::optional<simdjson::dom::parser> once;
  simdjson::dom::parser& parser = parser_for(text.size(), once);
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return parse_json_exact(text, max_depth);
  TreeBuilder builder(max_depth);
  Json out;
  if (!builder.build(root, out, 0)) return parse_json_exact(text, max_depth);
  if (builder.saw_zero() && may_hold_minus_zero(text)) return parse_json_exact(text, max_depth);
  return out;
}

struct JsonMembers::State {
  std::shared_ptr<simdjson::dom::document> doc;  // shared with the objects read out of it
  simdjson::dom::element object;                 // an object inside `doc`
  std::mutex mutex;                              // over the trees below
  std::map<std::string, std::unique_ptr<Json>, std::less<>> built;
  std::unique_ptr<Json> whole;
};

namespace {

// Documents whose members are no longer read, kept for the next texts: a fresh document for
// a large line is that many pages to fault in again, which took as long as the parse.
class DocumentPool {
 public:
  static constexpr std::size_t kKept = 2;

  std::unique_ptr<simdjson::dom::document> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<simdjson::dom::document>();
    auto doc = std::move(free_.back());
    free_.pop_back();
    return doc;
  }
  void give(simdjson::dom::document* doc) {
    std::unique_ptr<simdjson::dom::document> owned(doc);
    if (owned->capacity() >= kKeepParserBelow) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(owned));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<simdjson::dom::document>> free_;
};

// Never destroyed: members may outlive static destruction on a thread left running at exit.
DocumentPool& document_pool() {
  static auto* pool = new DocumentPool;
  return *pool;
}

std::shared_ptr<simdjson::dom::document> pooled_document() {
  return {document_pool().take().release(), [](simdjson::dom::document* doc) { document_pool().give(doc); }};
}

std::shared_ptr<JsonMembers::State> members_state(std::shared_ptr<simdjson::dom::document> doc,
                                                  simdjson::dom::element object) {
  auto state = std::make_shared<JsonMembers::State>();
  state->doc = std::move(doc);
  state->object = object;
  return state;
}

// The value of the last member named `key`, as the tree holds a repeated key.
std::optional<simdjson::dom::element> last_member(simdjson::dom::element object, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  // A copy: the range of a for loop would outlive the result that value_unsafe refers into.
  const simdjson::dom::object members = object.get_object().value_unsafe();
  for (auto [name, value] : members)
    if (name == key) found = value;
  return found;
}

// A value of a text that parse_json_members took, which no bound of the builder refuses.
Json tree_of(simdjson::dom::element value) {
  Json out;
  if (!TreeBuilder(kMaxJsonDepth).build(value, out, 0))
    throw std::logic_error("a JSON value within the depth bound did not build");
  return out;
}

}  // namespace

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

std::optional<JsonMembers> parse_json_members(std::string_view text, bool padded) {
  if (may_hold_minus_zero(text)) return std::nullopt;
  std::optional<simdjson::dom::parser> once;
  simdjson::dom::parser& parser = parser_for(text.size(), once);
  if (parser.max_depth() > static_cast<std::size_t>(kMaxJsonDepth)) return std::nullopt;
  auto doc = pooled_document();
  simdjson::dom::element root;
  if (parser.parse_into_document(*doc, text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS ||
      !root.is_object())
    return std::nullopt;
  return JsonMembers(members_state(std::move(doc), root));
}

struct JsonView::Access {
  static_assert(sizeof(simdjson::dom::element) == sizeof(JsonView::element_) &&
                alignof(simdjson::dom::element) <= alignof(JsonView) &&
                std::is_trivially_copyable_v<simdjson::dom::element>);
  static simdjson::dom::element element(const JsonView& v) {
    simdjson::dom::element e;
    std::memcpy(static_cast<void*>(&e), v.element_, sizeof e);
    return e;
  }
  static JsonView view(simdjson::dom::element e) {
    JsonView v;
    std::memcpy(v.element_, static_cast<const void*>(&e), sizeof e);
    return v;
  }
};

bool JsonView::is_null() const { return Access::element(*this).is_null(); }
bool JsonView::is_array() const { return Access::element(*this).is_array(); }
bool JsonView::is_object() const { return Access::element(*this).is_object(); }

std::optional<bool> JsonView::boolean() const {
  bool b = false;
  if (Access::element(*this).get_bool().get(b) != simdjson::SUCCESS) return std::nullopt;
  return b;
}

std::optional<std::int64_t> JsonView::int64() const {
  const simdjson::dom::element e = Access::element(*this);
  // Only a value written as an integer: the tree keeps 1.0 a float, and one past the signed
  // range (simdjson's UINT64) is refused there as well.
  if (e.type() != simdjson::dom::element_type::INT64) return std::nullopt;
  return e.get_int64().value_unsafe();
}

std::optional<std::string_view> JsonView::string() const {
  std::string_view text;
  if (Access::element(*this).get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

std::size_t JsonView::elements() const {
  simdjson::dom::array array;
  if (Access::element(*this).get_array().get(array) != simdjson::SUCCESS) return 0;
  return array.size();  // simdjson's count stops at 2^24 - 1: enough for a reservation
}

bool JsonView::visit_elements(bool (*fn)(void*, const JsonView&), void* context) const {
  simdjson::dom::array array;
  if (Access::element(*this).get_array().get(array) != simdjson::SUCCESS) return true;
  for (simdjson::dom::element item : array)
    if (!fn(context, Access::view(item))) return false;
  return true;
}

bool JsonView::visit_members(bool (*fn)(void*, std::string_view, const JsonView&), void* context) const {
  simdjson::dom::object object;
  if (Access::element(*this).get_object().get(object) != simdjson::SUCCESS) return true;
  for (auto [key, value] : object)
    if (!fn(context, key, Access::view(value))) return false;
  return true;
}

Json JsonView::tree() const { return tree_of(Access::element(*this)); }

std::optional<JsonView> JsonMembers::view(std::string_view key) const {
  auto value = last_member(state_->object, key);
  if (!value) return std::nullopt;
  return JsonView::Access::view(*value);
}

const Json* JsonMembers::find(std::string_view key) const {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->built.find(key); it != state_->built.end()) return it->second.get();
  auto value = last_member(state_->object, key);
  if (!value) return nullptr;
  auto& slot = state_->built[std::string(key)];
  slot = std::make_unique<Json>(tree_of(*value));
  return slot.get();
}

std::optional<JsonMembers> JsonMembers::members(std::string_view key) const {
  auto value = last_member(state_->object, key);
  if (!value || !value->is_object()) return std::nullopt;
  return JsonMembers(members_state(state_->doc, *value));
}

const Json& JsonMembers::tree() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->whole) state_->whole = std::make_unique<Json>(tree_of(state_->object));
  return *state_->whole;
}

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The code point of the UTF-8 sequence at text[i] and its length; length 0 when broken.
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return {0, 0};
  std::uint32_t cp = lead & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0u) != 0x80u) return {0, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, n};
}

}  // namespace

std::size_t JsonText::size() const {
  std::size_t n = 0;
  write([&](std::string_view part) { n += part.size(); });
  return n;
}

std::string JsonText::joined() const {
  std::string out;
  out.reserve(size());
  write([&](std::string_view part) { out.append(part); });
  return out;
}

JsonListWriter::JsonListWriter(std::size_t count) : elements_(count), placed_(count, false) {
  chunks_.emplace_back().reserve(kChunk + kChunk / 8);
}

void JsonListWriter::place(std::size_t position) {
  const std::string& chunk = chunks_.back();
  if (position < elements_.size()) {
    elements_[position] = {chunks_.size() - 1, start_, chunk.size() - start_};
    placed_[position] = true;
  }
  if (chunk.size() >= kChunk) chunks_.emplace_back().reserve(kChunk + kChunk / 8);
}

JsonText JsonListWriter::finish() && {
  JsonText out;
  out.list = true;
  out.chunks = std::move(chunks_);
  for (std::size_t i = 0; i < elements_.size(); ++i)
    if (placed_[i]) out.elements.push_back(elements_[i]);
  return out;
}

std::string ascii_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [cp, n] = c == 0x7F ? std::pair<std::uint32_t, std::size_t>{0x7F, 1} : decode_utf8(text, i);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (cp >= 0x10000) {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += n;
  }
  return out;
}

namespace {

// Index just past the string that starts at `i` (a quote), or npos.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Index of the end of the value starting at `i`: the ',' or '}' that closes it at this level.
std::size_t skip_value(std::string_view s, std::size_t i) {
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

std::size_t skip_blank(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

}  // namespace

std::expected<Json, JsonParseError> recover_member(std::string_view text, std::string_view key) {
  std::size_t i = skip_blank(text, 0);
  if (i >= text.size() || text[i] != '{') return std::unexpected(JsonParseError::NotJson);
  ++i;
  for (;;) {
    i = skip_blank(text, i);
    if (i >= text.size() || text[i] != '"') return std::unexpected(JsonParseError::NotJson);
    std::size_t end = skip_string(text, i);
    if (end == std::string_view::npos) return std::unexpected(JsonParseError::NotJson);
    auto name = parse_json(text.substr(i, end - i));
    i = skip_blank(text, end);
    if (i >= text.size() || text[i] != ':') return std::unexpected(JsonParseError::NotJson);
    std::size_t start = i + 1;
    std::size_t stop = skip_value(text, start);
    if (stop == std::string_view::npos) return std::unexpected(JsonParseError::NotJson);
    if (name && name->is_string() && name->get_ref<const std::string&>() == key)
      return parse_json(text.substr(start, stop - start));
    if (text[stop] == '}') return std::unexpected(JsonParseError::NotJson);
    i = stop + 1;
  }
}

}  // namespace framework
