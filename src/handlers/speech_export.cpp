/*
 * Turns one stored transcript into a file at the path the user named. The requested format is
 * checked against the path first; then the transcript is read, and through its recording the case.
 * Header and lines are derived from the two, and one of three builders renders them in memory
 * before save_user_file gets the bytes.
 */
#include "handlers/speech_export.hpp"

#include <filesystem>
#include <span>

#include "handlers/db_text.hpp"
#include "handlers/save_file.hpp"
#include "repository/cases.hpp"
#include "repository/recordings.hpp"
#include "transcript_export/export.hpp"
#include "util/unicode.hpp"

namespace dumvel::handlers::speech {

namespace exp = dumvel::transcript_export;

namespace {

constexpr const char* kWrongFormat = "Сохранить можно только как .docx, .pdf или .txt";

// The span only borrows the text: a temporary string passed in lives until the end of the full
// expression, which covers the save call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string export_extension(const std::string& path) {
  // ".txt" alone is a name without an extension; "a." has an empty one.
  std::string extension = std::filesystem::path(path).extension().string();
  if (extension.starts_with('.')) extension.erase(0, 1);
  // An extension that well_formed_utf8 would alter counts as none, so it can match no format.
  if (exp::well_formed_utf8(extension) != extension) return {};
  return util::unicode::to_lower(extension);
}

std::expected<void, std::string> export_transcript(const framework::App& app, db::Database& db, std::int64_t id,
                                                   const std::string& format, const std::string& path,
                                                   bool timecodes) {
  // Only the path's side is lower-cased: "Act.PDF" with format "pdf" passes, while format "PDF" is
  // refused for whatever path.
  if ((format != "docx" && format != "pdf" && format != "txt") || export_extension(path) != format)
    return std::unexpected(kWrongFormat);
  auto transcript = shown(db.read([&](db::Connection& c) { return repository::recordings::transcript_without_words(c, id); }));
  if (!transcript) return std::unexpected(transcript.error());
  auto the_case = shown(
      db.read([&](db::Connection& c) { return repository::cases::get(c, transcript->recording.case_id); }));
  if (!the_case) return std::unexpected(the_case.error());

  const auto header = exp::make_header(transcript->recording, *the_case);
  const auto lines = exp::lines(*transcript);
  if (format == "txt") return save_user_file(app, path, bytes_of(exp::to_txt(header, lines, timecodes)));
  if (format == "docx") return save_user_file(app, path, exp::to_docx(header, lines, timecodes));
  auto pdf = exp::to_pdf(header, lines, timecodes);
  if (!pdf) return std::unexpected(pdf.error());
  return save_user_file(app, path, *pdf);
}

}  // namespace dumvel::handlers::speech
