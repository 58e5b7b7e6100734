// Exports of a transcript with one segment every 3.6 s: the PDF of 3 hours beside cairo
// drawing the same words at fixed positions with no layout or shaping, and the .docx of
// 1.5, 3 and 6 hours (the argument, in minutes) beside libzip packing the same
// document.xml alone.
#include <benchmark/benchmark.h>
#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include "transcript_export/docx.hpp"
#include "transcript_export/export.hpp"
#include "transcript_export/fonts.hpp"
#include "transcript_export/freetype.hpp"
#include "util/unicode.hpp"

namespace {

using namespace dumvel::transcript_export;

constexpr int kPdfMinutes = 180;

const char* const kPhrases[] = {
    "Уважаемый суд, истец настаивает на удовлетворении исковых требований в полном объёме.",
    "Прошу приобщить к материалам дела копию договора от пятнадцатого марта и акт сверки.",
    "Свидетель подтвердил, что груз был передан перевозчику без замечаний по количеству.",
    "Возражаю, поскольку срок исковой давности пропущен и уважительных причин не приведено.",
};

struct Sample {
  Header header;
  std::vector<Line> lines;
  explicit Sample(int minutes)
      : header{"А40-12345/2024 — О взыскании задолженности", "Заседание 14 мая", "2024-05-14",
               static_cast<std::uint32_t>(minutes) * 60'000} {
    // A segment lasts 3600 ms, so a minute holds 1000/60 of them. For 180 minutes that is 3000
    // segments, and 3000 * 3600 = 10,800,000 ms equals the header's 180 * 60,000. Speakers repeat
    // every three segments, and the text pairs two neighbouring phrases, so four different texts
    // recur. Segments 0, 40, 80 and so on carry the "проверить" string.
    for (int i = 0; i < minutes * 1000 / 60; ++i)
      lines.push_back({i % 3 ? "Говорящий " + std::to_string(i % 3) : "Судья",
                       std::string(kPhrases[i % 4]) + " " + kPhrases[(i + 1) % 4], i % 40 ? "" : "проверить",
                       static_cast<std::uint32_t>(i) * 3600, i % 17 == 0});
  }
};

const Sample& sample(int minutes = kPdfMinutes) {
  static std::map<int, Sample> samples;
  // A length is built on its first request and reused later. Map nodes do not move when other
  // lengths are added, so references handed out earlier stay valid.
  return samples.try_emplace(minutes, minutes).first->second;
}

void BM_Pdf(benchmark::State& state) {
  for (auto _ : state) {
    auto pdf = to_pdf(sample().header, sample().lines, true);
    if (!pdf) state.SkipWithError(pdf.error().c_str());
    benchmark::DoNotOptimize(pdf);
  }
}
BENCHMARK(BM_Pdf)->Unit(benchmark::kMillisecond);

// Reports success for every chunk, so cairo produces the whole PDF while none of it is stored.
cairo_status_t discard(void*, const unsigned char*, unsigned int) { return CAIRO_STATUS_SUCCESS; }

// The anchor: the same words drawn by cairo's own text call, one per grid cell.
void BM_PdfCairoFixedPositions(benchmark::State& state) {
  // Splitting is done once before the timed loop, which leaves only cairo's work in the
  // measurement.
  std::vector<std::string> words;
  for (const auto& line : sample().lines)
    for (auto w : dumvel::util::unicode::split_white_space(line.text)) words.emplace_back(w);
  FT_Face ft = freetype_memory_face(fonts::pt_serif_regular());
  cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(ft, 0);
  for (auto _ : state) {
    // The size is in points, 595 by 842, which is A4 upright.
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(discard, nullptr, 595, 842);
    cairo_t* cr = cairo_create(surface);
    cairo_set_font_face(cr, face);
    cairo_set_font_size(cr, 11);
    int slot = 0;
    for (const auto& w : words) {
      // Six columns 78 points apart, rows 15.5 points apart. Slot 7 is column 1, row 1, at (148,
      // 87.5); the last slot, 275, is at (460, 769.5), still on the page. A long word may run into
      // the next cell, since nothing is measured.
      cairo_move_to(cr, 70 + (slot % 6) * 78, 72 + (slot / 6) * 15.5);
      cairo_show_text(cr, w.c_str());
      // A page takes 6 * 46 = 276 words. The context keeps its font and size across pages, so they
      // are set once per document.
      if (++slot == 6 * 46) {
        cairo_show_page(cr);
        slot = 0;
      }
    }
    cairo_destroy(cr);
    // Finishing sends the rest of the PDF, embedded font data included, through discard, so that
    // cost falls inside the timed iteration.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
  }
  cairo_font_face_destroy(face);  // the FreeType face stays: cairo may still hold it
  state.counters["words"] = static_cast<double>(words.size());
}
BENCHMARK(BM_PdfCairoFixedPositions)->Unit(benchmark::kMillisecond);

void BM_Docx(benchmark::State& state) {
  // Fetched before the loop, so building the sample is not timed.
  const Sample& s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(to_docx(s.header, s.lines, true));
}
BENCHMARK(BM_Docx)->ArgName("minutes")->Arg(90)->Arg(180)->Arg(360)->Unit(benchmark::kMillisecond);

// The anchor: libzip packing the finished document.xml alone, Deflate at level 6, into memory.
void BM_DocxZipDocumentAlone(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  // Made once outside the loop from the arguments BM_Docx passes to to_docx. It must outlive each
  // zip_close, because the zip source borrows its bytes.
  const std::string xml = docx::document_xml(s.header, s.lines, true);
  for (auto _ : state) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    // The second reference lets the target survive zip_close, after which the finished archive is
    // read from it.
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    zip_source_t* data = zip_source_buffer(archive, xml.data(), xml.size(), 0);
    auto index = zip_file_add(archive, "word/document.xml", data, 0);
    zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 6);  // the export's level
    zip_close(archive);
    zip_source_open(target);
    // The end position gives the archive's size, so the vector is allocated once at full length;
    // the source is then rewound for a single read.
    zip_source_seek(target, 0, SEEK_END);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(zip_source_tell(target)));
    zip_source_seek(target, 0, SEEK_SET);
    zip_source_read(target, out.data(), out.size());
    zip_source_close(target);
    zip_source_free(target);
    benchmark::DoNotOptimize(out);
  }
  // The size before compression, to set the times of the three lengths against the amount of XML
  // packed.
  state.counters["document_bytes"] = static_cast<double>(xml.size());
}
BENCHMARK(BM_DocxZipDocumentAlone)->ArgName("minutes")->Arg(90)->Arg(180)->Arg(360)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
