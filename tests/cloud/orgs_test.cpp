// Organisations, members and shared cases against the fake service's root routes.
#include <gtest/gtest.h>

#include "cloud/orgs.hpp"
#include "handlers/cloud_orgs.hpp"
#include "org_desktop.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "support/fake_service/fake_orgs.hpp"
#include "vendrix_e2e/sealed.hpp"

namespace dumvel::cloud {
namespace {

using orgs::Json;
using test_support::Script;
using testing::Desktop;
using testing::kAnna;
using testing::kBoris;

// The answer to an identifier that is refused before a request is sent.
constexpr const char* kBadId = "некорректный идентификатор";

// Lets a table of expected errors take results of different types. A success becomes "(no error)",
// which matches none of the expected texts, so the row fails with a readable message and error()
// is not read from a result that holds a value.
template <class T>
std::string error_of(const Said<T>& result) {
  return result ? std::string("(no error)") : result.error();
}

// These two go through the handlers' view types, so the tests check the JSON that the commands
// give out and not just the fields of the structs.
Json org_view(const orgs::Org& o) { return handlers::cloud_orgs::OrgView{o}; }
Json case_view(const orgs::TeamCase& c) { return handlers::cloud_orgs::TeamCaseView{c}; }

// An organisation as the service sends it, without my_role, so that tests can add the role or
// leave it out. The id also becomes the last digit of the day, so it should be a single digit: "3"
// gives 2026-01-03.
Json core_org(const std::string& id, const std::string& profile) {
  return {{"id", id}, {"name", "Н " + id}, {"profile", profile}, {"created_at", "2026-01-0" + id + "T00:00:00Z"}};
}

// Fixture with one signed-in desktop and a fake service that can answer in two ways: from its own
// state, filled through `service`, or with a reply scripted for one method and path. Tests of
// parsing script the reply; tests of behaviour let the service answer and then look at its log and
// records.
class Orgs : public ::testing::Test {
 protected:
  Orgs() {
    fake.add_user(kAnna);
    fake.add_user(kBoris);
  }
  // A scripted reply serves one request; after it the fake service answers for itself again. That
  // is why tests script anew before each call that needs a fixed answer.
  void reply(const std::string& method, const std::string& path, int status, const Json& body) {
    fake.script(method, path, Script::reply(status, body.dump()));
  }
  // A record as the service sends it, holding `data`.
  static Json record(const std::string& id, const Json& data, std::int64_t version = 3) {
    // Owner and last writer are different users, so a mix-up of the two fields would show in the
    // views.
    return {{"id", id},       {"org", "t"},       {"owner", kAnna.id},         {"visibility", "private"},
            {"data", data},   {"version", version}, {"updated_at", "2026-12-16T07:00:00Z"}, {"updated_by", kBoris.id}};
  }

