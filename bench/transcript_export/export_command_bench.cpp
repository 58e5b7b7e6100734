// The Word export of a 12-hour transcript (one segment every 3.6 s, 12,000 segments) through
// the real program, headless in a child process as the tests drive it: `export_transcript`
// with its two reads, the document, the archive and the file. The floor beside it is the zip
// tool packing the same word/document.xml at its default level (`zip -6`): Deflate of those
// bytes is the one piece of work no export can leave out, and the other four parts are
// fixed and small. Each export is the child's CPU time over all its threads for the one
// request; each is paired with a zip run just before it (its user and system time), and
// "ratio" is the median of the pairs' ratios. Pin the run to one core (taskset) so that both
// meet the same core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../paired.hpp"
#include "db/database.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/cases.hpp"
#include "repository/recordings.hpp"
#include "support/app_session.hpp"

namespace {

using namespace dumvel;
namespace fs = std::filesystem;
namespace recordings = repository::recordings;

constexpr std::uint32_t kHours = 12;
constexpr std::uint32_t kSegmentEveryMs = 3600;

const char* const kPhrases[] = {
    "Уважаемый суд, истец настаивает на удовлетворении исковых требований в полном объёме.",
    "Прошу приобщить к материалам дела копию договора от пятнадцатого марта и акт сверки.",
    "Свидетель подтвердил, что груз был передан перевозчику без замечаний по количеству.",
    "Возражаю, поскольку срок исковой давности пропущен и уважительных причин не приведено.",
    "Ответчик ссылается на отсутствие доказательств и просит отложить судебное заседание.",
    "Представитель третьего лица поддержал доводы отзыва и пояснил порядок расчётов сторон.",
};

// The words of the phrases above, each once.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (std::string_view rest : kPhrases) {
      while (!rest.empty()) {
        const auto blank = rest.find(' ');
        out.emplace_back(rest.substr(0, blank));
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      }
    }
    return out;
  }();
  return words;
}

// 24 words drawn from the vocabulary (a fixed pseudo-random sequence, so that the document
// does not repeat itself, as speech does not), 150 ms each from `start`.
std::vector<db::models::Word> words_at(std::uint32_t i, std::uint32_t start) {
  const auto& pool = vocabulary();
  std::uint64_t state = 0x9E3779B97F4A7C15ull * (i + 1);
  std::vector<db::models::Word> out;
  for (std::uint32_t k = 0; k < 24; ++k) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const auto t = start + k * 150;
    out.push_back({t, t + 150, pool[(state >> 33) % pool.size()], 90});
  }
  return out;
}

// The program's database, written while the program is not running: one case, one recording
// of kHours with three speakers (one named), every 17th segment important, every 40th noted.
std::int64_t seed(const std::string& root) {
  const auto data = fs::path(root) / "data" / "com.morvanek.dumvel";
  fs::create_directories(data);
  auto db = db::Database::open(data, platform::file_store(root + "/credentials"), repository::bookkeeping::hooks());
  if (!db) std::abort();
  std::int64_t id = 0;
  auto done = (*db)->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    db::models::Case the_case;
    the_case.number = "А40-12345/2024";
    the_case.title = "О взыскании задолженности";
    the_case.type = "Арбитражное";
    the_case.created = "2024-05-14";
    auto made = repository::cases::create_full(c, the_case);
    if (!made) return std::unexpected(made.error());
    auto recording =
        recordings::create(c, made->id, "Заседание 14 мая", "/tmp/заседание.m4a", kHours * 3'600'000, "2024-05-14", "");
    if (!recording) return std::unexpected(recording.error());
    id = recording->id;
    std::vector<std::int64_t> people;
    for (int s = 0; s < 3; ++s) {
      auto speaker = recordings::add_speaker(c, id, std::nullopt);
      if (!speaker) return std::unexpected(speaker.error());
      people.push_back(*speaker);
    }
    if (auto named = recordings::rename_speaker(c, people[0], "Судья"); !named) return std::unexpected(named.error());
    std::vector<transcripts::text::Reply> replies;
    const std::uint32_t count = kHours * 3'600'000 / kSegmentEveryMs;
    for (std::uint32_t i = 0; i < count; ++i) replies.push_back({people[i % 3], words_at(i, i * kSegmentEveryMs)});
    if (auto stored = recordings::append(c, id, replies, kHours * 3'600'000); !stored)
      return std::unexpected(stored.error());
    auto segments = recordings::segments(c, id);
    if (!segments) return std::unexpected(segments.error());
    for (std::size_t i = 0; i < segments->size(); ++i) {
      if (i % 17 != 0 && i % 40 != 0) continue;
      auto marked = recordings::mark_segment(c, (*segments)[i].id, i % 17 == 0, i % 40 == 0 ? "проверить" : "");
      if (!marked) return std::unexpected(marked.error());
    }
    return {};
  });
  if (!done) std::abort();
  return id;
}

