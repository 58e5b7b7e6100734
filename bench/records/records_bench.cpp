// The case list on a database of 5,000 cases with their lists: one `list_cases` call (the
// handler's read and the reply text) paired with its floor, a raw scan of the same tables
// (every row stepped, every column read as text, nothing built), and beside them the same
// SELECTs per case as the repositories run them, SQLite writing the same rows as JSON itself
// (the other way a user could get this reply) and the read of one case.
//
// Peak memory of a reply build (peak_MB) is counted, not sampled: every operator new and
// delete of this program goes through the counter below, and SQLite's own allocations are
// its high-water mark (sqlite3_memory_highwater); peak_MB is the sum of the two peaks above
// what was live before the build, so it bounds the real peak from above.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <string>
#include <vector>

#include "../paired.hpp"
#include "db/database.hpp"
#include "db/models/models.hpp"
#include "handlers/cases.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/cases.hpp"
#include "repository/file_categories.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncount(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void operator delete(void* p) noexcept { uncount(p); }
void operator delete[](void* p) noexcept { uncount(p); }
void operator delete(void* p, std::size_t) noexcept { uncount(p); }
void operator delete[](void* p, std::size_t) noexcept { uncount(p); }

namespace {

using namespace dumvel;

// Peak memory of one piece of work above what was live when it began, in bytes.
class PeakMemory {
 public:
  PeakMemory() : live_(g_live.load()), sqlite_used_(sqlite3_memory_used()) {
    g_peak.store(live_);
    sqlite3_memory_highwater(1);
  }
  std::int64_t bytes() const { return (g_peak.load() - live_) + (sqlite3_memory_highwater(0) - sqlite_used_); }