  // Declared first because the members below are built from it.
  test_support::FakeService fake;
  test_support::FakeE2e e2e{fake};
  test_support::FakeOrgs service{fake};
  Desktop a{fake, kAnna};
};

// An organisation belongs here when its profile starts with exactly "dumvel."; the rest of the
// profile is its kind. So "dumvel.a.b" gives "a.b" and "dumvel." gives an empty kind, while
// "dumvel" without the dot, "Dumvel.buro" and " dumvel.buro" are left out.
TEST_F(Orgs, OnlyThisApplicationsOrganisationsAreListed) {
  Json mine = core_org("1", "dumvel.buro");
  mine["my_role"] = "admin";
  mine["member_count"] = 3;  // unknown keys are ignored
  // An empty role and a null role are different cases: the empty one is kept as it is, the null
  // one is read as "owner".
  Json empty_role = core_org("3", "dumvel.a.b");
  empty_role["my_role"] = "";
  Json null_role = core_org("4", "dumvel.");
  null_role["my_role"] = nullptr;
  reply("GET", "/orgs", 200,
        Json::array({mine, core_org("2", "docflow.firm"), empty_role, null_role, core_org("5", "dumvel"),
                     core_org("6", "Dumvel.buro"), core_org("7", " dumvel.buro")}));
  auto listed = orgs::list_orgs(a.client);
  ASSERT_TRUE(listed) << listed.error();
  Json views = Json::array();
  for (const auto& o : *listed) views.push_back(org_view(o));
  // Comparing the text also pins the order of the keys and shows that member_count is not passed
  // on.
  EXPECT_EQ(views.dump(),
            R"([{"id":"1","name":"Н 1","kind":"buro","role":"admin","createdAt":"2026-01-01T00:00:00Z"},)"
            R"({"id":"3","name":"Н 3","kind":"a.b","role":"","createdAt":"2026-01-03T00:00:00Z"},)"
            R"({"id":"4","name":"Н 4","kind":"","role":"owner","createdAt":"2026-01-04T00:00:00Z"}])");
  EXPECT_EQ(fake.log("/orgs").at(0).method, "GET");

  // No organisations is a normal answer, not an error.
  reply("GET", "/orgs", 200, Json::array());
  EXPECT_EQ(orgs::list_orgs(a.client).value().size(), 0u);
}

// Covers how replies turn into error texts. A 200 whose body lacks a field or has one of the wrong
// type is an unexpected reply, and one bad element spoils the whole list even when a good one
// comes before it. A refusal uses the service's own text with the status, as in "сбой (500)", and
// falls back to "сервер ответил 403" when the body is no JSON.
TEST_F(Orgs, UnreadableAndRefusedReplies) {
  Json member = {{"user", "u"}, {"email", "e@x"}, {"role", "owner"}, {"joined_at", "t"}};
  Json no_email = member;
  no_email.erase("email");
  Json number_role = member;
  number_role["role"] = 5;
  Json number_name = core_org("1", "dumvel.buro");
  number_name["name"] = 1;
  struct Row {
    std::string path;
    int status;
    std::string body;
    std::string error;  // a prefix
  };
  const Row rows[] = {
      {"/orgs/t/members", 200, Json::array({member, no_email}).dump(), "неожиданный ответ сервера: "},
      {"/orgs/t/members", 200, Json::array({number_role}).dump(), "неожиданный ответ сервера: "},
      {"/orgs", 200, Json::array({core_org("2", "dumvel.buro"), number_name}).dump(), "неожиданный ответ сервера: "},
      {"/orgs", 200, "", "неожиданный ответ сервера: "},
      {"/orgs", 200, "{}", "неожиданный ответ сервера: "},
      {"/orgs", 500, R"({"error":"сбой"})", "сбой (500)"},
      {"/orgs/t/members", 403, "<html>", "сервер ответил 403"},
  };
  for (const auto& row : rows) {
    fake.script("GET", row.path, Script::reply(row.status, row.body));
    const std::string error =
        row.path == "/orgs" ? error_of(orgs::list_orgs(a.client)) : error_of(orgs::list_org_members(a.client, "t"));
    EXPECT_TRUE(error.starts_with(row.error)) << error;
  }
  // This desktop has an empty session, so the call ends with the request to sign in.
  Desktop signed_out;
  EXPECT_EQ(orgs::list_orgs(signed_out.client).error(), "сначала войдите в аккаунт VENDRIX");
}

// The kind is sent as a profile with "dumvel." in front, so "buro" becomes "dumvel.buro", and it
// is read back with the prefix removed.
TEST_F(Orgs, CreatingSendsTheNameAsGivenAndReadsTheReply) {
  auto made = orgs::create_org(a.client, "  Коллегия «Право»  ", "buro");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(fake.log("/orgs").back().body, R"({"name":"  Коллегия «Право»  ","profile":"dumvel.buro"})");
  EXPECT_EQ(made->kind, "buro");
  EXPECT_EQ(made->role, "owner");
  EXPECT_EQ(orgs::list_orgs(a.client).value().at(0).id, made->id);

  // The reply wins over the request: "buro" was asked for, but the result carries the kind and
  // role that the service answered with.
  Json answered = core_org("9", "dumvel.kollegia");
  answered["my_role"] = "admin";
  reply("POST", "/orgs", 201, answered);
  auto other = orgs::create_org(a.client, "Б", "buro");
  ASSERT_TRUE(other);
  EXPECT_EQ(org_view(*other)["kind"], "kollegia");
  EXPECT_EQ(org_view(*other)["role"], "admin");

  // A profile outside "dumvel." would not show up in the listing either, so creation reports an
  // error even though the status is 201.
  reply("POST", "/orgs", 201, core_org("8", "docflow.buro"));
  EXPECT_EQ(orgs::create_org(a.client, "В", "buro").error(), "сервер создал организацию другой ниши");
}

// Member ids and case ids end up in request paths, so they are checked first: 1 to 128 characters,
// each a Latin letter, a digit, "-" or "_".
TEST_F(Orgs, MembersAndTheIdentifierCheck) {
  service.add_org("t", "Коллегия", "kollegia", kAnna.id);
  service.add_member("t", kBoris.id, "lawyer");
  auto members = orgs::list_org_members(a.client, "t");
  ASSERT_TRUE(members) << members.error();
  // The owner comes first, so Boris is at index 1.
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ(Json(handlers::cloud_orgs::OrgMemberView{members->at(1)}).dump(),
            R"({"userId":"u-boris","email":"boris@example.test","role":"lawyer","joinedAt":"2026-12-16T06:00:00Z"})");

  // The log is emptied here so that finding it still empty after the loop proves that no bad
  // identifier caused a request.
  fake.clear_log();
  for (const std::string& id : std::vector<std::string>{"", std::string(129, 'a'), "a.b", "a/b", "дело", "a b", "a%2F", "a+b"}) {
    EXPECT_EQ(orgs::list_org_members(a.client, id).error(), kBadId) << id;
    EXPECT_EQ(orgs::update_org_case(a.client, "t", id, Json::object(), 1).error(), kBadId) << id;
    EXPECT_EQ(orgs::share_case(a.client, id, "b@x").error(), kBadId) << id;
    EXPECT_EQ(orgs::unshare_case(a.client, id, "u").error(), kBadId) << id;
    EXPECT_EQ(orgs::unshare_case(a.client, "case", id).error(), kBadId) << id;
  }
  EXPECT_TRUE(fake.log().empty());
  // 63 + 63 + 2 = 128 characters, the longest that passes. The 404 comes from the service, which
  // shows that the request was sent.
  const std::string longest = std::string(63, 'a') + std::string(63, 'Z') + "-_";
  EXPECT_EQ(orgs::list_org_members(a.client, longest).error(), "нет такой организации (404)");
  EXPECT_EQ(fake.log().back().path, "/orgs/" + longest + "/members");
}

// ---- shared cases -----------------------------------------------------------------------

TEST_F(Orgs, ListingOpensWhatItCanAndLocksTheRest) {
  // Sealing for "t" also makes the team's first key, which the rest of this test relies on.
  const Json plain_case = {{"number", "А40-1/2026"}, {"status", "в работе"}};
  const Json sealed = orgs::seal_case(a.client, "t", plain_case).value().data;
  // The sealed text starts with "e2e1.1.", seven characters in which the second number is the key
  // version. Replacing them with "e2e1.7." names a version this desktop cannot get.
  const Json unheld = {{"e2e", "e2e1.7." + sealed.at("e2e").get<std::string>().substr(7)}};
  Json without_org = record("c3", {{"number", "открыто"}});
  without_org.erase("org");
  // Sealed under the team's key, but opens to bytes that are no JSON: one case unreadable, not the listing.
  const auto held = a.client.e2e_key("org:t", 1).value().value();
  const Json damaged = {
      {"e2e", vendrix_e2e::seal(held.key.key(), 1, "org:t", "dumvel.case", vendrix_e2e::bytes_of("{\"number\":"))}};
  // The good record c5 stands after the damaged c4 to show that the listing carries on past a case
  // it cannot open.
  reply("GET", "/records", 200,
        Json::array({record("c1", sealed), record("c2", unheld), without_org, record("c4", damaged), record("c5", sealed)}));
  auto listed = orgs::list_org_cases(a.client, "t");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 5u);
  // A locked case always shows an empty object as its data, whatever the reason for the lock.
  EXPECT_EQ(case_view(listed->at(3))["data"], Json::object());
  EXPECT_EQ(case_view(listed->at(3))["locked"], true);
  EXPECT_EQ(case_view(listed->at(4))["data"], plain_case);
  EXPECT_EQ(case_view(listed->at(4))["locked"], false);
  EXPECT_EQ(case_view(listed->at(0)).dump(),
            R"({"id":"c1","orgId":"t","ownerUserId":"u-anna","visibility":"private",)"
            R"("data":{"number":"А40-1/2026","status":"в работе"},"version":3,)"
            R"("updatedAt":"2026-12-16T07:00:00Z","updatedBy":"u-boris","locked":false})");
  EXPECT_EQ(case_view(listed->at(1))["data"], Json::object());
  EXPECT_EQ(case_view(listed->at(1))["locked"], true);
  // Plain data in a team that holds a key is the server's word, not a colleague's case.
  EXPECT_EQ(case_view(listed->at(2))["data"], Json::object());
  // A missing org is tolerated and read as empty, unlike the fields tested in
  // OneBadRecordFailsTheWholeListing.
  EXPECT_EQ(case_view(listed->at(2))["orgId"], "");
  EXPECT_EQ(case_view(listed->at(2))["locked"], true);
  EXPECT_EQ(fake.log("/records").back().target, "/records?org_id=t&kind=dumvel.case");

