// Transcripts at scale: the search of a case over 50,000 segments against the raw SELECT of
// the same rows; `realign` of a 300-word segment edited in a few places against folding the
// same words alone; `finish` of a 3,000-segment recording; and get_transcript's read with its
// JSON answer plus the text export of a 3-hour, 3,000-segment transcript (through the save
// gate and the atomic write) against the raw SELECT of those rows and the same file work for
// the same bytes (a temporary sibling written, forced to disk, renamed over the target, the
// directory forced).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/image.hpp"
#include "db/sqlite.hpp"
#include "repository/cases.hpp"
#include "repository/recordings.hpp"
#include "transcript_export/export.hpp"
#include "transcripts/text.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"

namespace {

using namespace dumvel;
namespace rec = repository::recordings;
using transcripts::text::Word;

const char* const kVocabulary[] = {"Уважаемый", "суд,", "истец", "настаивает", "на", "удовлетворении", "исковых",
                                   "требований", "в", "полном", "объёме.", "Ответчик", "возражает,", "ссылаясь",
                                   "срок", "исковой", "давности", "и", "отсутствие", "доказательств."};
constexpr std::size_t kWordsInVocabulary = std::size(kVocabulary);

db::Connection connection() {
  auto conn = db::conn_from_bytes(std::nullopt);
  if (!conn) std::abort();
  return std::move(*conn);
}

template <class T>
T must(std::expected<T, db::DbError> value) {
  if (!value) std::abort();
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

std::int64_t add_case(db::Connection& conn) {
  must(db::execute(conn, "INSERT INTO cases (number, client, type, title, created) VALUES ('', 'Клиент', "
                         "'Гражданское', 'Иск', '2025-01-01')"));
  return conn.last_insert_rowid();
}

// Words of one reply: `n` words from the vocabulary starting at `seed`, 300 ms each.
std::vector<Word> words(std::size_t seed, std::size_t n, std::uint32_t start) {
  std::vector<Word> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({start + static_cast<std::uint32_t>(i) * 300, start + static_cast<std::uint32_t>(i + 1) * 300,
                   kVocabulary[(seed + i * 7) % kWordsInVocabulary], 90});
  }
  return out;
}

// `segments` replies of 12 words over `speakers` speakers, alternating every few replies.
std::int64_t fill_recording(db::Connection& conn, std::int64_t case_id, int segments, int speakers) {
  const std::int64_t id = must(rec::create(conn, case_id, "Заседание", "/r.m4a", 3 * 3600 * 1000, "", "")).id;
  std::vector<std::int64_t> people;
  for (int s = 0; s < speakers; ++s) people.push_back(must(rec::add_speaker(conn, id, rec::Voice{{1, 2, 3}, 4})));
  std::vector<rec::Reply> replies;
  for (int i = 0; i < segments; ++i) {
    const auto start = static_cast<std::uint32_t>(i) * 3700;
    replies.push_back({people[static_cast<std::size_t>(i / 3) % people.size()], words(static_cast<std::size_t>(i), 12, start)});
  }
  must(rec::append(conn, id, replies, 0));
  return id;
}

struct SearchFixture {
  db::Connection conn = connection();
  std::int64_t case_id = add_case(conn);
  SearchFixture() {
    must(conn.exec("BEGIN"));
    for (int r = 0; r < 17; ++r) fill_recording(conn, case_id, 50000 / 17 + 1, 3);
    // A few rare words, so the search reads every row.
    must(conn.exec("UPDATE transcript_segments SET text = text || ' Арбитражный' WHERE id % 5000 = 0"));
    must(conn.exec("COMMIT"));
  }
};

SearchFixture& search_fixture() {
  static SearchFixture f;
  return f;
}

void BM_Search(benchmark::State& state) {
  auto& f = search_fixture();
  for (auto _ : state) {
    auto hits = must(rec::search(f.conn, f.case_id, "арбитраж суд", 200));
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

// The raw anchor: the same SELECT, every row stepped and its columns read.
void BM_SearchRawSelect(benchmark::State& state) {
  auto& f = search_fixture();
  for (auto _ : state) {
    auto stmt = must(f.conn.prepare(
        "SELECT r.id, r.name, s.id, s.start_ms, s.text FROM transcript_segments s "
        "JOIN recordings r ON r.id = s.recording_id WHERE r.case_id = ?1 ORDER BY r.id, s.start_ms"));
    stmt.bind_all(f.case_id);
    std::size_t bytes = 0;
    while (must(stmt.step())) bytes += stmt.text(4).size() + stmt.text(1).size() + static_cast<std::size_t>(stmt.int64(0));
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SearchRawSelect)->Unit(benchmark::kMillisecond);

// A 300-word segment with two words changed, one inserted and one removed.
struct EditFixture {
  std::vector<Word> old_words = words(3, 300, 0);
  std::string edited;
  EditFixture() {
    std::vector<std::string> tokens;
    for (const auto& w : old_words) tokens.push_back(w.text);
    tokens[40] = "Истица";
    tokens[150] = "возражает.";
    tokens.insert(tokens.begin() + 200, "дополнительно");
    tokens.erase(tokens.begin() + 260);
    for (const auto& t : tokens) edited += (edited.empty() ? "" : " ") + t;
  }
};

void BM_Realign(benchmark::State& state) {
  static EditFixture f;
  for (auto _ : state) {
    auto out = transcripts::text::realign(f.old_words, 0, 90000, f.edited);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Realign)->Unit(benchmark::kMicrosecond);

// The anchor: folding the same old and new words, no table.
void BM_RealignFoldOnly(benchmark::State& state) {
  static EditFixture f;
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& w : f.old_words) n += transcripts::text::fold(w.text).size();
    for (const auto piece : util::unicode::split_white_space(f.edited)) n += transcripts::text::fold(piece).size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RealignFoldOnly)->Unit(benchmark::kMicrosecond);

void BM_Finish3000(benchmark::State& state) {
  auto conn = connection();
  const std::int64_t case_id = add_case(conn);
  must(conn.exec("BEGIN"));
  const std::int64_t id = fill_recording(conn, case_id, 3000, 4);
  must(conn.exec("COMMIT"));
  for (auto _ : state) {
    state.PauseTiming();
    must(conn.exec("SAVEPOINT bench"));
    state.ResumeTiming();
    must(rec::finish(conn, id, {}, "2025-01-01T12:00:00"));
    state.PauseTiming();
    must(conn.exec("ROLLBACK TO bench; RELEASE bench"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Finish3000)->Unit(benchmark::kMillisecond);

struct ExportFixture {
  db::Connection conn = connection();
  std::int64_t case_id = add_case(conn);
  std::int64_t id = 0;
  std::filesystem::path dir;
  ExportFixture() {
    must(conn.exec("BEGIN"));
    id = fill_recording(conn, case_id, 3000, 4);
    must(conn.exec("COMMIT"));
    std::string pattern = (std::filesystem::temp_directory_path() / "dumvel-export-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
  }
  ~ExportFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_GetTranscriptAndTextExport(benchmark::State& state) {
  ExportFixture f;
  const std::filesystem::path target = f.dir / "Заседание.txt";
  const std::vector<std::filesystem::path> own_dirs = {f.dir / "own"};
  for (auto _ : state) {
    // The command's answer: the read and its JSON text.
    const auto transcript = must(rec::transcript(f.conn, f.id));
    benchmark::DoNotOptimize(nlohmann::ordered_json(transcript).dump());
    // The export: its two reads, the text, the gated atomic write.
    const auto again = must(rec::transcript(f.conn, f.id));
    const auto the_case = must(repository::cases::get(f.conn, again.recording.case_id));
    const auto header = transcript_export::make_header(again.recording, the_case);
    const auto text = transcript_export::to_txt(header, transcript_export::lines(again), true);
    if (!util::save_user_file(target, text, own_dirs)) std::abort();
  }
}
BENCHMARK(BM_GetTranscriptAndTextExport)->Unit(benchmark::kMillisecond);

// The export's file work in bare system calls: what any durable replace of a file costs.
bool durable_replace(const std::filesystem::path& target, std::string_view bytes) {
  std::string temp = target.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    done += ok ? static_cast<std::size_t>(n) : 0;
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok && std::rename(temp.c_str(), target.c_str()) == 0;
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return ok;
}

void BM_TranscriptRawSelectAndDurableWrite(benchmark::State& state) {
  ExportFixture f;
  const auto text = transcript_export::to_txt(
      transcript_export::make_header(must(rec::get(f.conn, f.id)), must(repository::cases::get(f.conn, f.case_id))),
      transcript_export::lines(must(rec::transcript(f.conn, f.id))), true);
  const std::filesystem::path target = f.dir / "plain.txt";
  for (auto _ : state) {
    auto stmt = must(f.conn.prepare(
        "SELECT id, speaker_id, start_ms, end_ms, text, words, edited, important, note FROM transcript_segments "
        "WHERE recording_id = ?1 ORDER BY start_ms, id"));
    stmt.bind_all(f.id);
    std::size_t bytes = 0;
    while (must(stmt.step()))
      bytes += stmt.text(4).size() + stmt.text(5).size() + stmt.text(8).size() +
               static_cast<std::size_t>(stmt.int64(0) + stmt.int64(2) + stmt.int64(3) + stmt.int64(6) + stmt.int64(7));
    benchmark::DoNotOptimize(bytes);
    if (!durable_replace(target, text)) std::abort();
  }
}
BENCHMARK(BM_TranscriptRawSelectAndDurableWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
