// The cost of one counted write (serialize, seal, write, flush to disk) against the cost of
// sealing and writing the same number of bytes without SQLite; and the cost of opening an
// up-to-date database against reading and decrypting its file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/database.hpp"
#include "repository/bookkeeping.hpp"
#include "util/atomic_file.hpp"

namespace {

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

void BM_CountedWrite(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    auto r = f.database->write([](db::Connection& c) -> std::expected<void, db::DbError> {
      auto done = db::execute(c,
                              "INSERT INTO categories (kind, name) VALUES ('case', 'bench') "
                              "ON CONFLICT (kind, name) DO UPDATE SET name = name");
      if (!done) return std::unexpected(done.error());
      return {};
    });
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  auto size = std::filesystem::file_size(f.database->path());
  state.counters["file_MB"] = static_cast<double>(size) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void BM_SealAndWriteOnly(benchmark::State& state) {
  Fixture f(state.range(0));
  db::Bytes image = f.database->snapshot_raw().value();
  auto target = f.dir / "plain.enc";
  auto temp = f.dir / "plain.enc.tmp";
  for (auto _ : state) {
    auto sealed = f.database->crypto().encrypt(image);
    if (!sealed || !util::write_file_atomic(target, temp, *sealed, 0600)) state.SkipWithError("seal or write failed");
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
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    db::Bytes sealed(std::filesystem::file_size(path));
    in.read(reinterpret_cast<char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    auto plain = f.database->crypto().decrypt(sealed);
    if (!plain) {
      state.SkipWithError("decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(plain->data());
  }
}

BENCHMARK(BM_CountedWrite)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealAndWriteOnly)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenUpToDate)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndDecryptOnly)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
