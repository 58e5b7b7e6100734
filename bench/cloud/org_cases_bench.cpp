// list_cloud_org_cases over 500 sealed records whose key is held (one GET, the strict
// reading, 500 openings, the team keys' restore and remember) beside 500 direct
// Client::e2e_open calls on the same sealed items.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "handlers/cloud_orgs.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "support/fake_service/fake_orgs.hpp"

namespace {

constexpr int kCases = 500;
const test_support::User kAnna{"u-anna", "anna@example.test", "пароль", "Анна", true, {"dumvel"}};

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("dumvel-orgs-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = dumvel::db::Database::open(dir, platform::memory_store(), dumvel::repository::bookkeeping::hooks()).value();
    fake.add_user(kAnna);
    store->save(vendrix_client::Saved{fake.origin(), kAnna.email, kAnna.display_name, kAnna.id,
                                      fake.issue(kAnna.id).refresh}.to_text());
    service.add_org("t", "Коллегия", "kollegia", kAnna.id);
    for (int i = 0; i < kCases; ++i) {
      dumvel::cloud::orgs::Json form = {{"number", "А40-" + std::to_string(10000 + i) + "/2026"},
                                        {"client", "ООО «Ромашка» " + std::to_string(i)},
                                        {"court", "Арбитражный суд города Москвы"},
                                        {"judge", "Иванова И. И."},
                                        {"category", "Взыскание задолженности"},
                                        {"description", std::string(400, 'x')}};
      if (!dumvel::cloud::orgs::create_org_case(client, "t", form)) std::abort();
    }
    for (const auto& record : service.records()) items.push_back(record.data.at("e2e").get<std::string>());
  }
  ~Setup() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::shared_ptr<dumvel::db::Database> db;
  test_support::FakeService fake;
  test_support::FakeE2e e2e{fake};
  test_support::FakeOrgs service{fake};
  std::shared_ptr<vendrix_client::MemoryStore> store = std::make_shared<vendrix_client::MemoryStore>();
  vendrix_client::Client client{vendrix_client::Program{"dumvel", "Dumvel", "1.4.3"}, store};
  std::vector<std::string> items;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ListCloudOrgCases500(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto listed = dumvel::handlers::cloud_orgs::list_cloud_org_cases(s.client, *s.db, "t");
    if (!listed || listed->size() != kCases || listed->back().team_case.locked) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * kCases);
}
BENCHMARK(BM_ListCloudOrgCases500)->Unit(benchmark::kMillisecond);

// The raw anchor: the same 500 items opened one by one, nothing else.
void BM_E2eOpen500Direct(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    for (const auto& item : s.items) {
      auto plain = s.client.e2e_open("org:t", "dumvel.case", item);
      if (!plain) state.SkipWithError(plain.error().message.c_str());
      benchmark::DoNotOptimize(plain);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCases);
}
BENCHMARK(BM_E2eOpen500Direct)->Unit(benchmark::kMillisecond);

}  // namespace
