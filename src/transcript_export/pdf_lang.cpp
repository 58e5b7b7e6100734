// cairo 1.16 has no call for the document's language, so /Lang is added to the finished
// file the way PDF editors amend a document: appended objects, xref and trailer.
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "transcript_export/pdf_writer.hpp"

namespace dumvel::transcript_export {

namespace {

using Text = std::string_view;

bool is_pdf_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

// Returns an empty view when nothing but white space is left, so callers test empty() before
// front().
Text skip_space(Text t) {
  while (!t.empty() && is_pdf_space(t.front())) t.remove_prefix(1);
  return t;
}

// Reads an unsigned number at the start of `t` (after white space) and moves past it.
std::optional<std::uint64_t> number(Text& t) {
  t = skip_space(t);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Both a missing digit and a value too large for 64 bits end here, with `t` already past the
  // white space.
  if (ec != std::errc{} || end == t.data()) return std::nullopt;
  t.remove_prefix(static_cast<std::size_t>(end - t.data()));
  return value;
}

// The inside of the dictionary that starts at the first "<<" of `t`, nesting counted.
std::optional<Text> dictionary_body(Text t) {
  auto open = t.find("<<");
  if (open == Text::npos) return std::nullopt;
  int depth = 0;
  for (std::size_t i = open; i + 1 < t.size(); ++i) {
    if (t[i] == '<' && t[i + 1] == '<') {
      // The extra step consumes both characters of the pair, so a bracket is not counted twice.
      // For "<< /A << /B 1 >> >>" the depth goes 1, 2, 1, 0 and the result is " /A << /B 1 >> ".
      ++depth, ++i;
    } else if (t[i] == '>' && t[i + 1] == '>') {
      if (--depth == 0) return t.substr(open + 2, i - (open + 2));
      ++i;
    }
  }
  return std::nullopt;
}

struct ObjectRef {
  std::uint64_t number;
  std::uint64_t generation;
};

// Reads an indirect reference behind `key`: "/Root 12 0 R" gives number 12 and generation 0. Each
// number() call moves `rest` forward, so the order of the calls matters.
std::optional<ObjectRef> reference_after(Text dict, Text key) {
  auto at = dict.find(key);
  if (at == Text::npos) return std::nullopt;
  Text rest = dict.substr(at + key.size());
  auto num = number(rest);
  auto gen = number(rest);
  rest = skip_space(rest);
  if (!num || !gen || rest.empty() || rest.front() != 'R') return std::nullopt;
  return ObjectRef{*num, *gen};
}

// The byte offset of object `n` in the classic xref table that starts `xref`.
std::optional<std::uint64_t> object_offset(Text xref, std::uint64_t n) {
  // A file with a cross-reference stream has an object at this place instead of the keyword, and
  // is turned down here.
  if (!xref.starts_with("xref")) return std::nullopt;
  Text t = xref.substr(4);
  for (;;) {
    auto first = number(t);
    auto count = number(t);
    if (!first || !count) return std::nullopt;
    t = skip_space(t);
    if (n >= *first && n < *first + *count) {
      // Classic entries are exactly 20 bytes, so object 7 in a subsection starting at 0 lies 140
      // bytes in. The min keeps substr from throwing on a cut-off table.
      Text entry = t.substr(std::min<std::size_t>(t.size(), (n - *first) * 20));
      auto offset = number(entry);
      auto generation = number(entry);
      entry = skip_space(entry);
      // Entries in use are marked 'n'; a free entry, marked 'f', has no object to point at.
      if (!offset || !generation || entry.empty() || entry.front() != 'n') return std::nullopt;
      return offset;
    }
    // Tested first because remove_prefix past the end of a view is undefined.
    if (*count * 20 > t.size()) return std::nullopt;
    t.remove_prefix(*count * 20);
    if (skip_space(t).starts_with("trailer")) return std::nullopt;
  }
}

}  // namespace

// Follows the chain from the last startxref to the table, the trailer, /Root and the catalog
// object. The failure returns all come before the insert, so a failed call leaves `pdf` unchanged.
std::expected<void, std::string> add_catalog_language(Bytes& pdf, std::string_view language) {
  const Text file(reinterpret_cast<const char*>(pdf.data()), pdf.size());
  // Searched from the end, because the last startxref is the one that counts in an amended file.
  auto startxref = file.rfind("startxref");
  if (startxref == Text::npos) return std::unexpected("no startxref");
  Text after_start = file.substr(startxref + 9);
  auto xref_at = number(after_start);
  if (!xref_at || *xref_at >= file.size()) return std::unexpected("no xref table");
  Text xref = file.substr(*xref_at);
  auto trailer_at = xref.find("trailer");
  if (trailer_at == Text::npos) return std::unexpected("no trailer");
  auto trailer = dictionary_body(xref.substr(trailer_at));
  if (!trailer) return std::unexpected("no trailer");
  auto root = reference_after(*trailer, "/Root");
  if (!root) return std::unexpected("no document catalog");
  auto catalog_at = object_offset(xref, root->number);
  if (!catalog_at || *catalog_at >= file.size()) return std::unexpected("no document catalog");
  Text object = file.substr(*catalog_at);
  // Confirms that the offset lands on the catalog's own "number generation obj" line before its
  // dictionary is copied.
  if (!object.starts_with(fmt::format("{} {} obj", root->number, root->generation)))
    return std::unexpected("no document catalog");
  auto catalog = dictionary_body(object);
  if (!catalog) return std::unexpected("no document catalog");

  // The views above point into `pdf`, whose storage the insert may move, so the whole update is
  // built in a separate string first.
  std::string update = file.ends_with('\n') ? "" : "\n";
  // Counts the optional newline, so the offset names the first digit of the object header.
  std::size_t object_at = pdf.size() + update.size();
  // Reusing the number and generation makes the new object replace the old catalog, and references
  // to it stay valid.
  update += fmt::format("{} {} obj\n<< /Lang ({}){} >>\nendobj\n", root->number, root->generation, language, *catalog);
  std::size_t new_xref_at = pdf.size() + update.size();
  // Ten digits, a space, five digits, a space, 'n', a space and a newline make the required 20
  // bytes.
  update += fmt::format("xref\n{} 1\n{:010} {:05} n \n", root->number, object_at, root->generation);
  // The old trailer entries are carried over; no object number is added, so their /Size still
  // holds. /Prev leads readers to the old table for the other objects.
  update += fmt::format("trailer\n<<{} /Prev {} >>\nstartxref\n{}\n%%EOF\n", *trailer, *xref_at, new_xref_at);
  pdf.insert(pdf.end(), update.begin(), update.end());
  return {};
}

}  // namespace dumvel::transcript_export
