#include "templates/runs.hpp"

#include <algorithm>
#include <map>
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

constexpr std::size_t kNone = std::string_view::npos;

struct TextElement {
  std::size_t begin;                // "<w:t"
  std::size_t end;                  // after "</w:t>"
  std::size_t run;                  // index into Parse::runs, or kNone
  std::optional<std::string> text;  // unescaped; none when it cannot be read
};

struct Run {
  std::size_t begin;          // "<w:r"
  std::size_t content_begin;  // after its start tag
  std::size_t end = kNone;    // after "</w:r>"; kNone while (or if never) closed
};

struct Paragraph {
  std::size_t begin;
  std::vector<std::size_t> elements;  // its own, not those of a text box inside it
};

struct Parse {
  std::vector<TextElement> elements;
  std::vector<Run> runs;
  std::vector<Paragraph> paragraphs;  // closed ones, inner before outer
};

bool tag_name_ends(char ch) { return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ' || ch == '/' || ch == '>'; }

bool text_tag_ends(char ch) { return ch == ' ' || ch == '/' || ch == '>'; }

// Whether `rest` starts with the element name `name` (and not a longer name).
bool names(std::string_view rest, std::string_view name, bool (*ends)(char)) {
  return rest.size() > name.size() && rest.starts_with(name) && ends(rest[name.size()]);
}

// The end of the markup at `at` (a tag, a comment, a CDATA section, a processing
// instruction), past any ">" inside a quoted attribute value; kNone when it never ends.
std::size_t markup_end(std::string_view xml, std::size_t at) {
  auto rest = xml.substr(at);
  auto past = [&](std::string_view marker) {
    auto end = xml.find(marker, at + 2);
    return end == kNone ? kNone : end + marker.size();
  };
  if (rest.starts_with("<!--")) return past("-->");
  if (rest.starts_with("<![CDATA[")) return past("]]>");
  if (rest.starts_with("<?")) return past("?>");
  char quote = 0;
  for (std::size_t pos = at + 1; pos < xml.size(); ++pos) {
    const char ch = xml[pos];
    if (quote != 0) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      return pos + 1;
    }
  }
  return kNone;
}

// One scan over the part for paragraphs, runs and text elements, each paragraph with the
// text elements that are its own (a text box's paragraphs nest inside one of its runs).
Parse parse_part(std::string_view xml) {
  Parse p;
  std::vector<Paragraph> open_paragraphs;
  std::vector<std::size_t> open_runs;
  std::size_t at = xml.find('<');
  while (at != kNone) {
    auto rest = xml.substr(at);
    const std::size_t next = markup_end(xml, at);
    if (next == kNone) break;
    const bool empty = xml[next - 2] == '/';
    if (rest.starts_with("</w:p>")) {
      if (!open_paragraphs.empty()) {
        p.paragraphs.push_back(std::move(open_paragraphs.back()));
        open_paragraphs.pop_back();
      }
    } else if (rest.starts_with("</w:r>")) {
      if (!open_runs.empty()) {
        p.runs[open_runs.back()].end = next;
        open_runs.pop_back();
      }
    } else if (empty) {
      // "<w:p/>", "<w:r/>", "<w:t/>": nothing inside.
    } else if (names(rest, "<w:p", tag_name_ends)) {
      open_paragraphs.push_back({at, {}});
    } else if (names(rest, "<w:r", tag_name_ends)) {
      open_runs.push_back(p.runs.size());
      p.runs.push_back({at, next});
    } else if (names(rest, "<w:t", text_tag_ends) && !open_paragraphs.empty()) {
      auto close = xml.find("</w:t>", next);
      if (close == kNone) break;
      // Only plain character data is read: markup inside is no text of ours to change.
      const auto content = xml.substr(next, close - next);
      std::optional<std::string> text;
      if (content.find('<') == kNone) text = xml_unescape(content);
      // Its run, when that run lies inside its paragraph.
      std::size_t run = kNone;
      if (!open_runs.empty() && p.runs[open_runs.back()].begin > open_paragraphs.back().begin) run = open_runs.back();
      open_paragraphs.back().elements.push_back(p.elements.size());
      p.elements.push_back({at, close + 6, run, std::move(text)});
    }
    at = xml.find('<', next);
  }
  return p;
}

struct Occurrence {
  std::size_t begin;  // in the paragraph's joined text
  std::size_t end;
  const std::string* value;
};

