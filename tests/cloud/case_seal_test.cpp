// Sealing a case for an organisation, opening it, and the database copy of the team keys.
#include <gtest/gtest.h>

#include "cloud/orgs.hpp"
#include "cloud/team_keys.hpp"
#include "org_desktop.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "vendrix_e2e/sealed.hpp"

namespace dumvel::cloud {
namespace {

using orgs::Json;
using testing::Desktop;
using testing::kAnna;
using testing::key_b64;

class CaseSeal : public ::testing::Test {
 protected:
  CaseSeal() { fake.add_user(kAnna); }
  // The plain text of a sealed item opened with the key the desktop holds.
  std::string opened(const Json& data, const std::string& scope = "org:t") {
    const std::string item = data.at("e2e").get<std::string>();
    auto key = a.client.e2e_key(scope, vendrix_e2e::version_of(item));
    EXPECT_TRUE(key && *key) << "no key";
    auto plain = vendrix_e2e::open((*key)->key.key(), scope, "dumvel.case", item);
    EXPECT_TRUE(plain);
    return std::string(plain->begin(), plain->end());
  }
  std::string seal_text(const Json& item) {
    auto sealed = orgs::seal_case(a.client, "t", item);
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed ? sealed->data.at("e2e").get<std::string>() : std::string();
  }

  test_support::FakeService fake;
  test_support::FakeE2e e2e{fake};
  Desktop a{fake, kAnna};
};

TEST_F(CaseSeal, RefusedCasesAndNumbersSendNothing) {
  struct Row {
    Json item;
    const char* error;
  };
  const char* shape = "номер дела выглядит так: А40-12345/2026";
  const char* year = "год в номере дела должен быть из четырёх цифр";
  const Row rows[] = {
      {Json::array(), "поля дела не разобраны"},
      {"А40-12345/2026", "поля дела не разобраны"},
      {true, "поля дела не разобраны"},
      {7, "поля дела не разобраны"},
      {{{"number", "А40-12345"}}, "в номере дела не хватает года: А40-12345/2026"},
      {{{"number", "А4012345/2026"}}, shape},
      {{{"number", "-12345/2026"}}, shape},
      {{{"number", "А40-/2026"}}, shape},
      {{{"number", "А40-12a45/2026"}}, shape},
      {{{"number", "А40-12-345/2026"}}, shape},
      {{{"number", "А40-12345/26"}}, year},
      {{{"number", "А40-12345/2026/1"}}, year},
      {{{"number", "А40-12345/２０２６"}}, year},
  };
  for (const auto& row : rows) {
    auto sealed = orgs::seal_case(a.client, "t", row.item);
    ASSERT_FALSE(sealed) << row.item;
    EXPECT_EQ(sealed.error(), row.error) << row.item;
  }
  EXPECT_TRUE(fake.log().empty());  // no key was fetched for any of them
}

TEST_F(CaseSeal, NormalisedCaseIsSealedAsCanonicalText) {
  struct Row {
    Json item;
    std::string plain;
  };
  const Row rows[] = {
      {{{"number", "  А40-12345/2026\u3000"}, {"status", "в работе"}},
       R"({"number":"А40-12345/2026","status":"в работе"})"},
      {{{"number", "2-1234/2024-5"}, {"status", ""}}, R"({"number":"2-1234/2024-5","status":""})"},
      {{{"number", 40}, {"status", nullptr}}, R"({"number":40,"status":null})"},
      {{{"number", ""}}, R"({"number":"","status":"в работе"})"},
      {{{"number", "   "}}, R"({"number":"   ","status":"в работе"})"},
      {nullptr, R"({"status":"в работе"})"},
      {{{"b", "Б\"\n"}, {"a", {{"d", 1}, {"c", 2}}}, {"status", "закрыто"}},
       R"({"a":{"c":2,"d":1},"b":"Б\"\n","status":"закрыто"})"},
  };
  for (const auto& row : rows) {
    auto sealed = orgs::seal_case(a.client, "t", row.item);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->data.size(), 1u);
    EXPECT_EQ(opened(sealed->data), row.plain) << row.item;
    EXPECT_EQ(orgs::plain_text(sealed->plain), row.plain);
  }
}

