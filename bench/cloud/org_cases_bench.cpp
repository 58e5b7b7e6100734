// list_cloud_org_cases over 500 sealed records whose key is held (one GET, the strict
// reading, 500 openings, the team keys' restore and remember) beside 500 direct
// Client::e2e_open calls on the same sealed items.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "handlers/cloud_orgs.hpp"
#include "signed_in.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "support/fake_service/fake_orgs.hpp"

namespace {

using cloud_bench::kAnna;

constexpr int kCases = 500;

// The base builds the database, the fake and the client first; e2e and service then attach to that
// fake, and only after that does the body create cases through the client.
struct OrgCases : cloud_bench::SignedIn {
  OrgCases() : SignedIn("orgs") {
    service.add_org("t", "Коллегия", "kollegia", kAnna.id);
    for (int i = 0; i < kCases; ++i) {
      // Starting at 10000 keeps every number five digits long, from А40-10000/2026 to
      // А40-10499/2026, so the forms stay nearly equal in size.
      dumvel::cloud::orgs::Json form = {{"number", "А40-" + std::to_string(10000 + i) + "/2026"},
                                        {"client", "ООО «Ромашка» " + std::to_string(i)},
                                        {"court", "Арбитражный суд города Москвы"},
                                        {"judge", "Иванова И. И."},
                                        {"category", "Взыскание задолженности"},
                                        {"description", std::string(400, 'x')}};
      if (!dumvel::cloud::orgs::create_org_case(client, "t", form)) std::abort();
    }
    // Takes the sealed texts as the fake stored them, so the direct benchmark opens the very
    // records that the listing reads.
    for (const auto& record : service.records()) items.push_back(record.data.at("e2e").get<std::string>());
  }

  test_support::FakeE2e e2e{fake};
  test_support::FakeOrgs service{fake};
  std::vector<std::string> items;
};

OrgCases& org_cases() {
  static OrgCases s;
  return s;
}

void BM_ListCloudOrgCases500(benchmark::State& state) {
  auto& s = org_cases();
  for (auto _ : state) {
    auto listed = dumvel::handlers::cloud_orgs::list_cloud_org_cases(s.client, *s.db, "t");
    // The order matters: the result is checked before it is dereferenced, and the count of 500
    // before back(), which needs a non-empty list. A locked last case would mean that its text was
    // not opened.
    if (!listed || listed->size() != kCases || listed->back().team_case.locked) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * kCases);
}
// Timed by this thread's CPU clock, so waiting for the service's answer counts for little.
BENCHMARK(BM_ListCloudOrgCases500)->Unit(benchmark::kMillisecond);

// The raw anchor: the same 500 items opened one by one, nothing else.
void BM_E2eOpen500Direct(benchmark::State& state) {
  auto& s = org_cases();
  for (auto _ : state) {
    for (const auto& item : s.items) {
      // The scope is built from the id "t" given to add_org.
      auto plain = s.client.e2e_open("org:t", "dumvel.case", item);
      if (!plain) state.SkipWithError(plain.error().message.c_str());
      benchmark::DoNotOptimize(plain);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCases);
}
BENCHMARK(BM_E2eOpen500Direct)->Unit(benchmark::kMillisecond);

}  // namespace
