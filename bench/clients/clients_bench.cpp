// Client matching: the review queue of N unlinked case clients against N cards (timed at
// 1,000 to 8,000 to show its growth), beside the two reads it starts from; and a
// new case naming a new client among 20,000 cards, beside one naming none.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"
#include "handlers/cases.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/client_review.hpp"
#include "repository/clients.hpp"

namespace {

using namespace dumvel;

// Names the way a practice collects them: surname, given name and patronymic or initials,
// in many spellings of the same few thousand people.
std::string person(std::mt19937& random) {
  static const char* const surnames[] = {"Иванов", "Петров", "Сидоров", "Кузнецов", "Смирнов", "Попов", "Васильев",
                                         "Соколов", "Михайлов", "Новиков", "Фёдоров", "Морозов", "Волков",
                                         "Алексеев", "Лебедев", "Семёнов", "Егоров", "Павлов", "Козлов", "Степанов"};
  static const char* const given[] = {"Иван", "Пётр", "Анна", "Олег", "Мария", "Сергей", "Елена", "Андрей",
                                      "Ольга", "Дмитрий", "Наталья", "Алексей", "Татьяна", "Юрий"};
  static const char* const patronymics[] = {"Иванович", "Петрович", "Сергеевич", "Андреевич", "Олегович",
                                            "Юрьевич", "Дмитриевич", "Алексеевич"};
  std::string name = surnames[random() % 20];
  if (random() % 2) name += "а";
  name += std::string(" ") + given[random() % 14];
  if (random() % 3) name += std::string(" ") + patronymics[random() % 8];
  return name;
}

db::Connection filled(int cards, int cases) {
  auto conn = db::conn_from_bytes(std::nullopt).value();
  std::mt19937 random(38);
  if (!conn.exec("BEGIN")) std::abort();
  for (int i = 0; i < cards; ++i)
    if (!db::execute(conn, "INSERT INTO clients (kind, name, phone) VALUES ('person', ?1, '')", person(random)))
      std::abort();
  for (int i = 0; i < cases; ++i)
    if (!db::execute(conn,
                     "INSERT INTO cases (number, client, client_phone, type, title, created) "
                     "VALUES ('', ?1, '', 'Гражданское', 'Иск', '2025-01-01')",
                     person(random) + (i % 2 ? " " : "")))
      std::abort();
  if (!conn.exec("COMMIT")) std::abort();
  return conn;
}

void BM_ClientReview(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto conn = filled(n, n);
  std::size_t candidates = 0;
  for (auto _ : state) {
    auto items = repository::client_review::list(conn);
    if (!items) {
      state.SkipWithError("list failed");
      break;
    }
    candidates = 0;
    for (const auto& item : *items) candidates += item.candidates.size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["us_per_name"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                                  benchmark::Counter::kInvert);
}

// The raw anchor: the two reads the queue starts from.
void BM_ClientReviewReads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto conn = filled(n, n);
  for (auto _ : state) {
    auto cards = repository::clients::list(conn);
    auto groups = repository::client_review::unmatched(conn);
    benchmark::DoNotOptimize(cards);
    benchmark::DoNotOptimize(groups);
  }
}

struct Practice {
  std::filesystem::path dir;
  std::shared_ptr<db::Database> database;

  explicit Practice(int cards) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dumvel-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    database = db::Database::open(dir, platform::memory_store(), dumvel::repository::bookkeeping::hooks()).value();
    auto seeded = database->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
      std::mt19937 random(17);
      for (int i = 0; i < cards; ++i)
        if (auto r = db::execute(c, "INSERT INTO clients (kind, name, phone) VALUES ('person', ?1, '')",
                                 person(random) + " " + std::to_string(i));
            !r)
          return std::unexpected(r.error());
      return {};
    });
    if (!seeded) std::abort();
    // One case naming a client first, so that both runs of BM_CreateCase start from the same
    // memory (the cards' index built) and differ only in what they do.
    db::models::Case first;
    first.client = "Первый Клиент";
    if (!handlers::cases::create_case(*database, first)) std::abort();
  }
  ~Practice() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One create_case through its handler (the whole write, sealed to disk), naming a client no
// card has (argument 1) or no client at all (argument 0).
void BM_CreateCase(benchmark::State& state) {
  static Practice practice(20000);
  const bool named = state.range(0) != 0;
  int i = 0;
  for (auto _ : state) {
    db::models::Case c;
    c.type = "Гражданское";
    c.title = "Иск";
    c.created = "2025-01-01";
    c.status = "active";
    c.priority = "medium";
    if (named) c.client = "Новый Клиент " + std::to_string(++i);
    auto created = handlers::cases::create_case(*practice.database, c);
    if (!created) {
      state.SkipWithError(created.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(created);
  }
}

BENCHMARK(BM_ClientReview)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientReviewReads)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateCase)->ArgName("new_client")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