TEST_F(CaseSeal, OpeningRecordData) {
  const Json plain_case = {{"number", "А40-1/2026"}, {"status", "в работе"}};
  const Json sealed = orgs::seal_case(a.client, "t", plain_case).value().data;
  const auto held = a.client.e2e_key("org:t", 1).value().value();
  auto raw = [&](std::string_view text) {
    return Json{{"e2e", vendrix_e2e::seal(held.key.key(), 1, "org:t", "dumvel.case", vendrix_e2e::bytes_of(text))}};
  };
  struct Row {
    Json data;
    std::optional<Json> want;  // none: locked
  };
  const Row rows[] = {
      {sealed, plain_case},
      {raw("[1,\"два\"]"), Json::array({1, "два"})},
      // Not sealed, in a team that holds a key: the server's own, never shown as a case.
      {{{"number", "plain"}}, std::nullopt},
      {{{"e2e", 5}}, std::nullopt},
      {"text", std::nullopt},
      {{{"e2e", "not sealed"}}, std::nullopt},
      {{{"e2e", sealed.at("e2e").get<std::string>() + "x"}}, std::nullopt},
      {{{"e2e", "e2e1.7." + sealed.at("e2e").get<std::string>().substr(7)}}, std::nullopt},  // a version nobody has
      {raw("{\"number\":"), std::nullopt},  // sealed, yet no JSON: damaged, unreadable like a locked one
  };
  for (const auto& row : rows) {
    auto result = orgs::open_case(a.client, "t", row.data);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, row.want) << row.data;
  }
  // Another organisation's scope does not open it; in a team without a key here, plain data is the case.
  EXPECT_EQ(orgs::open_case(a.client, "other", sealed).value(), std::nullopt);
  for (const Json& plain : {Json{{"number", "plain"}}, Json{{"e2e", 5}}, Json("text")})
    EXPECT_EQ(orgs::open_case(a.client, "keyless", plain).value(), plain);
}

TEST_F(CaseSeal, ErrorsThatAreNotALock) {
  const Json sealed = orgs::seal_case(a.client, "t", Json::object()).value().data;
  const Json newer = {{"e2e", "e2e1.2." + sealed.at("e2e").get<std::string>().substr(7)}};

  Desktop signed_out;
  EXPECT_EQ(orgs::seal_case(signed_out.client, "t", Json::object()).error(), "сначала войдите в аккаунт VENDRIX");
  EXPECT_EQ(orgs::open_case(signed_out.client, "t", sealed).error(), "сначала войдите в аккаунт VENDRIX");

  // A desktop whose service cannot be reached: a held key still opens, while the key sync
  // for a missing version fails with the connection's text instead of a lock.
  Desktop away;
  ASSERT_TRUE(away.session->save(vendrix_client::Saved{"http://127.0.0.1:1", kAnna.email, kAnna.display_name, kAnna.id,
                                                       "refresh"}.to_text()));
  ASSERT_TRUE(away.client.e2e_import(a.client.e2e_export().value()));
  EXPECT_EQ(orgs::open_case(away.client, "t", sealed).value(), Json({{"status", "в работе"}}));
  auto failed = orgs::open_case(away.client, "t", newer);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Не удалось связаться с сервером")) << failed.error();
  auto unsealed = orgs::seal_case(away.client, "elsewhere", Json::object());
  ASSERT_FALSE(unsealed);
  EXPECT_TRUE(unsealed.error().starts_with("Не удалось связаться с сервером")) << unsealed.error();
}

// ---- the database copy ----------------------------------------------------------------

std::string export_of(const std::map<std::string, std::map<std::string, std::string>>& scopes) {
  Json s = Json::object();
  for (const auto& [scope, versions] : scopes)
    for (const auto& [v, key] : versions) s[scope][v] = key;
  return vendrix_client::json::Value{{"scopes", s}, {"v", 1}}.dump();
}

