// The organisation, invitation, presence and pass-through commands through the headless
// program: the request each one makes, and what it answers.
#include "headless_service.hpp"

namespace account_plugin::testing {
namespace {

// The base constructor has already added Anna and Boris to the fake, so SetUp can name Anna as the
// owner of "o 1" and then sign her in. A fatal failure on the way makes GoogleTest skip the test
// body.
class OrgCommands : public HeadlessService {
 protected:
  void SetUp() override {
    // The space in the id makes escaping visible: a route with this organisation in its path must
    // carry o%201, and an id pasted in raw would fail the comparison.
    fake.add_org("o 1", "Коллегия", "dumvel", kAnna.id);
    sign_in();
  }

  struct Sent {
    Answer answer;
    std::string method, target, body;  // the last request ("" when none went out)
  };
  Sent sent(const std::string& command, const Json& args = Json::object()) {
    // Clearing the log first ties its last entry to this call; otherwise a command that sends
    // nothing would show the request of the one before.
    fake.clear_log();
    Sent s{call(command, args), {}, {}, {}};
    auto log = fake.log();
    if (!log.empty()) s.method = log.back().method, s.target = log.back().target, s.body = log.back().body;
    return s;
  }
};

TEST_F(OrgCommands, EachCommandReachesItsRouteAndAnswersItsRecord) {
  auto orgs = sent("orgs");
  EXPECT_EQ(orgs.method + " " + orgs.target, "GET /v1/orgs");
  // The service leaves out the owner's role and a single member's count.
  EXPECT_EQ(orgs.answer.value, Json::parse(R"([{"id":"o 1","name":"Коллегия","module":"dumvel","profile":"",
                                                "role":"owner","members":1}])"));

  // create_org trims the name, so "  Бюро  " goes out as "Бюро", while the rename_org row below
  // sends its spaces on unchanged.
  auto made = sent("create_org", {{"name", "  Бюро  "}, {"profile", "law"}});
  EXPECT_EQ(made.method + " " + made.target, "POST /v1/orgs");
  EXPECT_EQ(Json::parse(made.body), Json::parse(R"({"name":"Бюро","profile":"law"})"));
  ASSERT_TRUE(made.answer.ok) << made.answer.error();
  const std::string second = made.answer.value["id"];
  EXPECT_EQ(made.answer.value["name"], "Бюро");

  // One invitation for the invitee to decline.
  auto spare = call("invite", {{"org", "o 1"}, {"email", kBoris.email}, {"role", "member"}});
  ASSERT_TRUE(spare.ok) << spare.error();
  // This address is not Boris's, so the invitation stays out of his own list; the revoke_invite
  // row uses up its id.
  auto doomed = call("invite", {{"org", "o 1"}, {"email", "vera@example.test"}, {"role", "member"}});
  ASSERT_TRUE(doomed.ok) << doomed.error();
  const std::string revoked = doomed.value["id"];

