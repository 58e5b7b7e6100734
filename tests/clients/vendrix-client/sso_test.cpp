// Desktop single sign-on: two programs on one shared store against the fake.
#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace vendrix_client::testing {
namespace {

using store::SharedOffer;

std::string offers_text(const std::vector<SharedOffer>& offers) {
  json::Value list = json::Value::array();
  for (const auto& o : offers) list.push_back(o.to_json());
  return list.dump();
}

class SsoTest : public ClientTest {
 protected:
  Client program_client(Program p, std::shared_ptr<SecretStore> session) {
    return Client(std::move(p), std::move(session), shared);
  }
  std::string shared_text() { return shared->load().value().value_or("<none>"); }

  std::shared_ptr<MemoryStore> shared = std::make_shared<MemoryStore>();
  Client dumvel = program_client(program(), store);
  Client notes = program_client({"notes", "VENDRIX Заметки", "2.0"}, std::make_shared<MemoryStore>());
};

TEST_F(SsoTest, OneProgramOffersTheOtherRedeems) {
  ASSERT_TRUE(notes.sign_in(fake.origin(), kAnna.email, kAnna.password));
  auto offers = store::read_offers(*shared);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(shared_text(), offers_text({{fake.origin(), kAnna.email, "Анна", "notes", "VENDRIX Заметки", offers[0].code}}));
  EXPECT_TRUE(fake.log("/v1/me/device-handoff").at(0).headers["authorization"].starts_with("Bearer "));

  Status s = dumvel.status();
  ASSERT_EQ(s.offers.size(), 1u);
  EXPECT_EQ(s.offers[0], (model::Offer{fake.origin(), kAnna.email, "Анна", "VENDRIX Заметки"}));
  EXPECT_TRUE(notes.status().offers.empty());  // signed in, and never its own

  fake.clear_log();
  auto p = dumvel.continue_as(fake.origin(), kAnna.email);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->id, "u-anna");
  auto redeem = fake.log("/v1/auth/device-handoff");
  ASSERT_EQ(redeem.size(), 1u);
  EXPECT_EQ(redeem[0].body, R"({"code":")" + offers[0].code + R"(","device_label":"Dumvel","module":"dumvel"})");
  EXPECT_TRUE(dumvel.status().signed_in);
  // Its own offer replaces the used one (same account).
  auto now = store::read_offers(*shared);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].module, "dumvel");
  EXPECT_NE(now[0].code, offers[0].code);

  // A used code: 401 names the offering program, the offer goes, then "no offer".
  store::put_offer(*shared, offers[0]);
  dumvel.sign_out();
  EXPECT_EQ(shared_text(), offers_text({offers[0]}));  // sign-out dropped only its own
  auto refused = dumvel.continue_as(fake.origin(), kAnna.email);
  EXPECT_EQ(refused.error(),
            Error("Вход в VENDRIX Заметки на этом компьютере уже закончился — войдите паролем", "unauthenticated", 401));
  EXPECT_EQ(shared_text(), "<none>");  // the last removal saves nothing
  EXPECT_EQ(dumvel.continue_as(fake.origin(), kAnna.email).error(),
            Error::invalid("Этот аккаунт больше не открыт в другой программе — войдите паролем"));
}

TEST_F(SsoTest, OfflineAttemptKeepsTheCode) {
  FakeService gone;
  const std::string dead = gone.origin();
  SharedOffer offer{"http://127.0.0.1:1", "x@example.test", "", "notes", "Заметки", "c-1"};
  SharedOffer plain{"http://10.0.0.1", "y@example.test", "", "notes2", "Другая", "c-2"};
  store::write_offers(*shared, {offer, plain});
  EXPECT_EQ(dumvel.continue_as(offer.server, offer.email).error().code, "offline");
  EXPECT_EQ(dumvel.continue_as(plain.server, plain.email).error().code, "invalid");
  EXPECT_EQ(store::read_offers(*shared).size(), 2u);
  // Exact match only: no trimming, letter case counts.
  EXPECT_EQ(dumvel.continue_as(offer.server, "X@example.test").error().code, "invalid");
  EXPECT_EQ(dumvel.continue_as(offer.server + "/", offer.email).error().code, "invalid");
  // A server error answer uses up the code.
  fake.script("POST", "/v1/auth/device-handoff", Script::reply(500, "{}"));
  store::put_offer(*shared, {fake.origin(), "z@example.test", "", "notes3", "Третья", "c-3"});
  EXPECT_EQ(dumvel.continue_as(fake.origin(), "z@example.test").error().status, 500);
  EXPECT_EQ(store::read_offers(*shared).size(), 2u);
}

