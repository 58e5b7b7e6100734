/*
 * Fills a Word template with the details of a case and gives back a new .docx in memory.
 * render_docx opens the archive, unpacks its entries under a size limit, fills the placeholders in
 * the main document, headers and footers, tests that each filled part still parses, and packs
 * everything again. values_for_case supplies the values, and check_docx tries a template by
 * rendering it with no values before looking for macros. Failures travel up as TemplateError in
 * std::expected, and no state is kept between calls.
 */
#include "templates/templates.hpp"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "templates/runs.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace dumvel::templates {

// The order is shared with the values array in values_for_case, which is matched by index: a row
// added, removed or moved here needs the same change there.
const Placeholder PLACEHOLDERS[kPlaceholderCount] = {
    {"{{КЛИЕНТ}}", "ФИО / наименование клиента"},
    {"{{ТЕЛЕФОН_КЛИЕНТА}}", "Телефон клиента"},
    {"{{НОМЕР_ДЕЛА}}", "Номер дела"},
    {"{{ТИП_ДЕЛА}}", "Тип дела (категория)"},
    {"{{НАЗВАНИЕ_ДЕЛА}}", "Название дела"},
    {"{{СУД}}", "Суд"},
    {"{{СУДЬЯ}}", "Судья"},
    {"{{ОППОНЕНТ}}", "Оппонент"},
    {"{{ПРЕДСТАВИТЕЛЬ_ОППОНЕНТА}}", "Представитель оппонента"},
    {"{{ГОНОРАР}}", "Гонорар"},
    {"{{ОПИСАНИЕ}}", "Краткое описание дела"},
    {"{{ДАТА_ОТКРЫТИЯ}}", "Дата открытия дела"},
    {"{{СЕГОДНЯ}}", "Сегодняшняя дата"},
};

std::string TemplateError::display() const {
  switch (kind_) {
    case Kind::NotDocx: return "файл не похож на документ Word (.docx)";
    case Kind::Corrupt: return "файл шаблона повреждён";
    case Kind::TooLarge: return "файл шаблона слишком большой";
    case Kind::Io: return fmt::format("io error: {}", io_text_);
    case Kind::Macros:
      return "шаблон с макросами (.docm) не подходит: сохраните его в Word как «Документ Word (.docx)»";
  }
  return {};
}

ValueMap values_for_case(const db::models::Case& c, std::string_view today) {
  // A missing opponent or opponent's lawyer becomes an empty value, so its placeholder disappears
  // from the document instead of staying visible.
  const std::string values[kPlaceholderCount] = {
      c.client, c.client_phone, c.number, c.type, c.title, c.court, c.judge,
      c.opponent.value_or(""), c.opponent_lawyer.value_or(""), c.fee, c.description,
      format_ru_date(c.created), format_ru_date(today),
  };
  ValueMap map;
  for (std::size_t i = 0; i < kPlaceholderCount; ++i) map.emplace(PLACEHOLDERS[i].text, values[i]);
  return map;
}

// Turns "2024-03-05" into "05.03.2024" by reversing the pieces between the dashes. The pieces are
// not tested for digits; text that does not split into exactly three, such as an empty one, comes
// back unchanged.
std::string format_ru_date(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto dash = text.find('-', start);
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() != 3) return std::string(text);
  return fmt::format("{}.{}.{}", pieces[2], pieces[1], pieces[0]);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Control characters (pasted text holds them) would make the part unreadable.
  for (char ch : util::drop_xml_forbidden(text)) {
    // Each character is looked at once, so the "&" of an entity just written is not escaped again:
    // "A&B" becomes "A&amp;B". The bytes of multi-byte UTF-8 characters match no case and pass
    // through.
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += ch;
    }
  }
  return out;
}

namespace {

// A numeric character reference body ("#65", "#x41"); nothing for an invalid one.
std::optional<char32_t> char_reference(std::string_view body) {
  int base = 10;
  body.remove_prefix(1);
  if (!body.empty() && body.front() == 'x') {
    base = 16;
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  std::uint32_t code = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), code, base);
  // from_chars stops at the first character that is no digit, so the end test refuses "#6z"; a
  // number too big for 32 bits is reported in ec.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(code);
}