std::int64_t child_cpu_ns(int pid) {
  std::int64_t total = 0;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::ifstream stat(task.path() / "schedstat");
    std::int64_t run_ns = 0;
    if (stat >> run_ns) total += run_ns;
  }
  return total;
}

// word/document.xml of a written package.
std::string document_of(const fs::path& docx) {
  int error = 0;
  zip_t* archive = zip_open(docx.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return {};
  std::string xml;
  zip_stat_t st;
  if (zip_stat(archive, "word/document.xml", 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(archive, "word/document.xml", 0)) {
      xml.resize(st.size);
      if (zip_fread(f, xml.data(), st.size) != static_cast<zip_int64_t>(st.size)) xml.clear();
      zip_fclose(f);
    }
  }
  zip_discard(archive);
  return xml;
}

// `zip -6 -q -X` of the file, its user and system time in nanoseconds; 0 when it failed.
std::int64_t zip_cpu_ns(const fs::path& dir, const std::string& name) {
  const auto target = dir / "floor.zip";
  fs::remove(target);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execlp("zip", "zip", "-6", "-q", "-X", target.c_str(), name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return 0;
  auto ns = [](const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

using bench::median;

void BM_ExportDocxCommand(benchmark::State& state) {
  if (std::getenv("DUMVEL_BINARY_DIR") == nullptr) setenv("DUMVEL_BINARY_DIR", DUMVEL_BUILD_DIR, 1);
  test_support::TempDir dir;
  const auto id = seed(dir.path());
  const auto out = fs::path(dir.path()) / "out";
  fs::create_directories(out);
  const auto target = out / "export.docx";
  test_support::AppSession app(dir.path());
  auto export_once = [&]() -> std::expected<std::int64_t, std::string> {
    const auto before = child_cpu_ns(app.pid());
    auto answer = app.call("export_transcript", {{"id", id}, {"format", "docx"}, {"path", target.string()}, {"timecodes", true}});
    const auto after = child_cpu_ns(app.pid());
    if (!answer.ok) return std::unexpected(answer.error());
    return after - before;
  };
  // The first export grows the heap to the size of such a document; it is not timed.
  if (auto first = export_once(); !first) return state.SkipWithError(first.error().c_str());
  const std::string xml = document_of(target);
  if (xml.empty()) return state.SkipWithError("the export has no word/document.xml");
  std::ofstream(out / "document.xml", std::ios::binary) << xml;
  std::vector<double> floors, ratios;
  for (auto _ : state) {
    const auto floor = zip_cpu_ns(out, "document.xml");
    if (floor <= 0) return state.SkipWithError("zip failed");
    auto cpu = export_once();
    if (!cpu) return state.SkipWithError(cpu.error().c_str());
    state.SetIterationTime(static_cast<double>(*cpu) / 1e9);
    floors.push_back(static_cast<double>(floor) / 1e6);
    ratios.push_back(static_cast<double>(*cpu) / static_cast<double>(floor));
  }
  // For a look at the document itself (LibreOffice, Word): where to copy the last export.
  if (const char* keep = std::getenv("DUMVEL_BENCH_KEEP_DOCX")) fs::copy_file(target, keep, fs::copy_options::overwrite_existing);
  state.counters["zip6_ms"] = median(floors);
  state.counters["ratio"] = median(ratios);
  state.counters["document_MB"] = static_cast<double>(xml.size()) / (1 << 20);
  state.counters["docx_MB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
  state.counters["zip6_MB"] = static_cast<double>(fs::file_size(out / "floor.zip")) / (1 << 20);
}
BENCHMARK(BM_ExportDocxCommand)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