  // Opened under the organisation asked for, whatever the record names; the id is encoded.
  reply("GET", "/records", 200, Json::array());
  // The identifier check is not applied here, so the query has to be encoded: the space becomes
  // "+", "&" becomes %26 and "=" becomes %3D. Left raw, "&x=1" would be read as another parameter.
  EXPECT_TRUE(orgs::list_org_cases(a.client, "о t&x=1").value().empty());
  EXPECT_EQ(fake.log("/records").back().target, "/records?org_id=%D0%BE+t%26x%3D1&kind=dumvel.case");
}

// Draws the line between a locked case and a failed listing. A record without updated_by, or with
// its version as text, is an unexpected reply, and the good record c0 before it is not returned
// either.
TEST_F(Orgs, OneBadRecordFailsTheWholeListing) {
  Json no_writer = record("c1", Json::object());
  no_writer.erase("updated_by");
  Json text_version = record("c2", Json::object());
  text_version["version"] = "3";
  for (const Json& bad : {no_writer, text_version}) {
    reply("GET", "/records", 200, Json::array({record("c0", Json::object()), bad}));
    auto listed = orgs::list_org_cases(a.client, "t");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("неожиданный ответ сервера: ")) << listed.error();
  }
  // A record whose key sync fails is no lock: the listing fails with that error.
  const Json sealed = orgs::seal_case(a.client, "t", Json::object()).value().data;
  // Version 2 is not held, so the desktop asks the service for the scope's keys, and that request
  // is scripted to fail. In the listing test above the keys could be asked for and version 7 was
  // still not found, which gives a lock.
  const Json unheld = {{"e2e", "e2e1.2." + sealed.at("e2e").get<std::string>().substr(7)}};
  reply("GET", "/records", 200, Json::array({record("c1", sealed), record("c2", unheld)}));
  fake.script("GET", "/v1/e2e/scopes/org:t", Script::reply(500, R"({"error":"ключи недоступны"})"));
  auto listed = orgs::list_org_cases(a.client, "t");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Ключи недоступны");  // the service client's own text
}

