#include "templates/runs.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace dumvel::templates {

namespace {

// ---- pass 2: placeholders split over several text elements --------------------------
//
// Word splits a typed "{{КЛИЕНТ}}" over runs (spell-check marks, edit sessions, a change of
// formatting). Only the text elements that carry such a placeholder are edited: its value
// goes where the placeholder begins, in that run's formatting, and its other characters
// leave the runs that held them; a run left with nothing but its properties goes. Every
// other element of the paragraph (fields, note references, pictures, bookmarks, tabs)
// stays as it was, so a paragraph without one of our placeholders comes out byte for byte.
//
// A part may hold millions of tiny runs, so the work is linear and little is kept: one scan
// keeps each open paragraph's joined text; only a paragraph that holds a placeholder is
// read a second time, for the few text elements the placeholders touch.

constexpr std::size_t kNone = std::string_view::npos;

bool tag_name_ends(char ch) { return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ' || ch == '/' || ch == '>'; }

bool text_tag_ends(char ch) { return ch == ' ' || ch == '/' || ch == '>'; }

// Whether `rest` starts with the element name `name` (and not a longer name).
bool names(std::string_view rest, std::string_view name, bool (*ends)(char)) {
  return rest.size() > name.size() && rest.starts_with(name) && ends(rest[name.size()]);
}

// The end of the markup at `at` (a tag, a comment, a CDATA section, a processing
// instruction), past any ">" inside a quoted attribute value; kNone when it never ends.
// Every byte of a part passes through here: it is written to stay quick unoptimised.
std::size_t markup_end(std::string_view xml, std::size_t at) {
  const char* const begin = xml.data();
  const char* const end = begin + xml.size();
  const char* p = begin + at + 1;
  if (p < end && (*p == '!' || *p == '?')) {
    auto rest = xml.substr(at);
    auto past = [&](std::string_view marker) {
      auto found = xml.find(marker, at + 2);
      return found == kNone ? kNone : found + marker.size();
    };
    if (rest.starts_with("<!--")) return past("-->");
    if (rest.starts_with("<![CDATA[")) return past("]]>");
    if (rest.starts_with("<?")) return past("?>");
  }
  char quote = 0;
  for (; p < end; ++p) {
    const char ch = *p;
    if (quote != 0) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      return static_cast<std::size_t>(p - begin) + 1;
    }
  }
  return kNone;
}

enum class Kind { ParagraphOpen, ParagraphClose, RunOpen, RunClose, Text, Other };

struct Markup {
  Kind kind;
  std::size_t begin;  // its "<"
  std::size_t end;    // past its ">"
};

// The part's markup left to right. Started at the "<" of a piece, it meets the pieces that
// a walk from the start of the part meets from there on.
class Walker {
 public:
  Walker(std::string_view xml, std::size_t from) : xml_(xml), at_(xml.find('<', from)) {}

  // The next piece; none at the end, or once a piece never ends.
  std::optional<Markup> next() {
    if (at_ == kNone) return std::nullopt;
    const std::size_t at = at_;
    const std::size_t end = markup_end(xml_, at);
    if (end == kNone) return stop();
    at_ = xml_.find('<', end);
    return Markup{kind(xml_.data() + at, xml_.size() - at, xml_[end - 2] == '/'), at, end};
  }

  // The next piece begins at or after `pos`.
  void skip_to(std::size_t pos) { at_ = xml_.find('<', pos); }

  // A text element's "</w:t>"; none (and the walk stops) when it has none. The scan goes on
  // inside the element: markup there (a CDATA section) is read as markup.
  std::optional<std::size_t> text_close(const Markup& text) {
    // Unclosed text tags one after another must not each search to the end.
    if (text_close_ < text.end) text_close_ = xml_.find("</w:t>", text.end);
    if (text_close_ == kNone) return stop();
    return text_close_;
  }

 private:
  // Byte by byte, as `names` would: this runs for every tag of a part.
  static Kind kind(const char* tag, std::size_t size, bool empty) {
    if (size >= 6 && tag[1] == '/' && tag[2] == 'w' && tag[3] == ':' && tag[5] == '>') {
      if (tag[4] == 'p') return Kind::ParagraphClose;
      if (tag[4] == 'r') return Kind::RunClose;
      return Kind::Other;
    }
    // "<w:p/>", "<w:r/>", "<w:t/>" hold nothing.
    if (empty || size < 5 || tag[1] != 'w' || tag[2] != ':') return Kind::Other;
    if (tag[3] == 'p' && tag_name_ends(tag[4])) return Kind::ParagraphOpen;
    if (tag[3] == 'r' && tag_name_ends(tag[4])) return Kind::RunOpen;
    if (tag[3] == 't' && text_tag_ends(tag[4])) return Kind::Text;
    return Kind::Other;
  }

  std::nullopt_t stop() {
    at_ = kNone;
    return std::nullopt;
  }

