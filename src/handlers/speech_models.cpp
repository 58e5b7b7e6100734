/*
 * Reports the speech model files, the worker and the machine as one JSON object, and passes the
 * download, cancel, delete and load commands on. The model directory comes from SpeechPaths and
 * the running state from Worker, so nothing is kept here between calls. Load levels travel as
 * text, read by load_of and written by load_text.
 */
#include "handlers/speech_models.hpp"

#include <fmt/format.h>

#include "speech/models.hpp"
#include "speech/system.hpp"

namespace dumvel::handlers::speech {

namespace models = dumvel::speech::models;
using dumvel::speech::worker::Load;

const char* load_text(Load load) {
  // Switching on the raw byte gives a text even to a value outside the enumerators.
  switch (static_cast<std::uint8_t>(load)) {
    case 0: return "gentle";
    case 2: return "fast";
    default: return "normal";
  }
}

Load load_of(const std::string& text) {
  if (text == "fast") return Load::Fast;
  if (text == "gentle") return Load::Gentle;
  return Load::Normal;
}

framework::Json status_of(const SpeechPaths& paths, const Worker& worker) {
  const auto& files = models::catalog().files;
  // One look at the pack feeds both ready and missingBytes, so they agree: two absent files of 30
  // and 20 bytes give 50 and ready false.
  const auto absent = models::missing(files, paths.models);
  std::uint64_t missing_bytes = 0, total_bytes = 0;
  for (const auto& f : absent) missing_bytes += f.size;
  framework::Json list = framework::Json::array();
  for (const auto& f : files) {
    total_bytes += f.size;
    list.push_back(framework::Json{{"name", f.name}, {"license", f.license}});
  }
  return framework::Json{{"ready", absent.empty()},
                         {"missingBytes", missing_bytes},
                         {"totalBytes", total_bytes},
                         {"downloading", worker.downloading()},
                         {"busy", worker.busy()},
                         {"models", std::move(list)},
                         {"machine", dumvel::speech::system::to_json(dumvel::speech::system::machine())},
                         {"load", load_text(worker.load())}};
}

framework::Json speech_status(const SpeechPaths& paths, const Worker& worker) { return status_of(paths, worker); }

bool download_speech_models(const SpeechPaths& paths, const Worker& worker) { return worker.download(paths.models); }

void cancel_speech_download(const Worker& worker) { worker.cancel_download(); }

std::expected<void, std::string> delete_speech_models(const SpeechPaths& paths, const Worker& worker) {
  // Transcription uses these files and a download writes them, so either one refuses the removal.
  if (worker.busy() || worker.downloading()) return std::unexpected(std::string(kModelsBusy));
  if (auto removed = models::remove(paths.models); !removed)
    return std::unexpected(fmt::format("не удалось удалить модели: {}", removed.error().message()));
  return {};
}

void set_speech_load(const Worker& worker, const std::string& load) { worker.set_load(load_of(load)); }

}  // namespace dumvel::handlers::speech