// Follows creation from the trimmed and completed fields, through sealing, to the request with its
// "key", which lets the service recognise a repeated command.
TEST_F(Orgs, CreatingReturnsThePlainCaseAndSendsOneKeyPerCommand) {
  service.add_org("t", "Коллегия", "kollegia", kAnna.id);
  auto made = orgs::create_org_case(a.client, "t", {{"number", " А40-12345/2026 "}, {"client", "Иванов"}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->data, Json({{"number", "А40-12345/2026"}, {"client", "Иванов"}, {"status", "в работе"}}));
  EXPECT_FALSE(made->locked);
  const auto stored = service.record(made->id).value();
  EXPECT_EQ(made->version, stored.version);
  ASSERT_EQ(stored.data.size(), 1u);  // the service sees only the sealed text
  EXPECT_TRUE(vendrix_e2e::is_sealed(stored.data.at("e2e").get<std::string>()));

  // The same fields again, but the first creation was answered, so this is a new command with a
  // new key and makes a second case.
  auto second = orgs::create_org_case(a.client, "t", {{"number", " А40-12345/2026 "}, {"client", "Иванов"}});
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, made->id);
  auto keys = fake.log("/m/dumvel/cases");
  ASSERT_EQ(keys.size(), 2u);
  const Json first_body = Json::parse(keys[0].body);
  EXPECT_EQ(first_body.begin().key(), "org_id");
  EXPECT_EQ(first_body["org_id"], "t");
  const std::string key = first_body["key"];
  // 32 lowercase hexadecimal digits, that is 16 bytes.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(Json::parse(keys[1].body)["key"], key);

  // Refused before it is sent; nothing new reaches the service.
  fake.clear_log();
  // "А40" lacks the serial number and the year, so the check of the number stops the command.
  EXPECT_EQ(orgs::create_org_case(a.client, "t", {{"number", "А40"}}).error(),
            "номер дела выглядит так: А40-12345/2026");
  EXPECT_TRUE(fake.log().empty());

  // A refused token: the resend carries the same body and key, and the service makes one case.
  fake.script("POST", "/m/dumvel/cases", Script::reply(401, R"({"error":"expired"})"));
  auto resent = orgs::create_org_case(a.client, "t", Json::object());
  ASSERT_TRUE(resent) << resent.error();
  auto sent = fake.log("/m/dumvel/cases");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  // Two cases from above and one from the resend; the request refused with 401 made none.
  EXPECT_EQ(service.records().size(), 3u);
}

