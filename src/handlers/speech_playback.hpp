// Playing a recording in the web view: its own file when the web view plays the format,
// otherwise a mono FLAC copy "N.flac" in the playback directory, made once per version of
// the file and reused. The answered file is added to the asset protocol's scope.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "db/database.hpp"
#include "framework/app.hpp"
#include "handlers/speech_paths.hpp"

namespace dumvel::handlers::speech {

// "N.flac" in the playback directory.
std::filesystem::path playback_copy_path(const SpeechPaths& paths, std::int64_t id);

// The path to play, or the storage error's text, kFileGone, or the copy's failure.
std::expected<std::filesystem::path, std::string> playback_path(db::Database& db, const SpeechPaths& paths,
                                                                std::int64_t id);

// Asynchronous: the reading and the copying run on the blocking pool.
std::expected<std::string, std::string> recording_playback(framework::App& app, std::int64_t id);

// Removes every playback copy: ids of a restored database may name other recordings.
void clear_playback(const SpeechPaths& paths);

}  // namespace dumvel::handlers::speech