 private:
  std::int64_t live_;
  std::int64_t sqlite_used_;
};

constexpr int kCases = 5000;

const char* const kTypes[] = {"Гражданское", "Уголовное", "Административное", "Арбитражное", "Трудовое",
                              "Наследственное"};

std::expected<void, db::DbError> run(db::Connection& c, const std::string& sql) { return c.exec(sql); }

// Every case has 2 documents, 3 reminders, 3 events, 2 hearings and one hidden category;
// every type has two categories of its own.
std::expected<void, db::DbError> fill(db::Connection& c) {
  std::string sql = "BEGIN;";
  for (const char* type : kTypes) {
    sql += std::string("INSERT INTO file_categories (case_type, name) VALUES ('") + type + "', 'Экспертизы'), ('" +
           type + "', 'Сметы');";
  }
  if (auto r = run(c, sql); !r) return r;
  for (int i = 1; i <= kCases; ++i) {
    const std::string n = std::to_string(i);
    const std::string day = "2025-" + std::to_string(1 + i % 12 + 100).substr(1) + "-" +
                            std::to_string(1 + i % 28 + 100).substr(1);
    std::string s =
        "INSERT INTO cases (number, client, client_phone, type, title, status, court, judge, priority, created, fee, "
        "description, opponent) VALUES ('2-" + n + "/2025', 'Клиент " + n + "', '+7 900 " + n + "', '" +
        kTypes[i % 6] + "', 'Дело о взыскании " + n + "', 'active', 'Мещанский районный суд', 'Петрова А.А.', "
        "'medium', '" + day + "', '50 000', 'Описание дела', 'ООО Ответчик');";
    s += "INSERT INTO documents (case_id, name, type, size, uploaded, category, path) VALUES "
         "(last_insert_rowid(), 'Иск.pdf', 'pdf', '120 КБ', '01.03.2025', 'Процессуальные', '/home/u/" + n +
         "/иск.pdf');";
    s += "INSERT INTO documents (case_id, name, type, size, uploaded, category, path) SELECT max(id), 'Фото.jpg', "
         "'jpg', '2 МБ', '02.03.2025', 'Доказательства', NULL FROM cases;";
    for (const char* t : {"09:00", "", "18:30"}) {
      s += std::string("INSERT INTO reminders (case_id, title, date, time, priority) SELECT max(id), 'Позвонить', '") +
           day + "', '" + t + "', 'high' FROM cases;";
    }
    for (const char* t : {"filed", "hearing", "note"}) {
      s += std::string("INSERT INTO events (case_id, type, title, date, time, description) SELECT max(id), '") + t +
           "', 'Событие', '" + day + "', '10:00', 'Текст события' FROM cases;";
    }
    for (const char* d : {"2025-06-01", "2025-07-01"}) {
      s += std::string("INSERT INTO hearings (case_id, date, time, location, note, result) SELECT max(id), '") + d +
           "', '10:00', 'каб. 5', NULL, '' FROM cases;";
    }
    s += "INSERT INTO case_hidden_file_categories (case_id, name) SELECT max(id), 'Переписка' FROM cases;";
    if (auto r = run(c, s); !r) return r;
  }
  return run(c, "COMMIT;");
}

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<db::Database> database;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dumvel-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    database = db::Database::open(dir, platform::memory_store(), dumvel::repository::bookkeeping::hooks()).value();
    if (!database->read(fill)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times `build` (a reply with a size, or the error text that skips the run) and reports
// the reply's size and the peak memory of building it.
template <class Build>
void measure_reply(benchmark::State& state, Build build) {
  std::size_t reply_bytes = 0;
  std::int64_t peak_bytes = 0;
  for (auto _ : state) {
    PeakMemory memory;
    auto text = build();
    if (!text) {
      state.SkipWithError(text.error().c_str());
      break;
    }
    reply_bytes = text->size();
    peak_bytes = memory.bytes();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_MB"] = static_cast<double>(reply_bytes) / (1 << 20);
  state.counters["peak_MB"] = static_cast<double>(peak_bytes) / (1 << 20);
  state.counters["peak_per_reply"] = reply_bytes ? static_cast<double>(peak_bytes) / reply_bytes : 0;
}

// One list_cases call as the front end gets it: the read and the reply text.
void BM_ListCasesCommand(benchmark::State& state) {
  auto& f = fixture();
  measure_reply(state, [&] { return handlers::cases::list_cases(*f.database); });
}

// The way the reply was built before: every case held, copied into a JSON tree, dumped.
void BM_ListCasesTree(benchmark::State& state) {
  auto& f = fixture();
  measure_reply(state, [&]() -> std::expected<std::string, std::string> {
    auto cases = f.database->read([](db::Connection& c) { return repository::cases::list_full(c); });
    if (!cases) return std::unexpected(std::string("list_full failed"));
    nlohmann::ordered_json tree = *cases;
    return tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  });
}

// The read alone: list_full under the lock.
void BM_ListFull(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto cases = f.database->read([](db::Connection& c) { return repository::cases::list_full(c); });
    if (!cases || cases->size() != kCases) {
      state.SkipWithError("list_full failed");
      break;
    }
    benchmark::DoNotOptimize(cases);
  }
}

// Steps through every row of the same statements, reading every column as text and building
// nothing; the per-case statements are prepared once, or again for every case as the
// repositories do.
std::expected<std::size_t, db::DbError> raw_selects(db::Connection& c, bool prepare_per_case) {
  auto top = c.prepare("SELECT " + std::string(repository::cases::kColumns) +
                       " FROM cases ORDER BY created DESC, id DESC");
  if (!top) return std::unexpected(top.error());
  const char* const per_case[] = {
      "SELECT id, name, type, size, uploaded, category, path FROM documents WHERE case_id = ?1 ORDER BY id",
      "SELECT id, title, date, time, done, priority FROM reminders WHERE case_id = ?1 ORDER BY date, time, id",
      "SELECT id, type, title, date, time, description FROM events WHERE case_id = ?1 ORDER BY date DESC, id DESC",
      "SELECT id, date, time, location, note, result FROM hearings WHERE case_id = ?1 ORDER BY date, time",
      "SELECT type FROM cases WHERE id = ?1",
      "SELECT name FROM file_categories WHERE case_type = (SELECT type FROM cases WHERE id = ?1) "
      "ORDER BY name COLLATE NOCASE",
      "SELECT name FROM case_hidden_file_categories WHERE case_id = ?1"};
  std::vector<db::Statement> lists;
  for (const char* sql : per_case) {
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error());
    lists.push_back(std::move(*s));
  }
  std::size_t chars = 0;
  auto drain = [&](db::Statement& s) -> std::expected<void, db::DbError> {
    for (;;) {
      auto row = s.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      for (int col = 0; col < s.column_count(); ++col) chars += s.text(col).size();
    }
  };
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = top->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ids.push_back(top->int64(0));
    for (int col = 0; col < top->column_count(); ++col) chars += top->text(col).size();
  }
  for (auto id : ids) {
    if (prepare_per_case) {
      for (std::size_t i = 0; i < lists.size(); ++i) {
        auto fresh = c.prepare(per_case[i]);
        if (!fresh) return std::unexpected(fresh.error());
        lists[i] = std::move(*fresh);
      }
    }
    for (auto& s : lists) {
      s.reset().bind(1, id);
      if (auto r = drain(s); !r) return std::unexpected(r.error());
    }
  }
  return chars;
}