// Builds the result aside and resumes after each hit in the old text, so an inserted value that
// itself contains `from` is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  // Also false past the end, so a sequence cut off by the end of the text is refused without
  // reading beyond it.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      auto b1 = static_cast<unsigned char>(s[i + 1]);
      // The range of the second byte rules out overlong forms after 0xE0 and surrogates after
      // 0xED: 0xED 0xA0 0x80 would be U+D800.
      if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      auto b1 = static_cast<unsigned char>(s[i + 1]);
      // Rules out overlong forms after 0xF0 and values above U+10FFFF after 0xF4: 0xF4 0x90 would
      // start U+110000.
      if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

bool is_processed_part(const std::string& name) {
  if (name == "word/document.xml") return true;
  // Eleven is the length of either prefix. "word/header1.xml" is taken; "word/footnotes.xml" is
  // not, as it differs from the prefix after "word/foot".
  return name.size() >= 11 && (name.starts_with("word/header") || name.starts_with("word/footer")) &&
         name.ends_with(".xml");
}

// --- ZIP ----------------------------------------------------------------------------

struct ZipCloser {
  // Discarding closes the archive without writing, so an early return abandons a half-built
  // output; writing needs an explicit zip_close.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using FilePtr = std::unique_ptr<zip_file_t, FileCloser>;
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

struct Entry {
  std::string name;
  std::string bytes;
};

// The archive reads straight from `docx` without copying it, so those bytes have to outlive the
// returned handle.
std::expected<ZipPtr, TemplateError> open_archive(std::span<const std::uint8_t> docx) {
  zip_error_t error;
  zip_error_init(&error);
  // Keep the source across a failed open: zip_open_from_source takes it only on success.
  SourcePtr source(zip_source_buffer_create(docx.data(), docx.size(), 0, &error));
  zip_error_fini(&error);
  if (!source) return std::unexpected(TemplateError::not_docx());
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source.get(), ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) return std::unexpected(TemplateError::not_docx());
  source.release();
  return ZipPtr(archive);
}

// Entry `index` unpacked, but never more than `allowance` bytes of it.
std::expected<Entry, TemplateError> read_entry(zip_t* archive, zip_uint64_t index, std::uint64_t allowance) {
  FilePtr file(zip_fopen_index(archive, index, 0));
  if (!file) return std::unexpected(TemplateError::corrupt());
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  Entry entry{name ? name : "", {}};
  char buffer[65536];
  // Stops silently when the allowance runs out, so the caller has to judge from the size whether
  // the limit was passed.
  while (allowance > 0) {
    auto want = std::min<std::uint64_t>(sizeof buffer, allowance);
    auto got = zip_fread(file.get(), buffer, want);
    if (got < 0) return std::unexpected(TemplateError::io(zip_file_strerror(file.get())));
    if (got == 0) break;
    entry.bytes.append(buffer, static_cast<std::size_t>(got));
    allowance -= static_cast<std::uint64_t>(got);
  }
  return entry;
}

std::expected<std::vector<Entry>, TemplateError> read_entries(zip_t* archive) {
  auto count = zip_get_num_entries(archive, 0);
  if (count < 0) return std::unexpected(TemplateError::corrupt());
  if (static_cast<std::uint64_t>(count) > kMaxEntries) return std::unexpected(TemplateError::too_large());
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    // Read at most one byte past the allowance, so a zip bomb stops early.
    auto entry = read_entry(archive, static_cast<zip_uint64_t>(i), kMaxUnpackedBytes + 1 - total);
    if (!entry) return std::unexpected(entry.error());
    // Before this addition the total is within the limit, so the allowance was at least 1. With
    // the limit already reached, a single further byte makes the sum limit + 1 and the archive is
    // refused.
    total += entry->bytes.size();
    if (total > kMaxUnpackedBytes) return std::unexpected(TemplateError::too_large());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// A VBA project: its part, or its content type or a macro-enabled main part's declared.
bool carries_macros(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name && util::unicode::ascii_lower(name).ends_with("vbaproject.bin")) return true;
  }
  const zip_int64_t types = zip_name_locate(archive, "[Content_Types].xml", ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
  if (types < 0) return false;
  auto entry = read_entry(archive, static_cast<zip_uint64_t>(types), kMaxUnpackedBytes);
  if (!entry) return false;  // the render read it already
  // Lower-casing the declarations means the search strings below have to stay lower-case; the main
  // part type "application/vnd.ms-word.document.macroEnabled.main+xml" is then found by
  // ".macroenabled".
  const auto declared = util::unicode::ascii_lower(entry->bytes);
  return declared.find("application/vnd.ms-office.vbaproject") != std::string::npos ||
         declared.find(".macroenabled") != std::string::npos;
}