TEST_F(CaseSeal, RememberWritesOnlyChangesAndOnlyOrganisationKeys) {
  ASSERT_TRUE(a.client.e2e_import(export_of({{"org:t", {{"1", key_b64(1)}}}, {"user:u-anna:dumvel", {{"1", key_b64(2)}}}})));
  const std::int64_t before = a.changes();
  team_keys::remember(a.client, *a.db);
  EXPECT_EQ(a.blob(), export_of({{"org:t", {{"1", key_b64(1)}}}}));
  EXPECT_EQ(a.changes(), before + 1);

  team_keys::remember(a.client, *a.db);  // unchanged: one read, no write
  EXPECT_EQ(a.changes(), before + 1);

  ASSERT_TRUE(a.client.e2e_import(export_of({{"org:t", {{"2", key_b64(3)}}}})));
  team_keys::remember(a.client, *a.db);
  EXPECT_EQ(a.blob(), export_of({{"org:t", {{"1", key_b64(1)}, {"2", key_b64(3)}}}}));
  EXPECT_EQ(a.changes(), before + 2);

  // Neither a signed-out desktop nor one without organisation keys writes anything.
  Desktop signed_out;
  team_keys::remember(signed_out.client, *signed_out.db);
  EXPECT_EQ(signed_out.blob(), "");
  Desktop personal_only{fake, kAnna};
  ASSERT_TRUE(personal_only.client.e2e_import(export_of({{"user:u-anna:dumvel", {{"1", key_b64(2)}}}})));
  const std::int64_t fresh = personal_only.changes();
  team_keys::remember(personal_only.client, *personal_only.db);
  EXPECT_EQ(personal_only.blob(), "");
  EXPECT_EQ(personal_only.changes(), fresh);
}

TEST_F(CaseSeal, RememberKeepsTheKeysACopyBrought) {
  ASSERT_TRUE(a.client.e2e_import(export_of({{"org:mine", {{"1", key_b64(1)}}}})));
  // A pull put another computer's copy here after this process restored.
  a.set_blob(export_of({{"org:theirs", {{"1", key_b64(2)}}}}));
  team_keys::remember(a.client, *a.db);
  EXPECT_EQ(a.blob(), export_of({{"org:mine", {{"1", key_b64(1)}}}, {"org:theirs", {{"1", key_b64(2)}}}}));
  EXPECT_TRUE(a.client.e2e_key("org:theirs", 1).value());

  // A copy that is a part of the held keys is rewritten with the whole; a broken one is replaced.
  for (const std::string& stored : {export_of({{"org:mine", {{"1", key_b64(1)}}}}), std::string("{broken")}) {
    a.set_blob(stored);
    team_keys::remember(a.client, *a.db);
    EXPECT_EQ(a.blob(), export_of({{"org:mine", {{"1", key_b64(1)}}}, {"org:theirs", {{"1", key_b64(2)}}}}));
  }
}

TEST_F(CaseSeal, RestoreImportsOncePerProcess) {
  a.set_blob(export_of({{"org:t", {{"1", key_b64(1)}}}, {"user:u-anna:dumvel", {{"1", key_b64(2)}}}}));
  team_keys::restore(a.client, *a.db, a.restored);
  EXPECT_TRUE(a.client.e2e_key("org:t", 1).value());
  EXPECT_TRUE(a.client.e2e_key("user:u-anna:dumvel", 1).value());  // an older copy's personal key too

  a.set_blob(export_of({{"org:u", {{"1", key_b64(3)}}}}));
  team_keys::restore(a.client, *a.db, a.restored);
  EXPECT_FALSE(a.client.e2e_key("org:u", 1).value());

  // An empty copy imports nothing but still uses up the flag.
  Desktop b{fake, kAnna};
  team_keys::restore(b.client, *b.db, b.restored);
  b.set_blob(export_of({{"org:u", {{"1", key_b64(3)}}}}));
  team_keys::restore(b.client, *b.db, b.restored);
  EXPECT_FALSE(b.client.e2e_key("org:u", 1).value());
  EXPECT_TRUE(b.restored);
}

}  // namespace
}  // namespace dumvel::cloud