void BM_RawSelects(benchmark::State& state) {
  auto& f = fixture();
  const bool prepare_per_case = state.range(0) != 0;
  for (auto _ : state) {
    auto chars = f.database->read([&](db::Connection& c) { return raw_selects(c, prepare_per_case); });
    if (!chars) {
      state.SkipWithError(chars.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(chars);
  }
}

// The floor of the read: each table the reply draws from scanned once, every row stepped and
// every column read as text, in table order; no grouping by case, nothing built.
std::expected<std::size_t, db::DbError> raw_scan(db::Connection& c) {
  const std::string tables[] = {
      "SELECT " + std::string(repository::cases::kColumns) + " FROM cases",
      "SELECT id, case_id, name, type, size, uploaded, category, path FROM documents",
      "SELECT id, case_id, title, date, time, done, priority FROM reminders",
      "SELECT id, case_id, type, title, date, time, description FROM events",
      "SELECT id, case_id, date, time, location, note, result FROM hearings",
      "SELECT case_type, name FROM file_categories",
      "SELECT case_id, name FROM case_hidden_file_categories"};
  std::size_t chars = 0;
  for (const auto& sql : tables) {
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      for (int col = 0; col < s->column_count(); ++col) chars += s->text(col).size();
    }
  }
  return chars;
}

std::int64_t thread_cpu_ns() { return bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID); }
using bench::median;

// One list_cases call (this thread's CPU time) paired with the raw scan measured just before
// it (best of three); "ratio" is the median of the pairs' ratios.
void BM_ListCasesBesideRawScan(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> floors, ratios;
  for (auto _ : state) {
    std::int64_t floor = 0;
    for (int round = 0; round < 3; ++round) {
      const auto before = thread_cpu_ns();
      auto chars = f.database->read(raw_scan);
      const auto took = thread_cpu_ns() - before;
      if (!chars) return state.SkipWithError(chars.error().display().c_str());
      if (round == 0 || took < floor) floor = took;
    }
    const auto before = thread_cpu_ns();
    auto reply = handlers::cases::list_cases(*f.database);
    const auto took = thread_cpu_ns() - before;
    if (!reply) return state.SkipWithError(reply.error().c_str());
    state.SetIterationTime(static_cast<double>(took) / 1e9);
    floors.push_back(static_cast<double>(floor) / 1e6);
    ratios.push_back(static_cast<double>(took) / static_cast<double>(floor));
  }
  state.counters["raw_scan_ms"] = median(floors);
  state.counters["ratio"] = median(ratios);
}

void BM_RawScan(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto chars = f.database->read(raw_scan);
    if (!chars) return state.SkipWithError(chars.error().display().c_str());
    benchmark::DoNotOptimize(chars);
  }
}

