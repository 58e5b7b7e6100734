// The Word template reader and the XML filler. The first byte picks: a whole .docx, or one
// XML part filled in place. Oracles: a rendered document has bytes and every part it filled
// reads as XML; a well-formed part stays well-formed once filled, unless a value with the
// text around it ends a comment, a CDATA section or a processing instruction early or puts
// "]]>" into text, or the part declares an encoding that the values' UTF-8 is not (the
// render then refuses the part).
#include <zip.h>

#include "fuzz.hpp"
#include "templates/templates.hpp"
#include "util/unicode.hpp"

namespace tpl = dumvel::templates;

namespace {
const tpl::ValueMap kValues = {
    {"{{НОМЕР_ДЕЛА}}", "2-15/2024"}, {"{{КЛИЕНТ}}", "Сидоров & <сын>"}, {"{{СЕГОДНЯ}}", "01.03.2026"}, {"{{СУД}}", ""}};

const std::string kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
    "<w:p><w:r><w:rPr><w:b/><w:rPrChange w:id=\"1\"><w:rPr/></w:rPrChange></w:rPr><w:t>Дело № {{НОМЕР_</w:t></w:r>"
    "<w:proofErr w:type=\"spellStart\"/><w:r><w:t>ДЕЛА}}, {{КЛИЕНТ}}</w:t><w:tab/></w:r><w:r><w:t>{{С</w:t></w:r>"
    "<w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>{{КЛИ</w:t></w:r><w:r><w:t>ЕНТ}}</w:t></w:r></w:p></w:txbxContent>"
    "</w:drawing></w:r><w:r><w:t>УД}}</w:t></w:r></w:p>"
    "<w:p><w:r><w:t xml:space=\"preserve\">{{СЕГОДНЯ}} {{unknown}}</w:t></w:r></w:p></w:body></w:document>";

bool filled_part(const std::string& name, const std::string& bytes) {
  const bool processed =
      name == "word/document.xml" || (name.size() >= 11 && name.ends_with(".xml") &&
                                      (name.starts_with("word/header") || name.starts_with("word/footer")));
  return processed && dumvel::util::unicode::encode(dumvel::util::unicode::decode(bytes)) == bytes;
}

// Every part of a rendered archive that went through the filler reads as XML.
void check_parts(const tpl::Bytes& docx) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(docx.data(), docx.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  fuzz::check(archive != nullptr, "a rendered document opens as an archive");
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    fuzz::check(name != nullptr && file != nullptr, "a rendered entry opens");
    std::string bytes;
    char buffer[65536];
    for (zip_int64_t got; (got = zip_fread(file, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
    zip_fclose(file);
    if (filled_part(name, bytes)) fuzz::check(tpl::well_formed(bytes), "every filled part is well-formed XML");
  }
  zip_discard(archive);
}

std::size_t occurrences_of(std::string_view text, std::string_view marker) {
  std::size_t n = 0;
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) ++n;
  return n;
}

// Whether filling made no "--", "?>" or "]]>" that the part did not hold.
bool no_new_ends(std::string_view part, std::string_view filled) {
  for (std::string_view marker : {"--", "?>", "]]>"})
    if (occurrences_of(filled, marker) > occurrences_of(part, marker)) return false;
  return true;
}

// Whether the part's XML declaration names an encoding other than UTF-8.
bool declares_other_encoding(std::string_view part) {
  if (!part.starts_with("<?xml")) return false;
  auto declaration = dumvel::util::unicode::ascii_lower(part.substr(0, part.find("?>")));
  return declaration.find("encoding") != std::string::npos && declaration.find("utf-8") == std::string::npos;
}

// A minimal .docx, written with libzip.
std::string minimal_docx() {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  auto add = [&](const char* name, const std::string& body) {
    zip_source_t* s = zip_source_buffer(archive, body.data(), body.size(), 0);
    zip_file_add(archive, name, s, ZIP_FL_OVERWRITE);
  };
  const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
      "content-types\"><Override PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  add("[Content_Types].xml", types);
  add("word/document.xml", kDocument);
  zip_close(archive);
  std::string out;
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  out.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}
}  // namespace

std::vector<std::string> fuzz::seeds() {
  const std::string docx = minimal_docx();
  std::vector<std::string> out = {std::string(1, '\0') + docx, std::string(1, '\1') + kDocument};
  auto rendered = tpl::render_docx({reinterpret_cast<const std::uint8_t*>(docx.data()), docx.size()}, kValues);
  if (rendered) out.push_back(std::string(1, '\0') + std::string(rendered->begin(), rendered->end()));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    auto rendered = tpl::render_docx({data + 1, size - 1}, kValues);
    if (rendered) {
      fuzz::check(!rendered->empty(), "a rendered document has bytes");
      check_parts(*rendered);
    }
  } else {
    const auto part = fuzz::text(data + 1, size - 1);
    const auto filled = tpl::fill_part(std::string(part), kValues);
    if (tpl::well_formed(part) && no_new_ends(part, filled) && !declares_other_encoding(part))
      fuzz::check(tpl::well_formed(filled), "a well-formed part stays well-formed once filled");
    (void)tpl::visible_text(part);
  }
  return 0;
}
