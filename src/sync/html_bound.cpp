#include "sync/html_bound.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// A light pass over the markup that follows the elements the tree builder will hold open.
// It needs no tree: only the closing rules that keep real pages shallow (cells, rows, list
// items, paragraphs, end tags within their scope). Where it is unsure whether the builder
// closes an element it keeps it open: counting too deep only ever drops the tags of a page
// that is deep already, while counting too shallow would let a hostile page through.

namespace dumvel::sync::html {
namespace {

enum Flag : std::uint32_t {
  kVoid = 1u << 0,        // never holds content
  kRawText = 1u << 1,     // its content is text up to its own end tag
  kFormatting = 1u << 2,  // reopened by the builder after closing: counted until its own end tag
  kMarker = 1u << 3,      // the formatting opened inside ends with it
  kScope = 1u << 4,       // ends the search of a block end tag
  kClosesP = 1u << 5,     // its start tag closes an open paragraph
  kSpecial = 1u << 6,     // ends the search of an ordinary end tag
  kBreakout = 1u << 7,    // its start tag leaves svg or math content
  kHeading = 1u << 8,
  kShell = 1u << 9,       // html, head, body: the builder makes them itself
};

enum class Tag : std::uint8_t {
  Other, Td, Th, Tr, Section, Table, Caption, Li, Dd, Dt, P, Option, Optgroup,
  Svg, Math, Template, Plaintext, Script, Ul, Ol, Address, Div,
};

struct Info {
  std::uint32_t flags = 0;
  Tag tag = Tag::Other;
};

// A tag name in lower case with what the table knows of it.
struct Named {
  std::string_view name;
  Info info;
};

using Names = std::initializer_list<std::string_view>;

const std::unordered_map<std::string_view, Info>& tag_table() {
  static const auto table = [] {
    std::unordered_map<std::string_view, Info> t;
    const auto mark = [&](Names names, std::uint32_t flags) {
      for (auto n : names) t[n].flags |= flags;
    };
    mark({"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "image", "input",
          "keygen", "link", "meta", "param", "source", "track", "wbr"},
         kVoid | kSpecial);
    mark({"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title", "plaintext"},
         kRawText | kSpecial);
    mark({"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"},
         kFormatting);
    mark({"td", "th", "caption", "applet", "object", "marquee", "template"}, kMarker | kScope | kSpecial);
    mark({"html", "table"}, kScope | kSpecial);
    mark({"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
          "fieldset", "figcaption", "figure", "footer", "form", "header", "hgroup", "main", "menu", "nav", "ol",
          "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "table", "hr",
          "xmp", "plaintext", "li", "dd", "dt", "search"},
         kClosesP | kSpecial);
    mark({"h1", "h2", "h3", "h4", "h5", "h6"}, kHeading);
    mark({"html", "head", "body"}, kShell | kSpecial);
    mark({"tr", "tbody", "thead", "tfoot", "colgroup", "select", "button", "frameset", "noscript", "optgroup",
          "option"},
         kSpecial);
    mark({"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed", "h1",
          "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol",
          "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul",
          "var"},
         kBreakout);
    const std::pair<std::string_view, Tag> tags[] = {
        {"td", Tag::Td},           {"th", Tag::Th},         {"tr", Tag::Tr},
        {"tbody", Tag::Section},   {"thead", Tag::Section}, {"tfoot", Tag::Section},
        {"colgroup", Tag::Caption}, {"caption", Tag::Caption}, {"table", Tag::Table},
        {"li", Tag::Li},           {"dd", Tag::Dd},         {"dt", Tag::Dt},
        {"p", Tag::P},             {"option", Tag::Option}, {"optgroup", Tag::Optgroup},
        {"svg", Tag::Svg},         {"math", Tag::Math},     {"template", Tag::Template},
        {"plaintext", Tag::Plaintext}, {"script", Tag::Script}, {"ul", Tag::Ul},
        {"ol", Tag::Ol},           {"address", Tag::Address}, {"div", Tag::Div},
    };
    for (const auto& [name, tag] : tags) t[name].tag = tag;
    return t;
  }();
  return table;
}

// The table again, open-addressed on the name's length and its first and last letters:
// the pass looks up every tag, and a compare per lookup is what it should cost.
class TagIndex {
 public:
  TagIndex() {
    for (const auto& [name, info] : tag_table()) {
      std::size_t slot = key(name);
      while (!slots_[slot].name.empty()) slot = (slot + 1) % kSlots;
      slots_[slot] = {name, info};
    }
  }
  // The table's own copy of the name with its facts; null for a name it does not hold.
  const Named* find(std::string_view name) const {
    if (name.empty()) return nullptr;
    for (std::size_t slot = key(name); !slots_[slot].name.empty(); slot = (slot + 1) % kSlots)
      if (same(slots_[slot].name, name)) return &slots_[slot];
    return nullptr;
  }

