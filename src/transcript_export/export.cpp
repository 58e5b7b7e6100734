/*
 * Reduces a case, a recording and its transcript to a Header and a list of Lines, and writes them
 * out as plain text. The Word writer renders the same two structures and shares header_lines,
 * stamp and well_formed_utf8, so header wording and time format agree in both forms. Nothing is
 * kept between calls; the header's duration must reach stamp, since it picks the format of each
 * time.
 */
#include "transcript_export/export.hpp"

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace dumvel::transcript_export {

namespace {

constexpr std::uint32_t kHourMs = 3'600'000;

// "mm:ss" under an hour of total duration (minutes not reduced), else "h:mm:ss".
std::string clock(std::uint32_t ms, std::uint32_t duration_ms) {
  // The total picks the form, so one export never mixes two: 5,000 ms is "00:05" in a half-hour
  // recording and "0:00:05" in a two-hour one.
  if (duration_ms < kHourMs) return fmt::format("{:02}:{:02}", ms / 60'000, ms / 1'000 % 60);
  return fmt::format("{}:{:02}:{:02}", ms / kHourMs, ms / 60'000 % 60, ms / 1'000 % 60);
}

// 2024-05-01 as 01.05.2024; anything else unchanged.
std::string shown_date(const std::string& recorded_at) {
  auto first = recorded_at.find('-');
  // Text without a dash returns here too, as npos is not 4.
  if (first != 4) return recorded_at;
  auto second = recorded_at.find('-', first + 1);
  if (second == std::string::npos || recorded_at.find('-', second + 1) != std::string::npos) return recorded_at;
  return fmt::format("{}.{}.{}", recorded_at.substr(second + 1), recorded_at.substr(first + 1, second - first - 1),
                     recorded_at.substr(0, first));
}

std::string speaker_label(const db::models::Transcript& transcript, const std::optional<std::int64_t>& speaker_id) {
  if (!speaker_id) return {};
  for (const auto& speaker : transcript.speakers) {
    if (speaker.id != *speaker_id) continue;
    if (!speaker.name.empty()) return speaker.name;
    return fmt::format("Говорящий {}", speaker.label);
  }
  return {};
}

}  // namespace

// Without the clamp, -1 would wrap to 4,294,967,295 and show as 1193:02:47 in a long recording.
std::uint32_t export_ms(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint32_t>(ms); }

Header make_header(const db::models::Recording& recording, const db::models::Case& the_case) {
  std::string case_line = the_case.number;
  if (!the_case.title.empty()) {
    if (!case_line.empty()) case_line += " — ";
    case_line += the_case.title;
  }
  return {std::move(case_line), recording.name, recording.recorded_at, export_ms(recording.duration_ms)};
}

// Case and date lines are left out when empty, so the result has two to four lines.
std::vector<std::string> header_lines(const Header& header) {
  std::vector<std::string> out;
  if (!header.case_line.empty()) out.push_back(fmt::format("Дело: {}", header.case_line));
  out.push_back(fmt::format("Запись: {}", header.recording_name));
  if (!header.recorded_at.empty()) out.push_back(fmt::format("Дата записи: {}", shown_date(header.recorded_at)));
  out.push_back(fmt::format("Длительность: {}", clock(header.duration_ms, header.duration_ms)));
  return out;
}

std::string stamp(std::uint32_t start_ms, std::uint32_t duration_ms, bool timecodes) {
  // document_xml relies on the empty result to leave out the stamp's run.
  if (!timecodes) return {};
  return fmt::format("[{}] ", clock(start_ms, duration_ms));
}

std::vector<Line> lines(const db::models::Transcript& transcript) {
  std::vector<Line> out;
  out.reserve(transcript.segments.size());
  for (const auto& segment : transcript.segments)
    out.push_back({speaker_label(transcript, segment.speaker_id), segment.text, segment.note,
                   export_ms(segment.start_ms), segment.important});
  return out;
}

std::string well_formed_utf8(std::string_view text) {
  namespace unicode = util::unicode;
  for (std::size_t pos = 0; pos < text.size();) {
    auto at = pos;
    // The decoder also returns kReplacement for a U+FFFD really present in the text, so the source
    // bytes are compared. The first true fault re-encodes the whole text; otherwise it is copied
    // unchanged.
    if (unicode::next(text, pos) == unicode::kReplacement && text.substr(at, pos - at) != "\uFFFD")
      return unicode::encode(unicode::decode(text));
  }
  return std::string(text);
}

std::string to_txt(const Header& header, const std::vector<Line>& lines, bool timecodes) {
  std::string out;
  out.append(kTitle).append("\n\n");
  for (const auto& line : header_lines(header)) out.append(line).append("\n");
  out.append("\n").append(kDisclaimer).append("\n\n");
  for (const auto& line : lines) {
    out += stamp(line.start_ms, header.duration_ms, timecodes);
    if (!line.speaker_label.empty()) out.append(line.speaker_label).append(": ");
    out.append(line.text).append("\n");
    if (!line.note.empty()) out.append("    Отметка: ").append(line.note).append("\n");
  }
  return out;
}

}  // namespace dumvel::transcript_export