// SQLite building the same reply itself: every field the command writes, in its order, with
// the lists in their orders, as one JSON text (json_group_array over json_object), with no
// program code between. Fields the command leaves out when they are null are removed again;
// the categories are the common ones, then the type's own, less the case's hidden. The way a
// user could have this reply without the program, not a floor: SQLite 3.40 parses each nested
// JSON text again, and this runs slower than the command; the floor is the raw scan.
std::string sqlite_json() {
  std::string common = "[";
  for (auto name : repository::file_categories::COMMON) common.append(common.size() > 1 ? ",\"" : "\"").append(name) += '"';
  common += ']';
  return R"(
SELECT json_group_array(json(json_remove(json_object(
  'id', c.id, 'number', c.number, 'clientId', c.client_id, 'client', c.client, 'clientPhone', c.client_phone,
  'type', c.type, 'title', c.title, 'status', c.status, 'court', c.court, 'judge', c.judge,
  'lowerCourt', c.lower_court, 'lowerJudge', c.lower_judge, 'lowerNumber', c.lower_number,
  'opponent', c.opponent, 'opponentLawyer', c.opponent_lawyer, 'deadline', c.deadline,
  'deadlineNote', c.deadline_note, 'priority', c.priority, 'created', c.created, 'fee', c.fee,
  'description', c.description,
  'documents', json((SELECT json_group_array(json(json_remove(json_object('id', id, 'name', name, 'type', type,
                     'size', size, 'uploaded', uploaded, 'category', category, 'path', path),
                     iif(path IS NULL, '$.path', '$.-'))))
                     FROM (SELECT * FROM documents WHERE case_id = c.id ORDER BY id))),
  'reminders', json((SELECT json_group_array(json_object('id', id, 'title', title, 'date', date, 'time', time,
                     'done', json(iif(done, 'true', 'false')), 'priority', priority))
                     FROM (SELECT * FROM reminders WHERE case_id = c.id ORDER BY date, time, id))),
  'events', json((SELECT json_group_array(json(json_remove(json_object('id', id, 'type', type, 'title', title,
                  'date', date, 'time', time, 'description', description),
                  iif(time IS NULL, '$.time', '$.-'), iif(description IS NULL, '$.description', '$.-'))))
                  FROM (SELECT * FROM events WHERE case_id = c.id ORDER BY date DESC, id DESC))),
  'hearings', json((SELECT json_group_array(json(json_remove(json_object('id', id, 'date', date, 'time', time,
                    'location', location, 'note', note, 'result', result),
                    iif(time IS NULL, '$.time', '$.-'), iif(note IS NULL, '$.note', '$.-'))))
                    FROM (SELECT * FROM hearings WHERE case_id = c.id ORDER BY date, time, id))),
  'fileCategories', json((SELECT json_group_array(name) FROM (
                    SELECT name, min(k) AS k FROM (
                      SELECT value AS name, key AS k FROM json_each(')" + common + R"(')
                      UNION ALL
                      SELECT name, 100 + row_number() OVER (ORDER BY name COLLATE NOCASE, name)
                      FROM file_categories WHERE case_type = c.type)
                    WHERE name NOT IN (SELECT name FROM case_hidden_file_categories WHERE case_id = c.id)
                    GROUP BY name ORDER BY k)))),
  iif(c.opponent IS NULL, '$.opponent', '$.-'), iif(c.opponent_lawyer IS NULL, '$.opponentLawyer', '$.-'))))
FROM (SELECT * FROM cases ORDER BY created DESC, id DESC) AS c)";
}

std::expected<std::string, std::string> sqlite_reply(Fixture& f, const std::string& sql) {
  auto text = f.database->read(
      [&](db::Connection& c) { return db::query_row(c, sql, [](const db::Statement& s) { return s.text(0); }); });
  if (!text) return std::unexpected(text.error().display());
  return std::move(*text);
}

std::string command_reply(Fixture& f) {
  std::string out;
  if (auto reply = handlers::cases::list_cases(*f.database)) reply->write([&](std::string_view part) { out += part; });
  return out;
}

void BM_SqliteJson(benchmark::State& state) {
  auto& f = fixture();
  const std::string sql = sqlite_json();
  // Comparable only while it answers what the command answers.
  auto floor = sqlite_reply(f, sql);
  if (!floor) return state.SkipWithError(floor.error().c_str());
  if (nlohmann::json::parse(*floor) != nlohmann::json::parse(command_reply(f)))
    return state.SkipWithError("SQLite's JSON differs from the command's reply");
  measure_reply(state, [&] { return sqlite_reply(f, sql); });
}

// Reading back one case with its lists, as get_case does.
void BM_GetCase(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t id = 0;
  for (auto _ : state) {
    id = id % kCases + 1;
    auto c = handlers::cases::get_case(*f.database, id);
    if (!c) {
      state.SkipWithError(c.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(c);
  }
}

BENCHMARK(BM_ListCasesBesideRawScan)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCasesCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCasesTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSelects)->ArgName("prepare_per_case")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCase)->Unit(benchmark::kMicrosecond);

}  // namespace


BENCHMARK_MAIN();