  // The rows run top to bottom against one service, and later ones rest on earlier ones. Boris is
  // added before set_role makes him admin and members lists him, and revoke_invite precedes
  // org_invites so that the count of two holds. remove_member names an unknown user, which still
  // succeeds and changes nothing.
  struct Row {
    std::string command;
    Json args;
    std::string request;  // method and target
    std::string body;     // "" for none
  } rows[] = {
      {"rename_org", {{"org", "o 1"}, {"name", " Новое имя "}}, "PATCH /v1/orgs/o%201", R"({"name":" Новое имя "})"},
      {"add_member", {{"org", "o 1"}, {"email", " boris@example.test "}, {"role", "member"}},
       "POST /v1/orgs/o%201/members", R"({"email":"boris@example.test","role":"member"})"},
      {"set_role", {{"org", "o 1"}, {"user", kBoris.id}, {"role", "admin"}}, "PUT /v1/orgs/o%201/members/u-boris",
       R"({"role":"admin"})"},
      {"members", {{"org", "o 1"}}, "GET /v1/orgs/o%201/members", ""},
      {"remove_member", {{"org", "o 1"}, {"user", "u-none"}}, "DELETE /v1/orgs/o%201/members/u-none", ""},
      {"invite", {{"org", "o 1"}, {"email", " boris@example.test "}, {"role", "guest"}}, "POST /v1/orgs/o%201/invites",
       R"({"email":"boris@example.test","role":"guest"})"},
      {"revoke_invite", {{"org", "o 1"}, {"invite", revoked}}, "DELETE /v1/orgs/o%201/invites/" + revoked, ""},
      {"org_invites", {{"org", "o 1"}}, "GET /v1/orgs/o%201/invites", ""},
      {"presence", {{"org", "o 1"}}, "GET /v1/orgs/o%201/presence", ""},
      {"delete_org", {{"org", second}}, "DELETE /v1/orgs/" + second, ""},
      {"transfer_org", {{"org", "o 1"}, {"user", kBoris.id}}, "POST /v1/orgs/o%201/transfer",
       R"({"user_id":"u-boris"})"},
      {"leave_org", {{"org", "o 1"}}, "DELETE /v1/orgs/o%201/members/u-anna", ""},
  };
  std::map<std::string, Json> answers;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    auto s = sent(row.command, row.args);
    ASSERT_TRUE(s.answer.ok) << s.answer.error();
    EXPECT_EQ(s.method + " " + s.target, row.request);
    // An absent body is compared as text, because an empty string is no JSON document and would
    // not parse. Real bodies are compared parsed, so key order and spacing don't matter.
    if (row.body.empty())
      EXPECT_EQ(s.body, "");
    else
      EXPECT_EQ(Json::parse(s.body), Json::parse(row.body));
    answers[row.command] = s.answer.value;
  }
  // Each name must be the command of a row above: operator[] on the map creates a null for an
  // unknown key, which would satisfy the check.
  for (const char* nothing :
       {"rename_org", "set_role", "remove_member", "revoke_invite", "delete_org", "transfer_org", "leave_org"})
    EXPECT_TRUE(answers[nothing].is_null()) << nothing;
  EXPECT_EQ(answers["add_member"], Json::parse(R"({"user":"u-boris","email":"boris@example.test","name":"Борис",
                                                  "role":"member","joinedAt":"2024-01-02T00:00:00Z"})"));
  EXPECT_EQ(answers["members"].size(), 2u);
  EXPECT_EQ(answers["members"][1]["role"], "admin");
  EXPECT_EQ(answers["invite"]["role"], "guest");
  EXPECT_EQ(answers["invite"]["sentAt"], "2024-02-01T00:00:00Z");
  // Three invitations were made, spare, doomed and the guest one, and doomed was revoked, which
  // leaves two. The guest record is searched for, so the order of the list doesn't matter.
  ASSERT_EQ(answers["org_invites"].size(), 2u);
  EXPECT_NE(std::find(answers["org_invites"].begin(), answers["org_invites"].end(), answers["invite"]),
            answers["org_invites"].end());
  // Nobody is present, since no live channel is opened in this test.
  EXPECT_EQ(answers["presence"], Json::array());

  // The invitee's side.
  const std::string invite = answers["invite"]["id"];
  // Boris's sign-in replaces Anna's session in the same program, so from here the commands speak
  // for him.
  sign_in(kBoris);
  auto mine = sent("my_invites");
  EXPECT_EQ(mine.method + " " + mine.target, "GET /v1/me/invites");
  ASSERT_EQ(mine.answer.value.size(), 2u);
  EXPECT_EQ(mine.answer.value[0]["orgName"], " Новое имя ");  // renamed as given
  EXPECT_EQ(mine.answer.value[0]["invitedBy"], kAnna.id);
  auto accepted = sent("accept_invite", {{"invite", invite}});
  EXPECT_EQ(accepted.method + " " + accepted.target, "POST /v1/me/invites/" + invite + "/accept");
  EXPECT_TRUE(accepted.answer.ok && accepted.answer.value.is_null()) << accepted.answer.error();
  const std::string other = spare.value["id"];
  auto declined = sent("decline_invite", {{"invite", other}});
  EXPECT_EQ(declined.method + " " + declined.target, "DELETE /v1/me/invites/" + other);
  EXPECT_TRUE(declined.answer.ok && declined.answer.value.is_null()) << declined.answer.error();
  EXPECT_EQ(call("my_invites").value, Json::array());
}

// A missing module and a null one both mean no filter. An empty string is a filter of its own that
// picks organisations without a module, so only "o 2" matches, and an unknown module gives an
// empty list, not an error.
TEST_F(OrgCommands, TheModuleFilterTellsNullFromEmpty) {
  fake.add_org("o 2", "Без модуля", "", kAnna.id);
  struct Row {
    Json args;
    std::vector<std::string> ids;
  } rows[] = {
      {Json::object(), {"o 1", "o 2"}},
      {{{"module", nullptr}}, {"o 1", "o 2"}},
      {{{"module", ""}}, {"o 2"}},
      {{{"module", "dumvel"}}, {"o 1"}},
      {{{"module", "other"}}, {}},
  };
  for (const auto& row : rows) {
    auto r = call("orgs", row.args);
    ASSERT_TRUE(r.ok) << r.error();
    std::vector<std::string> ids;
    for (const auto& o : r.value) ids.push_back(o["id"]);
    EXPECT_EQ(ids, row.ids) << row.args.dump();
  }
}