  std::string_view xml_;
  std::size_t at_;
  std::size_t text_close_ = 0;  // the first "</w:t>" at or after the last text tag's end
};

// A text element's unescaped text appended to `out`; false (and nothing appended) when it
// holds markup or cannot be unescaped.
bool append_text(std::string& out, std::string_view xml, const Markup& text, std::size_t close) {
  const auto content = xml.substr(text.end, close - text.end);
  // Only plain character data is read: markup inside is no text of ours to change.
  return content.find('<') == kNone && append_unescaped(out, content);
}

struct Occurrence {
  std::size_t begin;  // in the paragraph's joined text
  std::size_t end;
  const std::string* value;
};

// Our placeholders in a paragraph's text, left to right, never overlapping. Each
// placeholder's next hit is kept, so the text is searched once per placeholder.
std::vector<Occurrence> occurrences(std::string_view text, const ValueMap& values) {
  struct Candidate {
    std::string_view placeholder;
    const std::string* value;
    std::size_t hit;
  };
  std::vector<Candidate> candidates;
  for (const auto& [placeholder, value] : values)
    if (!placeholder.empty()) candidates.push_back({placeholder, &value, text.find(placeholder)});
  std::vector<Occurrence> out;
  std::size_t pos = 0;
  for (;;) {
    const Candidate* first = nullptr;
    for (auto& c : candidates) {
      if (c.hit < pos) c.hit = text.find(c.placeholder, pos);
      if (c.hit != kNone && (!first || c.hit < first->hit)) first = &c;
    }
    if (!first) return out;
    out.push_back({first->hit, first->hit + first->placeholder.size(), first->value});
    pos = out.back().end;
  }
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

// A paragraph's own text element that a placeholder touches.
struct Touched {
  Span element;             // "<w:t" through "</w:t>"
  std::size_t text_begin;   // in the paragraph's joined text
  std::string text;         // unescaped
  std::size_t run = kNone;  // index into the paragraph's touched runs
};

struct TouchedRun {
  std::size_t begin;          // "<w:r"
  std::size_t content_begin;  // after its start tag
  std::size_t end = kNone;    // after "</w:r>"; kNone if it never closes
};

// The end of the run properties whose start tag is at `at`, matching their own end tag past
// properties nested in them (tracked formatting); kNone when they have none.
std::size_t properties_end(std::string_view xml, std::size_t at) {
  constexpr std::string_view open = "<w:rPr";
  constexpr std::string_view close = "</w:rPr>";
  std::size_t depth = 0;
  std::size_t pos = at;
  while (pos < xml.size()) {
    auto next_open = xml.find(open, pos);
    auto next_close = xml.find(close, pos);
    if (next_close == kNone) return kNone;
    if (next_open < next_close && names(xml.substr(next_open), open, tag_name_ends)) {
      auto tag_end = markup_end(xml, next_open);
      if (tag_end == kNone || tag_end > next_close) return kNone;
      if (xml[tag_end - 2] != '/') ++depth;
      pos = tag_end;
      if (depth == 0) return pos;  // "<w:rPr/>"
      continue;
    }
    if (next_open < next_close) {
      pos = next_open + open.size();
      continue;
    }
    if (depth == 0) return kNone;
    pos = next_close + close.size();
    if (--depth == 0) return pos;
  }
  return kNone;
}

std::size_t skip_blanks(std::string_view xml, std::size_t pos, std::size_t end) {
  while (pos < end && (xml[pos] == ' ' || xml[pos] == '\t' || xml[pos] == '\n' || xml[pos] == '\r')) ++pos;
  return pos;
}

// A run that holds nothing but its properties and the given (emptied) text elements.
bool only_emptied_text(std::string_view xml, const TouchedRun& run, const std::vector<const Touched*>& emptied) {
  if (run.end == kNone) return false;
  const std::size_t end = run.end - 6;  // at "</w:r>"
  const auto inside = xml.substr(0, end);  // nothing past the run is searched
  std::size_t pos = skip_blanks(xml, run.content_begin, end);
  if (names(xml.substr(pos), "<w:rPr", tag_name_ends)) {
    pos = properties_end(inside, pos);
    if (pos == kNone) return false;
  }
  for (const auto* e : emptied) {
    if (skip_blanks(xml, pos, end) != e->element.begin) return false;
    pos = e->element.end;
  }
  return skip_blanks(xml, pos, end) == end;
}

struct Touches {
  std::vector<Touched> elements;
  std::vector<TouchedRun> runs;
};

// The second reading of a closed paragraph: its own text elements that `found` touches, with
// their runs. Paragraphs nested in it (`inner`, in order) are passed over.
Touches touched(std::string_view xml, Span paragraph, const std::vector<Span>& inner,
                const std::vector<Occurrence>& found) {
  struct OpenRun {
    std::size_t begin;
    std::size_t content_begin;
    std::size_t touched = kNone;
  };
  Touches out;
  std::vector<OpenRun> open_runs;
  Walker walk(xml, paragraph.begin);
  walk.next();  // the paragraph's own start tag
  std::size_t next_inner = 0;
  std::size_t joined = 0;
  std::size_t next_found = 0;
  std::string text;
  while (auto m = walk.next()) {
    if (m->begin >= paragraph.end) break;
    if (next_inner < inner.size() && m->begin == inner[next_inner].begin) {
      walk.skip_to(inner[next_inner++].end);
    } else if (m->kind == Kind::RunOpen) {
      open_runs.push_back({m->begin, m->end});
    } else if (m->kind == Kind::RunClose && !open_runs.empty()) {
      if (open_runs.back().touched != kNone) out.runs[open_runs.back().touched].end = m->end;
      open_runs.pop_back();
    } else if (m->kind == Kind::Text) {
      auto close = walk.text_close(*m);
      if (!close) break;
      text.clear();
      if (!append_text(text, xml, *m, *close) || text.empty()) continue;
      const std::size_t begin = joined;
      joined += text.size();
      while (next_found < found.size() && found[next_found].end <= begin) ++next_found;
      if (next_found == found.size() || found[next_found].begin >= joined) continue;
      Touched t{{m->begin, *close + 6}, begin, text};
      if (!open_runs.empty()) {
        auto& run = open_runs.back();
        if (run.touched == kNone) {
          run.touched = out.runs.size();
          out.runs.push_back({run.begin, run.content_begin});
        }
        t.run = run.touched;
      }
      out.elements.push_back(std::move(t));
    }
  }
  return out;
}

// The edits that fill one paragraph's split placeholders.
void fill_paragraph(std::string_view xml, const Touches& touches, const std::vector<Occurrence>& found,
                    std::vector<Edit>& edits) {
  // Each element's new text: its characters outside the placeholders, and each value where
  // its placeholder begins.
  std::vector<std::vector<const Touched*>> emptied_by_run(touches.runs.size());
  std::vector<Edit> texts;
  std::size_t next = 0;
  for (const auto& e : touches.elements) {
    const std::size_t offset = e.text_begin;
    const std::size_t end = offset + e.text.size();
    while (next < found.size() && found[next].end <= offset) ++next;
    std::string text;
    for (std::size_t pos = offset; pos < end;) {
      if (next < found.size() && found[next].begin <= pos) {
        if (found[next].begin == pos) text += *found[next].value;
        pos = std::min(found[next].end, end);
        if (pos == found[next].end) ++next;
      } else {
        const std::size_t stop = next < found.size() ? std::min(found[next].begin, end) : end;
        text.append(e.text, pos - offset, stop - pos);
        pos = stop;
      }
    }
    if (text.empty() && e.run != kNone) emptied_by_run[e.run].push_back(&e);
    texts.push_back({e.element.begin, e.element.end, "<w:t xml:space=\"preserve\">" + xml_escape(text) + "</w:t>"});
  }

  std::vector<Span> dropped;
  for (std::size_t run = 0; run < touches.runs.size(); ++run) {
    const auto& r = touches.runs[run];
    if (!emptied_by_run[run].empty() && only_emptied_text(xml, r, emptied_by_run[run]))
      dropped.push_back({r.begin, r.end});
  }
  std::sort(dropped.begin(), dropped.end(), [](Span a, Span b) { return a.begin < b.begin; });
  // Both in document order, and so are the edits: a text goes with its run when it lies
  // inside a dropped one.
  auto d = dropped.begin();
  for (auto& t : texts) {
    for (; d != dropped.end() && d->end <= t.begin; ++d) edits.push_back({d->begin, d->end, {}});
    if (d == dropped.end() || t.begin < d->begin || t.end > d->end) edits.push_back(std::move(t));
  }
  for (; d != dropped.end(); ++d) edits.push_back({d->begin, d->end, {}});
}

struct OpenParagraph {
  std::size_t begin;
  std::string joined;        // the text of its own text elements
  std::vector<Span> inner;   // paragraphs nested in it (text boxes), in order
};

}  // namespace

std::string fill_split_placeholders(std::string xml, const ValueMap& values) {
  std::vector<Edit> edits;
  std::vector<OpenParagraph> open;
  Walker walk(xml, 0);
  while (auto m = walk.next()) {
    if (m->kind == Kind::ParagraphOpen) {
      open.push_back({m->begin, {}, {}});
    } else if (m->kind == Kind::ParagraphClose && !open.empty()) {
      auto paragraph = std::move(open.back());
      open.pop_back();
      const Span span{paragraph.begin, m->end};
      if (!open.empty()) open.back().inner.push_back(span);
      auto found = occurrences(paragraph.joined, values);
      if (!found.empty()) fill_paragraph(xml, touched(xml, span, paragraph.inner, found), found, edits);
    } else if (m->kind == Kind::Text && !open.empty()) {
      auto close = walk.text_close(*m);
      if (!close) break;
      append_text(open.back().joined, xml, *m, *close);
    }
  }
  if (edits.empty()) return xml;
  // Out of order only where a paragraph holds another (a text box), filled first.
  auto by_begin = [](const Edit& a, const Edit& b) { return a.begin < b.begin; };
  if (!std::is_sorted(edits.begin(), edits.end(), by_begin)) std::sort(edits.begin(), edits.end(), by_begin);
  std::string out;
  out.reserve(xml.size());
  std::size_t copied = 0;
  for (const auto& e : edits) {
    out.append(xml, copied, e.begin - copied);
    out += e.text;
    copied = e.end;
  }
  out.append(xml, copied);
  return out;
}

}  // namespace dumvel::templates