// The service made the case and the reply was lost: the same case tried again carries the
// same key, and the service answers with the case it made. Once answered, the key is spent.
TEST_F(Orgs, ACreationWhoseReplyWasLostIsMadeOnceWhenTriedAgain) {
  service.add_org("t", "Коллегия", "kollegia", kAnna.id);
  const Json form = {{"number", "А40-12345/2026"}, {"client", "Иванов"}};
  // The service handles the request, but its answer does not arrive. The caller sees a connection
  // error although one record exists afterwards.
  fake.script("POST", "/m/dumvel/cases", Script::lost());
  auto lost = orgs::create_org_case(a.client, "t", form);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().starts_with("не удалось подключиться к серверу: ")) << lost.error();
  EXPECT_TRUE(lost.error().ends_with(" — возможно, сервер уже получил дело: создайте его ещё раз с теми же данными, "
                                     "второго дела не появится"))
      << lost.error();
  ASSERT_EQ(service.records().size(), 1u);

  // The fields must be the same as before, as that is how the earlier key is found again. The
  // service then returns its existing record, and the count stays at one.
  auto again = orgs::create_org_case(a.client, "t", form);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, service.records()[0].id);
  EXPECT_EQ(again->data, Json({{"number", "А40-12345/2026"}, {"client", "Иванов"}, {"status", "в работе"}}));
  EXPECT_EQ(service.records().size(), 1u);

  // The same form a third time, now after an answer: a fresh key, and so a second case.
  ASSERT_TRUE(orgs::create_org_case(a.client, "t", form));
  EXPECT_EQ(service.records().size(), 2u);
  auto sent = fake.log("/m/dumvel/cases");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Json::parse(sent[0].body)["key"], Json::parse(sent[1].body)["key"]);
  EXPECT_NE(Json::parse(sent[2].body)["key"], Json::parse(sent[1].body)["key"]);
}

