// A large Word template (about 20 MB of document.xml at 10k paragraphs, some placeholders
// split over runs, some text boxes) filled whole, beside a bare libzip unpack and repack of
// the same archive: the difference is the cost of the two passes. Two sizes show that the
// passes grow with the text, not with its square.
#include <benchmark/benchmark.h>

#include <zip.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "templates/templates.hpp"

namespace {

using namespace dumvel;
using Bytes = std::vector<std::uint8_t>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// About 1.5 KB of ordinary formatted text, as one run each.
std::string filler_runs(int n) {
  // The argument only picks the last digit of w:rsidR, so paragraph 7 and paragraph 17 get
  // identical runs. The text carries no placeholder, which makes it pure bulk to be passed
  // through.
  std::string runs;
  for (int i = 0; i < 6; ++i)
    runs += "<w:r w:rsidR=\"00A1" + std::to_string(n % 10) + "\"><w:rPr><w:rFonts w:ascii=\"Times New Roman\"/>"
            "<w:sz w:val=\"24\"/></w:rPr><w:t xml:space=\"preserve\">Истец обратился в суд с иском о взыскании "
            "задолженности по договору. </w:t></w:r>";
  return runs;
}

// Inner markup goes in twice, once under mc:Choice and once under mc:Fallback, as Word stores a
// text box. A placeholder inside therefore occurs twice in the XML, and both copies have to be
// filled.
std::string text_box(const std::string& inner) {
  return "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx><w:txbxContent>" + inner +
         "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox><w:txbxContent>" + inner +
         "</w:txbxContent></v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
}

std::string document_xml(int paragraphs) {
  // The placeholder's opening half ends the bold run and its closing half starts a plain one. Tags
  // stand between the halves, so a search of the raw XML for the whole name finds nothing.
  const std::string split = "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Клиент: {{КЛИ</w:t></w:r><w:r><w:t>ЕНТ}}</w:t></w:r></w:p>";
  std::string body;
  for (int i = 0; i < paragraphs; ++i) {
    body += "<w:p><w:pPr><w:jc w:val=\"both\"/></w:pPr>";
    // The box holds a whole w:p inside the outer paragraph that is still open, so paragraphs nest
    // here. With 10000 paragraphs the three conditions give 200 boxes, 500 split numbers and 1429
    // whole placeholders; paragraph 0 meets all of them.
    if (i % 50 == 0) body += text_box(split);
    body += filler_runs(i);
    if (i % 20 == 0) body += "<w:r><w:t>{{НОМЕР_</w:t></w:r><w:r><w:t>ДЕЛА}}</w:t></w:r>";
    if (i % 7 == 0) body += "<w:r><w:t>{{СУД}}</w:t></w:r>";
    body += "</w:p>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
         "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         body + "</w:body></w:document>";
}

// Closes an archive that was only read: zip_discard drops it without writing anything back and
// releases the source it was opened from.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

Bytes source_bytes(zip_source_t* source) {
  Bytes out;
  zip_source_open(source);
  std::uint8_t buffer[65536];
  for (zip_int64_t got; (got = zip_source_read(source, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + got);
  zip_source_close(source);
  return out;
}

Bytes pack(const Entries& entries) {
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, nullptr);
  // zip_close gives up the archive's reference to the source. This extra one keeps the buffer
  // alive so that the packed bytes can be read afterwards, and zip_source_free below balances it.
  zip_source_keep(target);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, nullptr);
  if (!archive) throw std::runtime_error("zip open");
  for (const auto& [name, bytes] : entries) {
    // The final 0 leaves ownership of the bytes with the caller, and libzip reads them only in
    // zip_close. The entries must stay alive and unchanged until then.
    auto index = zip_file_add(archive, name.c_str(), zip_source_buffer(archive, bytes.data(), bytes.size(), 0),
                              ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 6);
  }
  // Compression and writing happen here, so the target holds no finished archive before this call.
  if (zip_close(archive) < 0) throw std::runtime_error("zip close");
  Bytes out = source_bytes(target);
  zip_source_free(target);
  return out;
}

Entries unpack(const Bytes& docx) {
  // The archive reads straight from docx without owning it, so docx must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(docx.data(), docx.size(), 0, nullptr);
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(source, ZIP_RDONLY, nullptr));
  if (!archive) throw std::runtime_error("zip read");
  Entries out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
    zip_file_t* f = zip_fopen_index(archive.get(), i, 0);
    std::string bytes;
    char buffer[65536];
    for (zip_int64_t got; (got = zip_fread(f, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
    zip_fclose(f);
    // The name belongs to the archive, so it is copied into the entry before the archive is
    // discarded. Entries keep their archive order, which pack then repeats.
    out.emplace_back(zip_get_name(archive.get(), i, 0), std::move(bytes));
  }
  return out;
}

Bytes large_template(int paragraphs) {
  return pack({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document_xml(paragraphs)}});
}

void BM_RenderDocx(benchmark::State& state) {
  const Bytes docx = large_template(static_cast<int>(state.range(0)));
  db::models::Case c;
  // An ampersand cannot stand bare in XML text, so this value has to be escaped on its way into
  // the document.
  c.client = "Иванов & сын";
  c.number = "2-15/2024";
  c.court = "Кировский районный суд";
  const auto values = templates::values_for_case(c, "2024-05-01");
  for (auto _ : state) {
    auto out = templates::render_docx(docx, values);
    if (!out) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(out);
  }
  // A nominal size: the uncompressed one-paragraph document times the paragraph count, not the
  // archive's length. The repack benchmark uses the same formula, so their rates can be compared.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document_xml(1).size() * state.range(0)));
}

// The raw anchor: the same archive unpacked and packed again, nothing filled.
void BM_ZipRepackOnly(benchmark::State& state) {
  const Bytes docx = large_template(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The temporary entries live until the end of this full expression, which covers pack's
    // zip_close.
    auto out = pack(unpack(docx));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document_xml(1).size() * state.range(0)));
}

BENCHMARK(BM_RenderDocx)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipRepackOnly)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