TEST_F(SsoTest, StoreRules) {
  auto o = [](std::string module, std::string email, std::string server = "https://s") {
    return SharedOffer{server, email, "", module, module + "-label", module + email};
  };
  put_offer(*shared, o("a", "1@x"));
  EXPECT_EQ(shared_text(), offers_text({o("a", "1@x")}));
  put_offer(*shared, o("b", "2@x"));
  put_offer(*shared, o("c", "3@x"));
  put_offer(*shared, o("d", "4@x"));
  put_offer(*shared, o("e", "5@x"));  // a fifth: the oldest goes
  EXPECT_EQ(shared_text(), offers_text({o("e", "5@x"), o("d", "4@x"), o("c", "3@x"), o("b", "2@x")}));
  put_offer(*shared, o("e", "3@x"));  // same program, and the same account as "c"
  EXPECT_EQ(shared_text(), offers_text({o("e", "3@x"), o("d", "4@x"), o("b", "2@x")}));
  put_offer(*shared, o("f", "4@X"));            // letter case: another account
  put_offer(*shared, o("g", "4@x", "https://s/"));  // a trailing slash: another server
  EXPECT_EQ(store::read_offers(*shared).size(), 4u);

  // Removals write only when they remove something.
  ASSERT_TRUE(shared->save(offers_text({o("a", "1@x")})));
  const std::string before = shared_text();
  store::drop_offers(*shared, [](const SharedOffer&) { return true; });
  EXPECT_EQ(shared_text(), before);

  // Unreadable text: nothing listed or redeemed, left alone by removals, replaced by the next offer.
  const std::string broken = R"([{"server":"https://s","email":"e","name":"","module":"m","label":"l"}])";
  ASSERT_TRUE(shared->save(broken));
  EXPECT_TRUE(dumvel.offers().empty());
  EXPECT_EQ(dumvel.continue_as("https://s", "e").error().code, "invalid");
  dumvel.drop_own_offer();
  EXPECT_EQ(shared_text(), broken);
  put_offer(*shared, o("a", "1@x"));
  EXPECT_EQ(shared_text(), offers_text({o("a", "1@x")}));
  // The positional form reads too.
  ASSERT_TRUE(shared->save(R"([["https://s","e","n","m","l","c"]])"));
  EXPECT_EQ(store::read_offers(*shared).at(0), (SharedOffer{"https://s", "e", "n", "m", "l", "c"}));
}

TEST_F(SsoTest, TheOfferMarkAndSilentFailures) {
  // A restored session offers after its first successful authorised call, once.
  auto issued = fake.issue("u-anna");
  ASSERT_TRUE(store->save(Saved{fake.origin(), kAnna.email, "Анна", "u-anna", issued.refresh}.to_text()));
  Client restored = program_client(program(), store);
  ASSERT_TRUE(restored.profile());
  ASSERT_TRUE(restored.profile());
  EXPECT_EQ(fake.hits("/v1/me/device-handoff"), 1);
  EXPECT_EQ(store::read_offers(*shared).size(), 1u);

  // A failed first call uses up the mark.
  fake.clear_log();
  auto issued2 = fake.issue("u-boris");
  auto second_store = std::make_shared<MemoryStore>(Saved{fake.origin(), kBoris.email, "", "", issued2.refresh}.to_text());
  Client other = program_client({"notes", "Заметки", "1"}, second_store);
  fake.script("GET", "/v1/me", Script::reply(500, "{}"));
  EXPECT_FALSE(other.profile());
  ASSERT_TRUE(other.profile());
  EXPECT_EQ(fake.hits("/v1/me/device-handoff"), 0);

  // The offer's failures never change the triggering call, and store nothing.
  const std::string before = shared_text();
  for (auto s : {Script::reply(500, "{}"), Script::reply(200, ""), Script::reply(200, R"({"code":1})")}) {
    fake.script("POST", "/v1/me/device-handoff", s);
    auto p = notes.sign_in(fake.origin(), kBoris.email, kBoris.password);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(shared_text(), before);
  }
  // An authorised call to the hand-off path itself makes no offer.
  fake.clear_log();
  Client third = program_client({"third", "Третья", "1"}, std::make_shared<MemoryStore>(Saved{fake.origin(), kAnna.email, "", "", fake.issue("u-anna").refresh}.to_text()));
  ASSERT_TRUE(third.call<model::HandoffReply>(Method::Post, "/me/device-handoff", json::Value::object()));
  EXPECT_EQ(fake.hits("/v1/me/device-handoff"), 1);
}

TEST_F(SsoTest, AnOfferNamesTheSessionThatAskedForIt) {
  ASSERT_TRUE(dumvel.sign_in(fake.origin(), kAnna.email, kAnna.password));
  const std::string before = shared_text();
  auto latch = std::make_shared<test_support::Latch>();
  Script held = Script::pass();
  held.latch = latch;
  fake.script("POST", "/v1/me/device-handoff", held);
  std::thread signing([&] { (void)dumvel.sign_in(fake.origin(), kBoris.email, kBoris.password); });
  ASSERT_TRUE(latch->wait_arrived());
  // Meanwhile the session changes back to Anna: Boris's code must not be stored under her name.
  fake.script("POST", "/v1/me/device-handoff", Script::reply(500, "{}"));
  ASSERT_TRUE(dumvel.sign_in(fake.origin(), kAnna.email, kAnna.password));
  latch->open();
  signing.join();
  EXPECT_EQ(shared_text(), before);
}

}  // namespace
}  // namespace vendrix_client::testing