// These refusals are a plain string, unlike the service's error record. Roles must match exactly:
// "Admin" fails on its capital and "owner " on its trailing space. The other rows lack a required
// key or, for module, pass a number.
TEST_F(OrgCommands, BadArgumentsAnswerPlainTextAndSendNothing) {
  struct Row {
    std::string command;
    Json args;
  } rows[] = {
      {"set_role", {{"org", "o 1"}, {"user", "u"}, {"role", "Admin"}}},
      {"invite", {{"org", "o 1"}, {"email", "e"}, {"role", "owner "}}},
      {"add_member", {{"org", "o 1"}, {"email", "e"}}},
      {"rename_org", {{"org", "o 1"}}},
      {"orgs", {{"module", 5}}},
      {"request", {{"method", "GET"}}},
  };
  fake.clear_log();
  for (const auto& row : rows) {
    auto r = call(row.command, row.args);
    EXPECT_FALSE(r.ok) << row.command;
    EXPECT_TRUE(r.value.is_string()) << row.command << ": " << r.value.dump();
  }
  EXPECT_TRUE(fake.log().empty());
}

TEST_F(OrgCommands, LeavingReadsTheProfileOnlyWhenTheSessionHasNoUser) {
  // A session adopted from a bare refresh token knows no user id.
  auto issued = fake.issue(kAnna.id);
  ASSERT_TRUE(call("adopt", {{"server", fake.origin()}, {"email", kAnna.email}, {"refresh", issued.refresh}}).ok);
  fake.clear_log();
  ASSERT_TRUE(call("leave_org", {{"org", "o 1"}}).ok);
  // Token refreshes are filtered out, because whether and when the adopted session fetches an
  // access token is not the point here. The order of the other two matters: the profile supplies
  // the u-anna that the DELETE path needs.
  std::vector<std::string> seen;
  for (const auto& r : fake.log())
    if (r.path != "/v1/auth/refresh") seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /v1/me", "DELETE /v1/orgs/o%201/members/u-anna"}));
}

// The path is checked before the method, so HEAD with an empty path is rejected for the path. A
// lower-case method is accepted and sent as GET, a GET drops its body, and a POST without one
// sends {}.
TEST_F(OrgCommands, RequestChecksThePathFirstAndShapesItsBody) {
  struct Row {
    Json args;
    std::string request;  // method and target sent, "" for none
    std::string body;     // sent, "" for none
    Json answer;          // the success value, or the rejection
    bool ok = true;
  } rows[] = {
      {{{"method", "get"}, {"path", "/orgs?x=1"}, {"body", {{"ignored", true}}}}, "GET /v1/orgs?x=1", "", nullptr},
      {{{"method", "POST"}, {"path", "/orgs"}}, "POST /v1/orgs", "{}", nullptr},
      {{{"method", "DELETE"}, {"path", "/orgs/o%201/members/u-none"}}, "DELETE /v1/orgs/o%201/members/u-none", "",
       nullptr},
      {{{"method", "HEAD"}, {"path", "/orgs"}}, "", "",
       {{"code", "invalid"}, {"message", "Неизвестный метод: HEAD"}, {"status", 0}}, false},
      {{{"method", "get"}, {"path", "orgs"}}, "", "",
       {{"code", "invalid"}, {"message", "Путь должен начинаться с /: orgs"}, {"status", 0}}, false},
      {{{"method", "HEAD"}, {"path", ""}}, "", "",
       {{"code", "invalid"}, {"message", "Путь должен начинаться с /: "}, {"status", 0}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    auto s = sent("request", row.args);
    // Without this choice a call that sent nothing would yield a lone space instead of the empty
    // text the row expects.
    EXPECT_EQ(s.method.empty() ? "" : s.method + " " + s.target, row.request);
    EXPECT_EQ(s.body, row.body);
    EXPECT_EQ(s.answer.ok, row.ok);
    if (row.ok) {
      if (row.request.starts_with("GET")) {
        EXPECT_TRUE(s.answer.value.is_array());  // the service's array, unchanged
      } else if (row.request.starts_with("DELETE")) {
        EXPECT_TRUE(s.answer.value.is_null());  // an empty 2xx body
      }
    } else {
      EXPECT_EQ(s.answer.value.dump(), row.answer.dump());  // the record, its keys sorted
    }
  }
}

// Being signed out is reported as an error record with a code, not as a plain string. The log is
// cleared after sign_out so that anything it sent isn't counted.
TEST_F(OrgCommands, SignedOutSendsNothing) {
  ASSERT_TRUE(call("sign_out").ok);
  fake.clear_log();
  for (const char* command : {"orgs", "my_invites"}) EXPECT_EQ(code_of(call(command)), "not_signed_in") << command;
  EXPECT_EQ(code_of(call("presence", {{"org", "o 1"}})), "not_signed_in");
  EXPECT_TRUE(fake.log().empty());
}

}  // namespace
}  // namespace account_plugin::testing