 private:
  static constexpr std::size_t kSlots = 512;  // a few times the table's names
  static std::size_t key(std::string_view name) {
    const auto byte = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(name[at])); };
    return (name.size() * 131 + byte(0) * 31 + byte(name.size() - 1)) % kSlots;
  }
  // Tag names are short: a loop beats a call to memcmp.
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  std::array<Named, kSlots> slots_{};
};

const TagIndex& tag_index() {
  static const TagIndex index;
  return index;
}

// The known tag `name` (one the table holds).
Named known(std::string_view name) { return *tag_index().find(name); }

// Tag names as the pass holds them: one copy of each, the table's or one kept here, so
// the open elements hold views and never copy a name.
class TagNames {
 public:
  Named intern(std::string_view lowered) {
    if (const Named* found = table_.find(lowered)) return *found;
    auto it = others_.find(lowered);
    if (it == others_.end()) it = others_.emplace(lowered).first;
    return {*it, Info{}};
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const TagIndex& table_ = tag_index();
  std::unordered_set<std::string, Hash, std::equal_to<>> others_;  // nodes: the views stay valid
};

bool is_integration_point(std::string_view name) {
  for (auto n : {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"})
    if (name == n) return true;
  return false;
}

// ---- the open elements ---------------------------------------------------------------------

struct Entry {
  std::string_view name;  // held by the table or by the pass's TagNames
  Info info;
  bool foreign = false;
  bool integration = false;
  // Formatting elements opened since this marker (only markers hold any).
  std::vector<std::string_view> formatting;
};

enum class Verdict { Keep, Drop, RawText, Plaintext };

class OpenElements {
 public:
  Verdict start(Named tag, bool self_closing);
  bool end(Named tag);
  // Whether the current element is svg or math content (where "<![CDATA[" opens a section).
  bool in_foreign() const { return !stack_.empty() && stack_.back().foreign && !stack_.back().integration; }

 private:
  std::size_t depth_with(std::size_t top, std::size_t added) const {
    std::size_t formatting = formatting_total_;
    for (std::size_t i = top; i < stack_.size(); ++i) formatting -= stack_[i].formatting.size();
    return 2 + top + formatting + added;  // html and body are always open
  }

  void pop_to(std::size_t top) {
    for (std::size_t i = top; i < stack_.size(); ++i) formatting_total_ -= stack_[i].formatting.size();
    stack_.resize(top);
  }

  const Entry* at_top(std::size_t top) const { return top > 0 ? &stack_[top - 1] : nullptr; }
  bool top_is(std::size_t top, Tag tag) const { return top > 0 && stack_[top - 1].info.tag == tag; }

  // Index of the nearest entry below `top` that `match` accepts, searching down until an
  // entry that `stop` accepts; npos when there is none.
  template <typename Match, typename Stop>
  std::size_t find_below(std::size_t top, Match match, Stop stop) const {
    for (std::size_t i = top; i-- > 0;) {
      if (match(stack_[i])) return i;
      if (stop(stack_[i])) break;
    }
    return std::string::npos;
  }

  std::size_t find_table(std::size_t top) const {
    return find_below(top, [](const Entry& e) { return e.info.tag == Tag::Table; },
                      [](const Entry& e) { return e.info.tag == Tag::Template; });
  }

  std::size_t close_implied(std::size_t top, const Info& info, std::span<const std::string_view>& implied) const;
  std::vector<std::string_view>& formatting_level(std::size_t top);

  std::vector<Entry> stack_;
  std::vector<std::string_view> outer_formatting_;
  std::size_t formatting_total_ = 0;
  std::unordered_map<std::string_view, std::size_t> dropped_;
  std::size_t dropped_total_ = 0;
};

std::vector<std::string_view>& OpenElements::formatting_level(std::size_t top) {
  for (std::size_t i = top; i-- > 0;)
    if (stack_[i].info.flags & kMarker) return stack_[i].formatting;
  return outer_formatting_;
}

// The builder's closing rules for a start tag: how many entries stay open, and the elements
// it opens on its own before it (a row's implied table body, a cell's implied row).
std::size_t OpenElements::close_implied(std::size_t top, const Info& info,
                                        std::span<const std::string_view>& implied) const {
  static constexpr std::string_view kBodyAndRow[] = {"tbody", "tr"};
  const auto is = [](auto... tags) { return [=](const Entry& e) { return ((e.info.tag == tags) || ...); }; };
  const auto table_scope = is(Tag::Table, Tag::Template);
  switch (info.tag) {
    case Tag::Td:
    case Tag::Th: {
      if (auto i = find_below(top, is(Tag::Td, Tag::Th), table_scope); i != std::string::npos) top = i;
      if (top_is(top, Tag::Table)) implied = kBodyAndRow;
      else if (top_is(top, Tag::Section)) implied = std::span(kBodyAndRow).subspan(1);
      return top;
    }
    case Tag::Tr: {
      if (auto i = find_below(top, is(Tag::Tr), table_scope); i != std::string::npos) top = i;
      if (top_is(top, Tag::Table)) implied = std::span(kBodyAndRow).first(1);
      return top;
    }
    case Tag::Section:
    case Tag::Caption:
      if (auto i = find_table(top); i != std::string::npos) top = i + 1;
      return top;
    case Tag::Table:
      if (top_is(top, Tag::P)) --top;
      if (const Entry* e = at_top(top);
          e && (e->info.tag == Tag::Table || e->info.tag == Tag::Section || e->info.tag == Tag::Tr))
        if (auto i = find_table(top); i != std::string::npos) top = i;
      return top;
    case Tag::Li:
    case Tag::Dd:
    case Tag::Dt: {
      // An open item closes when only paragraphs and divisions stand above it.
      const auto item = info.tag == Tag::Li ? is(Tag::Li, Tag::Li) : is(Tag::Dd, Tag::Dt);
      const auto passable = is(Tag::Address, Tag::Div, Tag::P);
      if (auto i = find_below(top, item, [&](const Entry& e) { return !passable(e); }); i != std::string::npos)
        top = i;
      break;
    }
    case Tag::Option:
      if (top_is(top, Tag::Option)) --top;
      return top;
    case Tag::Optgroup:
      if (top_is(top, Tag::Option)) --top;
      if (top_is(top, Tag::Optgroup)) --top;
      return top;
    default:
      break;
  }
  if ((info.flags & kClosesP) && top_is(top, Tag::P)) --top;
  if ((info.flags & kHeading) && top > 0 && (stack_[top - 1].info.flags & kHeading)) --top;
  return top;
}

Verdict OpenElements::start(Named tag, bool self_closing) {
  const std::string_view name = tag.name;
  const Info info = tag.info;
  std::size_t top = stack_.size();
  bool foreign = false;
  if (in_foreign()) {
    if (!(info.flags & kBreakout)) {
      if (self_closing) return Verdict::Keep;
      foreign = true;
    } else {
      while (top > 0 && stack_[top - 1].foreign && !stack_[top - 1].integration) --top;
    }
  }
  if (!foreign) {
    if (info.tag == Tag::Svg || info.tag == Tag::Math) {
      if (self_closing) return Verdict::Keep;
      foreign = true;
    } else if (info.flags & kShell) {
      return Verdict::Keep;
    } else if (info.flags & kRawText) {
      pop_to(top);
      return info.tag == Tag::Plaintext ? Verdict::Plaintext : Verdict::RawText;
    } else if (info.flags & kVoid) {
      pop_to(top);
      return Verdict::Keep;
    }
  }

  std::span<const std::string_view> implied;
  if (!foreign) top = close_implied(top, info, implied);
  if (depth_with(top, implied.size() + 1) > kMaxNesting) {
    ++dropped_[name];
    ++dropped_total_;
    return Verdict::Drop;
  }
  pop_to(top);
  for (const auto n : implied) {
    const Named opened = known(n);
    stack_.push_back(Entry{opened.name, opened.info});
  }
  if (!foreign && (info.flags & kFormatting)) {
    formatting_level(stack_.size()).push_back(name);
    ++formatting_total_;
    return Verdict::Keep;
  }
  Entry entry{name, info};
  entry.foreign = foreign;
  entry.integration = foreign && is_integration_point(name);
  stack_.push_back(std::move(entry));
  return Verdict::Keep;
}

bool OpenElements::end(Named tag) {
  const std::string_view name = tag.name;
  const Info info = tag.info;
  if (dropped_total_ > 0)
    if (auto it = dropped_.find(name); it != dropped_.end() && it->second > 0) {
      --it->second;
      --dropped_total_;
      return false;
    }
  const auto named = [&](const Entry& e) { return e.name == name; };
  if (in_foreign()) {
    for (std::size_t i = stack_.size(); i-- > 0 && stack_[i].foreign;) {
      if (named(stack_[i])) {
        pop_to(i);
        return true;
      }
    }
  }
  if (info.flags & kShell) return true;
  if (info.flags & kFormatting) {
    auto& level = formatting_level(stack_.size());
    for (std::size_t i = level.size(); i-- > 0;) {
      if (level[i] == name) {
        level.erase(level.begin() + static_cast<std::ptrdiff_t>(i));
        --formatting_total_;
        break;
      }
    }
    return true;
  }
  std::size_t found = std::string::npos;
  const std::size_t top = stack_.size();
  switch (info.tag) {
    case Tag::Td:
    case Tag::Th:
    case Tag::Tr:
    case Tag::Section:
    case Tag::Caption:
      found = find_below(top, named, [](const Entry& e) {
        return e.info.tag == Tag::Table || e.info.tag == Tag::Template;
      });
      break;
    case Tag::Table:
      found = find_table(top);
      break;
    default:
      if (info.flags & kHeading) {
        found = find_below(top, [](const Entry& e) { return (e.info.flags & kHeading) != 0; },
                           [](const Entry& e) { return (e.info.flags & kScope) != 0; });
      } else if (info.flags & kSpecial) {
        const bool item = info.tag == Tag::Li;
        found = find_below(top, named, [item](const Entry& e) {
          return (e.info.flags & kScope) || (item && (e.info.tag == Tag::Ul || e.info.tag == Tag::Ol));
        });
      } else {
        found = find_below(top, named, [](const Entry& e) { return (e.info.flags & kSpecial) != 0; });
      }
  }
  if (found != std::string::npos) pop_to(found);
  return true;
}

// ---- reading the markup --------------------------------------------------------------------

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

struct TagToken {
  std::string_view name;  // in lower case: in the page, or in the reader's buffer
  bool end = false;
  bool self_closing = false;
  std::size_t stop = 0;                     // just past its '>'
  std::size_t cut_from = std::string::npos;  // first attribute past the bound
  std::size_t cut_to = 0;
};

// The tag opening at `at` ('<' then a letter, or "</" then a letter); none when the text ends
// inside it (the tokenizer then drops it, and everything after is part of it).
std::optional<TagToken> read_tag(std::string_view page, std::size_t at, std::string& name) {
  TagToken t;
  const std::size_t n = page.size();
  t.end = page[at + 1] == '/';
  std::size_t j = at + (t.end ? 2 : 1);
  const std::size_t name_from = j;
  while (j < n && !is_space(page[j]) && page[j] != '/' && page[j] != '>') ++j;
  t.name = page.substr(name_from, j - name_from);
  // Most pages write their tags in lower case: the name is then read where it stands.
  if (std::ranges::any_of(t.name, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    name.assign(t.name);
    for (char& c : name) c = lower(c);
    t.name = name;
  }
  std::size_t attributes = 0;
  while (true) {
    while (j < n && is_space(page[j])) ++j;
    if (j >= n) return std::nullopt;
    if (page[j] == '>') {
      t.cut_to = j;
      t.stop = j + 1;
      return t;
    }
    if (page[j] == '/') {
      if (j + 1 < n && page[j + 1] == '>') {
        t.self_closing = true;
        t.cut_to = j;
        t.stop = j + 2;
        return t;
      }
      ++j;
      continue;
    }
    const std::size_t begin = j++;
    while (j < n && !is_space(page[j]) && page[j] != '/' && page[j] != '>' && page[j] != '=') ++j;
    std::size_t k = j;
    while (k < n && is_space(page[k])) ++k;
    if (k < n && page[k] == '=') {
      j = k + 1;
      while (j < n && is_space(page[j])) ++j;
      if (j < n && (page[j] == '"' || page[j] == '\'')) {
        const std::size_t close = page.find(page[j], j + 1);
        if (close == std::string_view::npos) return std::nullopt;
        j = close + 1;
      } else {
        while (j < n && !is_space(page[j]) && page[j] != '>') ++j;
      }
    }
    if (++attributes == kMaxAttributes + 1) t.cut_from = begin;
  }
}

// Whether `page` at `at` holds `prefix` (a '<' or "</") then `name` in any case, then the end
// of a tag name.
bool tag_name_at(std::string_view page, std::size_t at, std::string_view prefix, std::string_view name) {
  if (page.compare(at, prefix.size(), prefix) != 0) return false;
  std::size_t j = at + prefix.size();
  if (page.size() - j <= name.size()) return false;
  for (char c : name)
    if (lower(page[j++]) != c) return false;
  return is_space(page[j]) || page[j] == '/' || page[j] == '>';
}

// Where the end tag of the raw-text element `name` starts, from `from`; npos when the text
// ends first. A script follows the tokenizer's escaped states: inside "<!--" a nested
// "<script" makes the next "</script" part of the text.
std::size_t raw_text_end(std::string_view page, std::size_t from, std::string_view name, bool script) {
  if (!script) {
    for (std::size_t at = page.find("</", from); at != std::string_view::npos; at = page.find("</", at + 2))
      if (tag_name_at(page, at, "</", name)) return at;
    return std::string_view::npos;
  }
  enum { Data, Escaped, DoubleEscaped } state = Data;
  for (std::size_t k = from; k < page.size(); ++k) {
    if (page[k] == '<') {
      if (tag_name_at(page, k, "</", "script")) {
        if (state != DoubleEscaped) return k;
        state = Escaped;
        k += 7;
      } else if (state == Data && page.compare(k, 4, "<!--") == 0) {
        state = Escaped;
        k += 3;
      } else if (state == Escaped && tag_name_at(page, k, "<", "script")) {
        state = DoubleEscaped;
        k += 6;
      }
    } else if (page[k] == '-' && state != Data && page.compare(k, 3, "-->") == 0) {
      state = Data;
      k += 2;
    }
  }
  return std::string_view::npos;
}

// Just past the comment opening at `at` ("<!--"), or npos when it runs to the end.
std::size_t comment_end(std::string_view page, std::size_t at) {
  const std::size_t body = at + 4;
  if (page.compare(body, 1, ">") == 0) return body + 1;
  if (page.compare(body, 2, "->") == 0) return body + 2;
  for (std::size_t p = page.find("--", body); p != std::string_view::npos; p = page.find("--", p + 1)) {
    if (page.compare(p + 2, 1, ">") == 0) return p + 3;
    if (page.compare(p + 2, 2, "!>") == 0) return p + 4;
  }
  return std::string_view::npos;
}

std::size_t past(std::string_view page, std::size_t from, std::string_view what) {
  const std::size_t at = page.find(what, from);
  return at == std::string_view::npos ? at : at + what.size();
}

}  // namespace

std::optional<std::string> bounded_markup(std::string_view page) {
  TagNames names;
  OpenElements open;
  std::string lowered;  // the tag name at hand
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  const std::size_t n = page.size();
  std::size_t i = 0;
  while (i < n) {
    const void* lt = std::memchr(page.data() + i, '<', n - i);
    if (!lt) break;
    i = static_cast<std::size_t>(static_cast<const char*>(lt) - page.data());
    if (i + 1 >= n) break;
    const char next = page[i + 1];
    const bool end_tag = next == '/' && i + 2 < n && is_alpha(page[i + 2]);
    if (is_alpha(next) || end_tag) {
      auto tag = read_tag(page, i, lowered);
      if (!tag) break;
      const Named named = names.intern(tag->name);
      const std::size_t cuts_before = cuts.size();
      if (tag->cut_from != std::string::npos) cuts.emplace_back(tag->cut_from, tag->cut_to);
      Verdict verdict = Verdict::Keep;
      if (tag->end)
        verdict = open.end(named) ? Verdict::Keep : Verdict::Drop;
      else
        verdict = open.start(named, tag->self_closing);
      if (verdict == Verdict::Drop) {
        cuts.resize(cuts_before);
        cuts.emplace_back(i, tag->stop);
      }
      i = tag->stop;
      if (verdict == Verdict::Plaintext) break;
      if (verdict == Verdict::RawText) {
        i = raw_text_end(page, i, tag->name, tag->name == "script");
        if (i == std::string_view::npos) break;
      }
      continue;
    }
    std::size_t stop = std::string_view::npos;
    if (page.compare(i, 4, "<!--") == 0)
      stop = comment_end(page, i);
    else if (open.in_foreign() && page.compare(i, 9, "<![CDATA[") == 0)
      stop = past(page, i + 9, "]]>");
    else if (next == '!' || next == '?' || next == '/')
      stop = next == '/' && page.compare(i + 2, 1, ">") == 0 ? i + 3 : past(page, i + 2, ">");
    else
      stop = i + 1;
    if (stop == std::string_view::npos) break;
    i = stop;
  }
  if (cuts.empty()) return std::nullopt;
  std::string out;
  out.reserve(n);
  std::size_t from = 0;
  for (const auto& [begin, end] : cuts) {
    out.append(page.substr(from, begin - from));
    from = end;
  }
  out.append(page.substr(from));
  return out;
}

}  // namespace dumvel::sync::html