// The handler is called here and not orgs::create_org_case(), because only the handler is given
// the database in which the key copy is kept. Without that copy a failed creation could leave a
// key that is known to the session but not to the database.
TEST_F(Orgs, AFailedCreationStillCopiesTheKeyItMade) {
  service.add_org("t", "Коллегия", "kollegia", kAnna.id);
  fake.script("POST", "/m/dumvel/cases", Script::reply(500, R"({"error":"сбой"})"));
  auto failed = a.as_process([&] { return handlers::cloud_orgs::create_cloud_org_case(a.client, *a.db, "t", {Json::object()}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "сбой (500)");
  // The organisation's first key was made on the way; the database keeps it all the same.
  EXPECT_NE(a.blob().find("\"org:t\":{\"1\":"), std::string::npos) << a.blob();
}

// An update sends the version it was based on and returns just the new one. The data is normalised
// as on creation, so an update with a number alone is stored with the status "в работе".
TEST_F(Orgs, UpdatingKeepsOnlyTheNewVersion) {
  service.add_org("t", "Коллегия", "kollegia", kAnna.id);
  auto made = orgs::create_org_case(a.client, "t", Json::object()).value();
  auto updated = orgs::update_org_case(a.client, "t", made.id, {{"number", "2-1/2024"}}, made.version);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated, made.version + 1);
  const auto body = Json::parse(fake.log("/records/" + made.id).back().body);
  EXPECT_EQ(body.begin().key(), "data");
  EXPECT_EQ(body["base_version"], made.version);
  // The stored record is sealed, so it is opened with the team's key before comparing.
  EXPECT_EQ(orgs::open_case(a.client, "t", service.record(made.id)->data).value(),
            Json({{"number", "2-1/2024"}, {"status", "в работе"}}));

  struct Row {
    int status;
    std::string body;
    std::string error;
  };
  // A 409 gives the same advice with or without a body, since the user has to reload the list
  // either way. The last row shows that a 200 must carry a whole record: a version alone is an
  // unexpected reply.
  const Row rows[] = {
      {409, R"({"error":"версия устарела"})", "дело уже изменили — обновите список и попробуйте снова"},
      {409, "", "дело уже изменили — обновите список и попробуйте снова"},
      {404, R"({"error":"нет такого дела"})", "нет такого дела (404)"},
      {500, "oops", "сервер ответил 500"},
      {200, R"({"version":5})", "неожиданный ответ сервера: "},
  };
  for (const auto& row : rows) {
    fake.script("PUT", "/records/" + made.id, Script::reply(row.status, row.body));
    auto failed = orgs::update_org_case(a.client, "t", made.id, Json::object(), 2);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(row.error)) << failed.error();
  }
  // The sealed text here cannot be opened and the owner is a stranger, yet the update succeeds
  // with 41: the reply has to be well formed, but only its version is used.
  Json answered = record(made.id, {{"e2e", "whatever"}}, 41);
  answered["owner"] = "someone else";
  reply("PUT", "/records/" + made.id, 200, answered);
  EXPECT_EQ(orgs::update_org_case(a.client, "t", made.id, Json::object(), 2).value(), 41);
}

// Sharing names the colleague by email and grants "write"; unsharing names them by user id in the
// path of a DELETE.
TEST_F(Orgs, SharingAndUnsharing) {
  service.add_org("t", "Коллегия", "kollegia", kAnna.id);
  service.add_member("t", kBoris.id);
  auto made = orgs::create_org_case(a.client, "t", Json::object()).value();
  ASSERT_TRUE(orgs::share_case(a.client, made.id, kBoris.email)) << "share";
  EXPECT_EQ(fake.log("/records/" + made.id + "/share").back().body, R"({"email":"boris@example.test","level":"write"})");
  EXPECT_EQ(service.record(made.id)->shared.count(kBoris.id), 1u);
  ASSERT_TRUE(orgs::unshare_case(a.client, made.id, kBoris.id));
  EXPECT_EQ(fake.log().back().method, "DELETE");
  EXPECT_TRUE(service.record(made.id)->shared.empty());

  // The address goes as it is; the service's answer decides.
  EXPECT_EQ(orgs::share_case(a.client, made.id, "  ").error(), "нет такого участника (404)");
  EXPECT_EQ(fake.log().back().body, R"({"email":"  ","level":"write"})");
  fake.script("POST", "/records/" + made.id + "/share", Script::reply(403, "<html>denied"));
  EXPECT_EQ(orgs::share_case(a.client, made.id, kBoris.email).error(), "сервер ответил 403");
  // Success is decided by the status alone, so a body that is no JSON does not turn a completed
  // removal into an error.
  fake.script("DELETE", "/records/" + made.id + "/share/" + kBoris.id, Script::reply(200, "not json"));
  EXPECT_TRUE(orgs::unshare_case(a.client, made.id, kBoris.id));
}

}  // namespace
}  // namespace dumvel::cloud
