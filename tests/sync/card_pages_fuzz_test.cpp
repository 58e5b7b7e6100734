#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sync/gas_pravosudie.hpp"
#include "sync/kad_arbitr.hpp"
#include "sync/mos_gorsud.hpp"
#include "sync/page_fixture.hpp"

namespace dumvel::sync {
namespace {

void parse_with_all(const std::string& html) {
  (void)card::snapshot_json(gas_pravosudie::parse_card(html));
  (void)card::snapshot_json(mos_gorsud::parse_card(html));
  (void)card::snapshot_json(kad_arbitr::parse_card(html));
}

// Truncated and damaged copies of every fixture page go through every parser;
// run under AddressSanitizer this checks the HTML layer as much as the parsers.
TEST(CardPagesFuzz, TruncatedAndDamagedPagesParse) {
  std::mt19937 rng(20240312);
  for (const char* name : {"federal_classic.html", "federal_compact.html", "mos_gorsud_card.html",
                           "kad_arbitr_card.html"}) {
    const std::string page = test::read_fixture(name);
    for (size_t cut = 0; cut < page.size(); cut += 97) parse_with_all(page.substr(0, cut));
    for (int round = 0; round < 40; ++round) {
      std::string damaged = page;
      std::uniform_int_distribution<size_t> pos(0, damaged.size() - 1);
      std::uniform_int_distribution<int> byte(0, 255);
      for (int i = 0; i < 12; ++i) damaged[pos(rng)] = static_cast<char>(byte(rng));
      for (int i = 0; i < 4; ++i) damaged.erase(pos(rng) % damaged.size(), 1 + pos(rng) % 40);
      parse_with_all(damaged);
    }
  }
}

}  // namespace
}  // namespace dumvel::sync
