// The live channel's work per frame: 100,000 recorded service events read strictly as
// events and translated into their front-end payloads, beside the bare JSON parse of the
// same texts (the library's own parse into its own tree, nothing checked).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/live_event.hpp"

namespace {

namespace live = dumvel::cloud::live;

constexpr int kFrames = 100'000;

// What a busy practice's channel carries: mostly shared-case changes, some vault and key
// events, and events of the maker's other programs.
std::vector<std::string> recorded() {
  std::mt19937 random(33);
  std::vector<std::string> frames;
  frames.reserve(kFrames);
  static const char* const verbs[] = {"record.created", "record.updated", "record.updated", "record.updated",
                                      "record.shared", "record.unshared", "record.deleted"};
  for (int i = 0; i < kFrames; ++i) {
    const std::string id = "case-" + std::to_string(random() % 5000);
    const std::string version = std::to_string(random() % 1000);
    switch (random() % 10) {
      case 0:
        frames.push_back(R"({"kind":"vault.updated","module":"dumvel","subject":{"type":"vault","module":"dumvel"},"hint":{"version":)" +
                         version + "}}");
        break;
      case 1:
        frames.push_back(R"({"kind":"keys.changed","module":"dumvel","subject":{"type":"keys","scope":"org:o-)" +
                         std::to_string(random() % 20) + R"("}})");
        break;
      case 2:
        frames.push_back(R"({"kind":"record.updated","module":"vendrix-notes","subject":{"type":"record","kind":"notes.note","id":")" +
                         id + R"("},"org":"o-1","hint":{"version":)" + version + ",\"by\":\"u-2\"}}");
        break;
      default:
        frames.push_back(std::string(R"({"kind":")") + verbs[random() % 7] +
                         R"(","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":")" + id +
                         R"("},"org":"o-)" + std::to_string(random() % 20) + R"(","hint":{"version":)" + version +
                         R"(,"by":"u-)" + std::to_string(random() % 50) + R"("}})");
    }
  }
  return frames;
}

const std::vector<std::string>& frames() {
  static const std::vector<std::string> all = recorded();
  return all;
}

std::size_t bytes() {
  std::size_t n = 0;
  for (const auto& f : frames()) n += f.size();
  return n;
}

void BM_ReadAndTranslate(benchmark::State& state) {
  const auto& all = frames();  // recorded before the clock runs
  for (auto _ : state) {
    std::size_t payloads = 0, syncs = 0;
    for (const auto& text : all) {
      auto event = live::read_event(text);
      if (!event) continue;
      if (live::keys_changed(*event)) {
        ++syncs;
        continue;
      }
      if (auto payload = live::translate(std::move(*event))) {
        auto json = payload->to_json();
        benchmark::DoNotOptimize(json);
        ++payloads;
      }
    }
    benchmark::DoNotOptimize(payloads + syncs);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(state.iterations() * bytes());
}
BENCHMARK(BM_ReadAndTranslate)->Unit(benchmark::kMillisecond);

// The anchor: nlohmann's parse of every text.
void BM_BareJsonParse(benchmark::State& state) {
  const auto& all = frames();
  for (auto _ : state) {
    for (const auto& text : all) {
      auto value = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(state.iterations() * bytes());
}
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