// Our placeholders in a paragraph's text, left to right, never overlapping.
std::vector<Occurrence> occurrences(std::string_view text, const ValueMap& values) {
  std::vector<Occurrence> out;
  std::size_t pos = 0;
  for (;;) {
    Occurrence first{kNone, kNone, nullptr};
    for (const auto& [placeholder, value] : values) {
      if (placeholder.empty()) continue;
      auto hit = text.find(placeholder, pos);
      if (hit < first.begin) first = {hit, hit + placeholder.size(), &value};
    }
    if (first.begin == kNone) return out;
    out.push_back(first);
    pos = first.end;
  }
}

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

// The end of the element whose start tag is at `at` (named `name`, as "w:rPr"), matching
// its own end tag past any nested element of the same name; kNone when it has none.
std::size_t element_end(std::string_view xml, std::size_t at, std::string_view name) {
  const std::string open = std::string("<").append(name);
  const std::string close = "</" + std::string(name) + ">";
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
bool only_emptied_text(std::string_view xml, const Run& run, const std::vector<const TextElement*>& emptied) {
  if (run.end == kNone) return false;
  const std::size_t end = run.end - 6;  // at "</w:r>"
  std::size_t pos = skip_blanks(xml, run.content_begin, end);
  if (names(xml.substr(pos), "<w:rPr", tag_name_ends)) {
    pos = element_end(xml, pos, "w:rPr");
    if (pos == kNone || pos > end) return false;
  }
  for (const auto* e : emptied) {
    if (skip_blanks(xml, pos, end) != e->begin) return false;
    pos = e->end;
  }
  return skip_blanks(xml, pos, end) == end;
}

// The edits that fill one paragraph's split placeholders; none when it holds none.
void fill_paragraph(std::string_view xml, const Parse& parse, const Paragraph& paragraph, const ValueMap& values,
                    std::vector<Edit>& edits) {
  std::string joined;
  std::vector<const TextElement*> own;
  for (auto index : paragraph.elements) {
    const auto& e = parse.elements[index];
    if (!e.text || e.text->empty()) continue;
    joined += *e.text;
    own.push_back(&e);
  }
  auto found = occurrences(joined, values);
  if (found.empty()) return;

  // Each element's new text: its characters outside the placeholders, and each value where
  // its placeholder begins.
  std::map<std::size_t, std::vector<const TextElement*>> emptied_by_run;
  std::vector<Edit> texts;
  std::size_t offset = 0;
  std::size_t next = 0;
  for (const auto* e : own) {
    const std::size_t end = offset + e->text->size();
    if (next == found.size() || found[next].begin >= end) {
      offset = end;
      continue;  // untouched
    }
    std::string text;
    for (std::size_t pos = offset; pos < end;) {
      if (next < found.size() && found[next].begin <= pos) {
        if (found[next].begin == pos) text += *found[next].value;
        pos = std::min(found[next].end, end);
        if (pos == found[next].end) ++next;
      } else {
        const std::size_t stop = next < found.size() ? std::min(found[next].begin, end) : end;
        text.append(*e->text, pos - offset, stop - pos);
        pos = stop;
      }
    }
    offset = end;
    if (text.empty() && e->run != kNone) emptied_by_run[e->run].push_back(e);
    texts.push_back({e->begin, e->end, "<w:t xml:space=\"preserve\">" + xml_escape(text) + "</w:t>"});
  }

  std::vector<std::pair<std::size_t, std::size_t>> dropped;
  for (const auto& [run, emptied] : emptied_by_run) {
    const auto& r = parse.runs[run];
    if (only_emptied_text(xml, r, emptied)) dropped.emplace_back(r.begin, r.end);
  }
  for (auto& t : texts) {
    bool inside =
        std::any_of(dropped.begin(), dropped.end(), [&](auto d) { return d.first <= t.begin && t.end <= d.second; });
    if (!inside) edits.push_back(std::move(t));
  }
  for (auto [begin, end] : dropped) edits.push_back({begin, end, {}});
}

}  // namespace

std::string fill_split_placeholders(const std::string& xml, const ValueMap& values) {
  const auto parse = parse_part(xml);
  std::vector<Edit> edits;
  for (const auto& paragraph : parse.paragraphs) fill_paragraph(xml, parse, paragraph, values, edits);
  if (edits.empty()) return xml;
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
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
