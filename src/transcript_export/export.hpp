// Transcript export: one recording's transcript as plain text, a Word document or a PDF.
// The three formats share one header record, one line record per segment and the fixed
// texts below; each writer turns them into the whole file in memory. This is the folder's
// one public header: the other headers here are the writers' own parts.
//
//   auto header = transcript_export::make_header(transcript.recording, the_case);
//   auto bytes = transcript_export::to_txt(header, transcript_export::lines(transcript), timecodes);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/models.hpp"

namespace dumvel::transcript_export {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kTitle = "РАСШИФРОВКА АУДИОЗАПИСИ";
inline constexpr std::string_view kDisclaimer =
    "Расшифровка сделана автоматически программой Dumvel и может содержать ошибки — сверяйте её с аудиозаписью.";

struct Header {
  std::string case_line;  // "number — title", either part only when not empty
  std::string recording_name;
  std::string recorded_at;  // as stored
  std::uint32_t duration_ms = 0;
};

struct Line {
  std::string speaker_label;  // empty without a speaker
  std::string text;
  std::string note;
  std::uint32_t start_ms = 0;
  bool important = false;
};

// Milliseconds as the export holds them: a negative value as 0, else the low 32 bits.
std::uint32_t export_ms(std::int64_t ms);

Header make_header(const db::models::Recording& recording, const db::models::Case& the_case);
// "Дело", "Запись", "Дата записи", "Длительность", each only when it applies.
std::vector<std::string> header_lines(const Header& header);
// "[mm:ss] " or "[h:mm:ss] " by the total duration; empty with `timecodes` off.
std::string stamp(std::uint32_t start_ms, std::uint32_t duration_ms, bool timecodes);
// One line per segment, in the transcript's order, with the speakers' labels resolved.
std::vector<Line> lines(const db::models::Transcript& transcript);

// The text with each ill-formed UTF-8 sequence as U+FFFD. Word refuses such bytes and the
// PDF writer stops at them; the plain-text file keeps the bytes as stored.
std::string well_formed_utf8(std::string_view text);

std::string to_txt(const Header& header, const std::vector<Line>& lines, bool timecodes);
// A five-part WordprocessingML package; it cannot fail.
Bytes to_docx(const Header& header, const std::vector<Line>& lines, bool timecodes);
// An A4 PDF set in PT Serif, or the Russian text of what failed.
std::expected<Bytes, std::string> to_pdf(const Header& header, const std::vector<Line>& lines, bool timecodes);

}  // namespace dumvel::transcript_export
