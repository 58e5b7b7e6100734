// The cost of one counted write (serialize, seal, write, flush to disk) against the cost of
// sealing and writing the same number of bytes without SQLite; and the cost of opening an
// up-to-date database against reading and decrypting its file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "repository/bookkeeping.hpp"
#include "db/clock.hpp"
#include "support/sealed_floor.hpp"

namespace {

using db_bench::median;
using db_bench::ms_since;

using namespace dumvel;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<platform::CredentialStore> store = platform::memory_store();
  std::shared_ptr<db::Database> database;

  explicit Fixture(std::int64_t megabytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dumvel-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    database = db::Database::open(dir, store, dumvel::repository::bookkeeping::hooks()).value();
    // Templates are stored whole as BLOBs: the usual way a database grows.
    db::Bytes content(static_cast<std::size_t>(megabytes) << 20, 0x42);
    auto filled = database->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
      auto done = db::execute(c,
                              "INSERT INTO templates (name, file_name, content, created_at) VALUES ('t', 't.docx', ?1, "
                              "'2024-01-01')",
                              content);
      if (!done) return std::unexpected(done.error());
      return {};
    });
    if (!filled) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One small counted write: a row changed, the whole database sealed.
std::expected<void, db::DbError> small_write(db::Database& database) {
  return database.write([](db::Connection& c) -> std::expected<void, db::DbError> {
    auto done = db::execute(c,
                            "INSERT INTO categories (kind, name) VALUES ('case', 'bench') "
                            "ON CONFLICT (kind, name) DO UPDATE SET name = name");
    if (!done) return std::unexpected(done.error());
    return {};
  });
}

void BM_CountedWrite(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    if (auto r = small_write(*f.database); !r) state.SkipWithError(r.error().display().c_str());
  }
  auto size = std::filesystem::file_size(f.database->path());
  state.counters["file_MB"] = static_cast<double>(size) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

// The floor of a write: seal the same image in pieces, write, fsync, rename, fsync the folder.
void BM_SealAndWriteOnly(benchmark::State& state) {
  Fixture f(state.range(0));
  db::Bytes image = f.database->snapshot_raw().value();
  const auto key = bench_floor::database_key(f.store).value();
  auto target = f.dir / "plain.enc";
  for (auto _ : state) {
    if (!bench_floor::seal_and_replace(key, image, target)) state.SkipWithError("seal or write failed");
  }
  state.counters["file_MB"] = static_cast<double>(image.size() + 28) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(image.size()));
}

// Start-up on a database that needs nothing: lock, key, one read, decrypt, load, checks.
void BM_OpenUpToDate(benchmark::State& state) {
  Fixture f(state.range(0));
  f.database.reset();
  for (auto _ : state) {
    auto opened = db::Database::open(f.dir, f.store, dumvel::repository::bookkeeping::hooks());
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(opened->get());
  }
}

// The floor of a start-up: reading the sealed file and decrypting it.
void BM_ReadAndDecryptOnly(benchmark::State& state) {
  Fixture f(state.range(0));
  auto path = f.database->path();
  const auto key = bench_floor::database_key(f.store).value();
  for (auto _ : state) {
    auto plain = bench_floor::read_and_open(key, path);
    if (!plain) {
      state.SkipWithError("decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(plain.get());
  }
}

// The write and its floor in turns on one database, so that both meet the machine in the same
// state: "ratio" is the median of the writes' ratios to the floor measured just before each.
void BM_WriteBesideFloor(benchmark::State& state) {
  Fixture f(state.range(0));
  const db::Bytes image = f.database->snapshot_raw().value();
  const auto key = bench_floor::database_key(f.store).value();
  const auto target = f.dir / "floor.enc";
  std::vector<double> writes, floors, ratios;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!bench_floor::seal_and_replace(key, image, target)) return state.SkipWithError("floor failed");
    const double floor = ms_since(start);
    start = std::chrono::steady_clock::now();
    if (auto r = small_write(*f.database); !r) return state.SkipWithError(r.error().display().c_str());
    const double write = ms_since(start);
    state.SetIterationTime(write / 1e3);
    writes.push_back(write);
    floors.push_back(floor);
    ratios.push_back(write / floor);
  }
  state.counters["write_ms"] = median(writes);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(ratios);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(f.database->path())) / (1 << 20);
}

// A 20,000-row import into a case of a 4 MB database, then deleted: the file's size before,
// with and after the rows, and the median small write before the import and after the
// deletion (freed pages that stay in the file are sealed and written with every write).
void BM_WriteAfterDeletedImport(benchmark::State& state) {
  Fixture f(4);
  auto median_write = [&] {
    std::vector<double> took;
    for (int i = 0; i < 15; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!small_write(*f.database)) return -1.0;
      took.push_back(ms_since(start));
    }
    return median(took);
  };
  auto file_mb = [&] { return static_cast<double>(std::filesystem::file_size(f.database->path())) / (1 << 20); };
  const auto case_id = f.database->write([](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
    auto done = db::execute(c, "INSERT INTO cases (number, client, type, title, created) VALUES ('2-1/2024', 'Иванов', "
                               "'Гражданское', 'Иск', '2024-01-01')");
    if (!done) return std::unexpected(done.error());
    return c.last_insert_rowid();
  });
  if (!case_id) return state.SkipWithError(case_id.error().display().c_str());
  const double before_mb = file_mb();
  const double write_before = median_write();
  double imported_mb = 0, deleted_mb = 0, write_after = 0;
  for (auto _ : state) {
    auto imported = f.database->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
      for (int i = 0; i < 20000; ++i) {
        auto added = db::execute(c,
                                 "INSERT INTO events (case_id, type, title, date, description) VALUES (?1, 'note', "
                                 "'Событие из выгрузки', '2024-01-01', hex(randomblob(200)))",
                                 *case_id);
        if (!added) return std::unexpected(added.error());
      }
      return {};
    });
    if (!imported) return state.SkipWithError(imported.error().display().c_str());
    imported_mb = file_mb();
    auto deleted = f.database->write([&](db::Connection& c) {
      return db::execute(c, "DELETE FROM events WHERE case_id = ?1", *case_id);
    });
    if (!deleted) return state.SkipWithError(deleted.error().display().c_str());
    deleted_mb = file_mb();
    write_after = median_write();
  }
  state.counters["before_MB"] = before_mb;
  state.counters["imported_MB"] = imported_mb;
  state.counters["deleted_MB"] = deleted_mb;
  state.counters["write_before_ms"] = write_before;
  state.counters["write_after_ms"] = write_after;
}

BENCHMARK(BM_WriteAfterDeletedImport)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountedWrite)->Arg(1)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealAndWriteOnly)->Arg(1)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBesideFloor)->Arg(200)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenUpToDate)->Arg(1)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndDecryptOnly)->Arg(1)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
