// The speech model and load commands: the state of the models, the machine and the worker;
// starting, stopping and deleting the model download; how hard transcription may work.
#pragma once

#include <expected>
#include <string>

#include "framework/json.hpp"
#include "handlers/speech_paths.hpp"
#include "speech/worker.hpp"

namespace dumvel::handlers::speech {

using dumvel::speech::worker::Worker;

inline constexpr const char* kModelsBusy = "Сейчас идёт расшифровка или загрузка — удалить модели можно после неё";

// "gentle", "normal" or "fast"; any byte but 0 and 2 reads as normal.
const char* load_text(dumvel::speech::worker::Load load);
// "fast" and "gentle" exactly; any other text is normal.
dumvel::speech::worker::Load load_of(const std::string& text);

// The SpeechStatus record: {ready, missingBytes, totalBytes, downloading, busy, models,
// machine, load}, with a fresh look at the pack and the machine.
framework::Json status_of(const SpeechPaths& paths, const Worker& worker);

framework::Json speech_status(const SpeechPaths& paths, const Worker& worker);
bool download_speech_models(const SpeechPaths& paths, const Worker& worker);
void cancel_speech_download(const Worker& worker);
std::expected<void, std::string> delete_speech_models(const SpeechPaths& paths, const Worker& worker);
void set_speech_load(const Worker& worker, const std::string& load);

}  // namespace dumvel::handlers::speech
