// The Word template reader and the XML filler. The first byte picks: a whole .docx, or one
// XML part filled in place. Oracle: a failed render gives no bytes.
#include <zip.h>

#include "fuzz.hpp"
#include "templates/templates.hpp"

namespace tpl = dumvel::templates;

namespace {
const tpl::ValueMap kValues = {{"case_number", "2-15/2024"}, {"client", "Сидоров & <сын>"}, {"today", "1 марта 2026 г."}};

const std::string kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
    "<w:p><w:r><w:t>Дело № {{case_</w:t></w:r><w:r><w:t>number}}, {{client}}</w:t></w:r></w:p>"
    "<w:p><w:r><w:t xml:space=\"preserve\">{{today}} {{unknown}}</w:t></w:r></w:p></w:body></w:document>";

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
    if (rendered) fuzz::check(!rendered->empty(), "a rendered document has bytes");
  } else {
    (void)tpl::fill_part(fuzz::text(data + 1, size - 1), kValues);
    (void)tpl::visible_text(fuzz::text(data + 1, size - 1));
  }
  return 0;
}
