// The transcript export command: one recording's transcript written as .txt, .docx or .pdf
// to a path the user chose.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "db/database.hpp"
#include "framework/app.hpp"

namespace dumvel::handlers::speech {

// The lower-cased extension of the path's file name; empty when it has none.
std::string export_extension(const std::string& path);

// Refuses a format that is not the path's extension before reading anything; then reads the
// transcript and the recording's case (two reads), builds the file in memory and saves it
// through the gate for user-chosen paths.
std::expected<void, std::string> export_transcript(const framework::App& app, db::Database& db, std::int64_t id,
                                                   const std::string& format, const std::string& path,
                                                   bool timecodes);

}  // namespace dumvel::handlers::speech