constexpr zip_uint16_t kDosTime1980 = 0;                         // 00:00:00
// A fixed time stamp keeps the clock out of the output. DOS dates hold the years since 1980 from
// bit 9, the month from bit 5 and the day below: 0 + 32 + 1 = 33.
constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr zip_uint32_t kRegularFile0644 = (0100644u) << 16;

std::expected<Bytes, TemplateError> write_entries(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  SourcePtr target(zip_source_buffer_create(nullptr, 0, 0, &error));
  zip_error_fini(&error);
  if (!target) return std::unexpected(TemplateError::corrupt());
  // The archive frees its source when closed; this reference keeps it for reading back.
  zip_source_keep(target.get());
  zip_error_init(&error);
  // Declared after the target, so on an early return the archive is discarded first, while the
  // target's own reference still holds the source.
  ZipPtr archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(target.get());  // the reference the archive would have taken
    return std::unexpected(TemplateError::corrupt());
  }
  for (const auto& entry : entries) {
    // libzip borrows these bytes, as the last argument 0 says, and reads them in zip_close, so
    // `entries` must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(archive.get(), entry.bytes.data(), entry.bytes.size(), 0);
    if (!data) return std::unexpected(TemplateError::corrupt());
    auto index = zip_file_add(archive.get(), entry.name.c_str(), data, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      // zip_file_add takes over the source only when it succeeds. A name already in the archive
      // makes it fail, so duplicate names end as corrupt.
      zip_source_free(data);
      return std::unexpected(TemplateError::corrupt());
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 6) < 0 ||
        zip_file_set_dostime(archive.get(), i, kDosTime1980, kDosDate1980, 0) < 0 ||
        zip_file_set_external_attributes(archive.get(), i, 0, ZIP_OPSYS_UNIX, kRegularFile0644) < 0)
      return std::unexpected(TemplateError::corrupt());
  }
  // The entry data is compressed and written only here.
  if (zip_close(archive.get()) < 0) {
    auto* err = zip_get_error(archive.get());
    bool io = zip_error_code_zip(err) == ZIP_ER_WRITE || zip_error_code_zip(err) == ZIP_ER_COMPRESSED_DATA;
    std::string text = zip_error_strerror(err);
    if (io) return std::unexpected(TemplateError::io(text));
    return std::unexpected(TemplateError::corrupt());
  }
  // A successful zip_close has already freed the handle, so it must not reach zip_discard.
  archive.release();

  if (zip_source_open(target.get()) < 0) return std::unexpected(TemplateError::corrupt());
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    auto got = zip_source_read(target.get(), buffer, sizeof buffer);
    if (got < 0) {
      zip_source_close(target.get());
      return std::unexpected(TemplateError::io(zip_error_strerror(zip_source_error(target.get()))));
    }
    if (got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  zip_source_close(target.get());
  return out;
}

}  // namespace

bool append_unescaped(std::string& out, std::string_view text) {
  // Text is appended as the scan goes, so a failure further on cuts back to this length.
  const std::size_t size = out.size();
  auto fail = [&] {
    out.resize(size);
    return false;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    auto semi = text.find(';', amp);
    if (semi == std::string_view::npos) return fail();
    auto name = text.substr(amp + 1, semi - amp - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (!name.empty() && name.front() == '#') {
      auto code = char_reference(name);
      if (!code) return fail();
      util::unicode::append(out, *code);
    } else {
      return fail();
    }
    // Continuing after the ";" resolves each entity once: "&amp;lt;" gives "&lt;", not "<".
    pos = semi + 1;
  }
  return true;
}

// Joins the contents of the w:t elements with nothing between them: two that hold "A" and "B" give
// "AB", even with a tab element in between. An element whose text cannot be unescaped adds
// nothing, and one without an end tag ends the scan.
std::string visible_text(std::string_view fragment) {
  constexpr std::string_view open = "<w:t";
  constexpr std::string_view close = "</w:t>";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto at = fragment.find(open, pos);
    if (at == std::string_view::npos) break;
    auto after = at + open.size();
    // The character after the name tells w:t from longer names such as w:tab and w:tbl.
    if (after >= fragment.size() || (fragment[after] != ' ' && fragment[after] != '/' && fragment[after] != '>')) {
      pos = after;
      continue;
    }
    auto gt = fragment.find('>', at);
    if (gt == std::string_view::npos) break;
    // A self-closing element has no end tag; searching for one would run into the next element.
    if (fragment[gt - 1] == '/') {
      pos = gt + 1;
      continue;
    }
    auto end = fragment.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    append_unescaped(out, fragment.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

bool well_formed(std::string_view xml) {
  // The encoding is the declaration's, as any reader takes it: a part labelled US-ASCII or
  // UTF-16 that the fill gave UTF-8 text is refused.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
  if (!parser) return false;
  // In pieces: given the whole part at once, expat copies all of it first.
  constexpr std::size_t kPiece = 1 << 16;
  // The loop runs once even for an empty part, which expat refuses because it has no root element.
  std::size_t at = 0;
  do {
    const std::size_t piece = std::min(kPiece, xml.size() - at);
    const bool last = at + piece == xml.size();
    if (XML_Parse(parser.get(), xml.data() + at, static_cast<int>(piece), last) != XML_STATUS_OK) return false;
    at += piece;
  } while (at < xml.size());
  return true;
}

std::string fill_part(std::string xml, const ValueMap& values) {
  // Whole placeholders are filled first, leaving the split ones to the second pass. Values are
  // escaped here, while that pass takes them raw and escapes the finished text of each element
  // itself.
  for (const auto& [placeholder, value] : values) replace_all(xml, placeholder, xml_escape(value));
  return fill_split_placeholders(std::move(xml), values);
}

std::expected<Bytes, TemplateError> render_docx(std::span<const std::uint8_t> docx, const ValueMap& values) {
  auto archive = open_archive(docx);
  if (!archive) return std::unexpected(archive.error());
  auto entries = read_entries(archive->get());
  if (!entries) return std::unexpected(entries.error());
  // The entries are copies, so the archive can be closed before they are edited.
  archive->reset();
  bool has_document =
      std::any_of(entries->begin(), entries->end(), [](const Entry& e) { return e.name == "word/document.xml"; });
  if (!has_document) return std::unexpected(TemplateError::not_docx());
  for (auto& entry : *entries) {
    // A part that is not valid UTF-8 is passed on byte for byte, neither filled nor parsed.
    if (!is_processed_part(entry.name) || !is_valid_utf8(entry.bytes)) continue;
    entry.bytes = fill_part(std::move(entry.bytes), values);
    // Checked before anything is written: a part no program can read is no document.
    if (!well_formed(entry.bytes)) return std::unexpected(TemplateError::corrupt());
  }
  return write_entries(*entries);
}

std::expected<void, TemplateError> check_docx(std::span<const std::uint8_t> docx) {
  // An empty map fills nothing, but opening, limits, parsing and packing all run, so their errors
  // come before the macro test, which render_docx itself does not make.
  if (auto rendered = render_docx(docx, {}); !rendered) return std::unexpected(rendered.error());
  auto archive = open_archive(docx);
  if (!archive) return std::unexpected(archive.error());
  if (carries_macros(archive->get())) return std::unexpected(TemplateError::macros());
  return {};
}

}  // namespace dumvel::templates
