// Account settings, devices, organisations, members, invitations and presence: what each
// operation sends and how replies map; password change and account deletion locally.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "util/json_text.hpp"

namespace vendrix_client::testing {
namespace {

using model::Role;
using store::SharedOffer;

std::string text(const json::Value& v) { return dumvel::util::json_text::to_text(v); }

// Turns a list into one JSON string through each item's to_json, so a single comparison covers
// field names, values, nulls and the order of the elements. An empty list gives an empty JSON
// array.
template <class T>
std::string list_text(const std::vector<T>& items) {
  json::Value list = json::Value::array();
  for (const auto& item : items) list.push_back(item.to_json());
  return text(list);
}

// Runs the account operations through one client, dumvel, signed in as Anna. It shares the
// fixture's session store and also has a second store, shared, where programs leave sign-in offers
// for one another. Tests that need another program build a second Client on the same shared store.
class AccountTest : public ClientTest {
 protected:
  void SetUp() override {
    // A failed sign-in here is fatal, so GoogleTest skips the test body. Clearing the log
    // afterwards matters to sent(), which would otherwise count the sign-in request along with the
    // operation's own.
    ASSERT_TRUE(dumvel.sign_in(fake.origin(), kAnna.email, kAnna.password));
    fake.clear_log();
  }
  // The one request an operation sent: "METHOD target body".
  std::string sent() {
    // Anything but exactly one logged request comes back as a count, such as "requests: 2", so the
    // caller's comparison fails and shows why. In that case the log is kept; after a single
    // request it is cleared, ready for the next call. An empty body adds no trailing space, which
    // is why the DELETE expectations end at the path.
    auto log = fake.log();
    if (log.size() != 1) return "requests: " + std::to_string(log.size());
    fake.clear_log();
    return log[0].method + " " + log[0].target + (log[0].body.empty() ? "" : " " + log[0].body);
  }
  // Must stay declared above dumvel: members are initialised in declaration order, and dumvel's
  // initialiser passes this pointer on.
  std::shared_ptr<MemoryStore> shared = std::make_shared<MemoryStore>();
  Client dumvel = Client(program(), store, shared);
};

TEST_F(AccountTest, OperationsWithoutAResultSendTheirRequest) {
  // Holds characters that would split or end a URL path if they were sent raw. An id like this has
  // to arrive as one segment, a%2Fb%3Fc%23d%25e%20f.
  const std::string weird = "a/b?c#d%e f";
  // The expected text pins which inputs are trimmed. change_email strips the spaces and newline
  // around the address but sends the password " pw " untouched; rename_org and transfer_org also
  // send their text with its spaces. Calls that have nothing to say still POST an empty object,
  // {}. leave_org finds its own user id, u-anna, from the sign-in and so needs no extra request.
  struct Case {
    std::function<client::Result<void>()> run;
    std::string request;
  } cases[] = {
      {[&] { return dumvel.change_email("  New@Example.test\n", " pw "); },
       R"(POST /v1/me/email {"new_email":"New@Example.test","password":" pw "})"},
      {[&] { return dumvel.resend_verification(); }, "POST /v1/auth/verify-email/resend {}"},
      {[&] { return dumvel.end_device(weird); }, "DELETE /v1/me/sessions/a%2Fb%3Fc%23d%25e%20f"},
      {[&] { return dumvel.rename_org(weird, " Бюро "); }, R"(PATCH /v1/orgs/a%2Fb%3Fc%23d%25e%20f {"name":" Бюро "})"},
      {[&] { return dumvel.delete_org("o1"); }, "DELETE /v1/orgs/o1"},
      {[&] { return dumvel.set_role("o1", "u/2", Role::admin); }, R"(PUT /v1/orgs/o1/members/u%2F2 {"role":"admin"})"},
      {[&] { return dumvel.remove_member("o1", "u2"); }, "DELETE /v1/orgs/o1/members/u2"},
      {[&] { return dumvel.leave_org("o 1"); }, "DELETE /v1/orgs/o%201/members/u-anna"},
      {[&] { return dumvel.transfer_org("o1", " u2 "); }, R"(POST /v1/orgs/o1/transfer {"user_id":" u2 "})"},
      {[&] { return dumvel.revoke_invite("o1", "i#1"); }, "DELETE /v1/orgs/o1/invites/i%231"},
      {[&] { return dumvel.accept_invite("i?1"); }, "POST /v1/me/invites/i%3F1/accept {}"},
      {[&] { return dumvel.decline_invite("i1"); }, "DELETE /v1/me/invites/i1"},
  };
  // Runs each case three times, once per reply, so every operation is checked against an empty
  // 204, an unrelated JSON body and a body that is not JSON.
  for (auto& c : cases) {
    // Any 2xx with an empty body or any JSON succeeds; plain text does not.
    for (auto reply : {Script::reply(204, ""), Script::reply(200, R"({"whatever":[1]})"), Script::reply(200, "ok")}) {
      // Cuts the target out of "METHOD target body". For "POST /v1/auth/verify-email/resend {}"
      // the spaces are at 4 and 33, so 28 characters are taken from position 5. Without a body the
      // second find gives npos, the count becomes huge and substr stops at the end of the string.
      const std::string path = c.request.substr(c.request.find(' ') + 1, c.request.find(' ', c.request.find(' ') + 1) - c.request.find(' ') - 1);
      // Scripts are registered by method and path, so a query would be cut off here. The ids in
      // the table have their "?" encoded as %3F, so their paths pass through whole.
      fake.script(c.request.substr(0, c.request.find(' ')), path.substr(0, path.find('?')), reply);
      auto r = c.run();
      // Checked before the result, and needed on each round: it also empties the log, without
      // which the next round would report two requests.
      EXPECT_EQ(sent(), c.request);
      // A 2xx status alone is not success: "ok" does not parse as JSON, so the call fails with an
      // unexpected reply that still carries the status 200.
      if (reply.body == "ok") {
        EXPECT_EQ(r.error(), Error::unexpected_reply(200)) << c.request;
      } else {
        EXPECT_TRUE(r) << c.request << ": " << r.error().message;
      }
    }
  }
  // The address is refused locally, before any connection, so the log that the last sent() emptied
  // has to stay empty.
  EXPECT_TRUE(dumvel.forgot_password("ftp://x", "a").error().code == "invalid");
  EXPECT_TRUE(fake.log().empty());
  // Password reset has to work without a session, which is why the server address is an argument.
  // The log is cleared after signing out so that sent() sees just the reset request.
  dumvel.sign_out();
  fake.clear_log();
  fake.script("POST", "/v1/auth/password-reset/request", Script::reply(204, ""));
  // The "/" added to the origin must not turn the target into "//v1/...", and the spaces around
  // the email are dropped.
  EXPECT_TRUE(dumvel.forgot_password(fake.origin() + "/", " A@b.test "));
  EXPECT_EQ(sent(), R"(POST /v1/auth/password-reset/request {"email":"A@b.test"})");
}

TEST_F(AccountTest, LeaveOrgAsksWhoTheUserIsOnlyWhenItMustAndStopsWhenThatFails) {
  // The token is issued directly by the fake and handed to adopt with the email alone. This client
  // therefore starts without a user id, unlike dumvel, and has to ask for it before it can build
  // the member path.
  auto issued = fake.issue("u-anna");
  auto adopted_store = std::make_shared<MemoryStore>();
  Client adopted = Client(program(), adopted_store);
  ASSERT_TRUE(adopted.adopt(fake.origin(), kAnna.email, issued.refresh));
  // The 500 serves one request. The first leave_org stops at it and passes the error on, and no
  // DELETE may go out, since the path would lack a user id.
  fake.script("GET", "/v1/me", Script::reply(500, "{}"));
  EXPECT_EQ(adopted.leave_org("o1").error().status, 500);
  EXPECT_EQ(fake.hits("/v1/orgs/o1/members/u-anna"), 0);
  fake.script("DELETE", "/v1/orgs/o1/members/u-anna", Script::reply(204, ""));
  ASSERT_TRUE(adopted.leave_org("o1"));
  // One lookup per attempt: the failed one left nothing to reuse, and the second was answered by
  // the fake itself before the DELETE was sent.
  EXPECT_EQ(fake.hits("/v1/me"), 2);
}

TEST_F(AccountTest, ListsAndRecordsMapFieldByField) {
  // A device may come as an object or as a positional array of id, label, ip, user agent, issued
  // and last seen, and both forms may appear in one list. Absent or null ip and user agent become
  // null, a missing current becomes false, and the unknown "extra" is dropped.
  fake.script("GET", "/v1/me/sessions", Script::reply(200, R"([
    {"id":"s1","device_label":"Dumvel","ip":"10.0.0.2","user_agent":"UA","issued_at":"2024-01-01T00:00:00Z","last_seen_at":"t2","current":true,"extra":1},
    {"id":"s2","device_label":"Notes","issued_at":"t3","last_seen_at":"t4"},
    ["s3","Old",null,null,"t5","t6"]])"));
  auto devices = dumvel.devices();
  ASSERT_TRUE(devices) << devices.error().message;
  EXPECT_EQ(list_text(*devices),
            R"([{"id":"s1","label":"Dumvel","ip":"10.0.0.2","userAgent":"UA","signedInAt":"2024-01-01T00:00:00Z","lastSeenAt":"t2","current":true},)"
            R"({"id":"s2","label":"Notes","ip":null,"userAgent":null,"signedInAt":"t3","lastSeenAt":"t4","current":false},)"
            R"({"id":"s3","label":"Old","ip":null,"userAgent":null,"signedInAt":"t5","lastSeenAt":"t6","current":false}])");

  // Covers the defaults: an absent or null my_role reads as owner, and an absent or null
  // member_count as 1. An explicit 0 stays 0, as o3 shows. The module values differ by case and by
  // a trailing space to test the filter below.
  const std::string orgs = R"([
    {"id":"o1","name":"Бюро","module":"dumvel","profile":"law","my_role":"admin","member_count":7},
    {"id":"o2","name":"B","module":"Dumvel","profile":"","my_role":null},
    {"id":"o3","name":"C","module":"dumvel ","profile":"","member_count":0},
    {"id":"o4","name":"D","module":"","profile":"","member_count":null}])";
  // The filter compares module names exactly: "dumvel" matches o1 but neither "Dumvel" nor "dumvel
  // ". No filter and an empty one differ, since nullopt returns all four and "" returns just o4,
  // whose module is empty.
  struct Filter {
    std::optional<std::string> module;
    std::string ids;
  } filters[] = {{std::nullopt, "o1o2o3o4"}, {"dumvel", "o1"}, {"", "o4"}};
  for (const auto& f : filters) {
    // Scripted inside the loop because a scripted reply is used up by one request.
    fake.script("GET", "/v1/orgs", Script::reply(200, orgs));
    auto list = dumvel.orgs(f.module);
    ASSERT_TRUE(list) << list.error().message;
    // Joining the ids checks the order of the list as well as its contents.
    std::string ids;
    for (const auto& o : *list) ids += o.id;
    EXPECT_EQ(ids, f.ids);
  }
  fake.script("GET", "/v1/orgs", Script::reply(200, orgs));
  EXPECT_EQ(list_text(dumvel.orgs().value()),
            R"([{"id":"o1","name":"Бюро","module":"dumvel","profile":"law","role":"admin","members":7},)"
            R"({"id":"o2","name":"B","module":"Dumvel","profile":"","role":"owner","members":1},)"
            R"({"id":"o3","name":"C","module":"dumvel ","profile":"","role":"owner","members":0},)"
            R"({"id":"o4","name":"D","module":"","profile":"","role":"owner","members":1}])");

  // The org id is encoded here too, and display_name and joined_at are renamed to name and
  // joinedAt on the way out.
  fake.script("GET", "/v1/orgs/o%2F1/members", Script::reply(200, R"([{"user":"u1","email":"e","display_name":"Н","role":"guest","joined_at":"j"}])"));
  EXPECT_EQ(list_text(dumvel.members("o/1").value()), R"([{"user":"u1","email":"e","name":"Н","role":"guest","joinedAt":"j"}])");

  fake.script("GET", "/v1/orgs/o1/invites", Script::reply(200, R"([{"id":"i1","email":"x@y","role":"member","created_at":"c 1","expires_at":"e"}])"));
  EXPECT_EQ(list_text(dumvel.org_invites("o1").value()), R"([{"id":"i1","email":"x@y","role":"member","sentAt":"c 1","expiresAt":"e"}])");

  // Invitations are not filtered by module: the one for "other" stays in the list. A missing
  // invited_by becomes an empty string, while a null one makes the list unreadable in the next
  // test.
  fake.script("GET", "/v1/me/invites", Script::reply(200, R"([
    {"id":"i1","org":"o1","org_name":"Бюро","module":"other","profile":"p","role":"owner","invited_by":"Анна","expires_at":"e"},
    {"id":"i2","org":"o2","org_name":"B","module":"dumvel","profile":"","role":"guest","expires_at":"f","x":1}])"));
  EXPECT_EQ(list_text(dumvel.my_invites().value()),
            R"([{"id":"i1","org":"o1","orgName":"Бюро","module":"other","profile":"p","role":"owner","invitedBy":"Анна","expiresAt":"e"},)"
            R"({"id":"i2","org":"o2","orgName":"B","module":"dumvel","profile":"","role":"guest","invitedBy":"","expiresAt":"f"}])");

  fake.script("GET", "/v1/orgs/o1/presence", Script::reply(200, R"([{"user":"u1","program":"dumvel","device":"d","name":"n","since":"s","x":2}])"));
  EXPECT_EQ(list_text(dumvel.presence("o1").value()), R"([{"user":"u1","program":"dumvel","device":"d","name":"n","since":"s"}])");

  // Records sent back by creating calls.
  fake.clear_log();
  // The reply has neither my_role nor member_count, so the new organisation gets the same defaults
  // as in the list: owner and 1 member. In the request the name is trimmed but the profile keeps
  // its spaces.
  fake.script("POST", "/v1/orgs", Script::reply(201, R"({"id":"o9","name":"Новая","module":"dumvel","profile":"p"})"));
  EXPECT_EQ(text(dumvel.create_org("  Новая ", " p ").value().to_json()),
            R"({"id":"o9","name":"Новая","module":"dumvel","profile":"p","role":"owner","members":1})");
  EXPECT_EQ(sent(), R"(POST /v1/orgs {"name":"Новая","profile":" p "})");
  // Surrounding whitespace is removed from the email, tabs included; invite below does the same
  // with a newline.
  fake.script("POST", "/v1/orgs/o1/members", Script::reply(200, R"({"user":"u2","email":"B@x","display_name":"Б","role":"member","joined_at":"j"})"));
  EXPECT_EQ(dumvel.add_member("o1", " B@x\t", Role::member).value().user, "u2");
  EXPECT_EQ(sent(), R"(POST /v1/orgs/o1/members {"email":"B@x","role":"member"})");
  fake.script("POST", "/v1/orgs/o1/invites", Script::reply(200, R"({"id":"i3","email":"C@x","role":"guest","created_at":"c","expires_at":"e"})"));
  EXPECT_EQ(dumvel.invite("o1", "\n C@x ", Role::guest).value().id, "i3");
  EXPECT_EQ(sent(), R"(POST /v1/orgs/o1/invites {"email":"C@x","role":"guest"})");
  // This reply wraps the record in "user". The display name is sent with its spaces, and the
  // returned name is the one in the reply.
  fake.script("PATCH", "/v1/me", Script::reply(200, R"({"user":{"id":"u-anna","email":"anna@example.test","display_name":"Анна К."}})"));
  EXPECT_EQ(dumvel.rename(" Анна К. ").value().name, "Анна К.");
  EXPECT_EQ(sent(), R"(PATCH /v1/me {"display_name":" Анна К. "})");
  // A successful rename also updates the local status, with the name the service returned and not
  // the text that was typed.
  EXPECT_EQ(dumvel.status().name, "Анна К.");
}

TEST_F(AccountTest, OneUnreadableElementFailsTheWholeList) {
  // Each run returns the error, or nullopt if the call succeeded. The first body has a good
  // element before the bad one, so a parser that skipped bad elements would pass it. Others lack a
  // required field, hold a negative count or are empty. Null is not always the same as absent:
  // current and invited_by may be missing, but null is refused.
  struct Case {
    std::string path;
    std::string body;
    std::function<std::optional<Error>()> run;
  } cases[] = {
      {"/v1/orgs", R"([{"id":"o","name":"n","module":"m","profile":"p"},{"id":"o","name":"n","module":"m","profile":"p","my_role":"Admin"}])",
       [&] { auto r = dumvel.orgs(); return r ? std::nullopt : std::optional(r.error()); }},
      {"/v1/orgs", R"([{"id":"o","name":"n","module":"m"}])", [&] { auto r = dumvel.orgs(); return r ? std::nullopt : std::optional(r.error()); }},
      {"/v1/orgs", R"([{"id":"o","name":"n","module":"m","profile":"p","member_count":-1}])", [&] { auto r = dumvel.orgs(); return r ? std::nullopt : std::optional(r.error()); }},
      {"/v1/orgs", "", [&] { auto r = dumvel.orgs(); return r ? std::nullopt : std::optional(r.error()); }},
      {"/v1/orgs/o/members", R"([{"user":"u","email":"e","display_name":null,"role":"member","joined_at":"j"}])",
       [&] { auto r = dumvel.members("o"); return r ? std::nullopt : std::optional(r.error()); }},
      {"/v1/me/sessions", R"([{"id":"s","device_label":"d","last_seen_at":"t"}])",
       [&] { auto r = dumvel.devices(); return r ? std::nullopt : std::optional(r.error()); }},
      {"/v1/me/sessions", R"([{"id":"s","device_label":"d","issued_at":"t","last_seen_at":"t","current":null}])",
       [&] { auto r = dumvel.devices(); return r ? std::nullopt : std::optional(r.error()); }},
      {"/v1/me/invites", R"([{"id":"i","org":"o","org_name":"n","module":"m","profile":"p","role":"guest","invited_by":null,"expires_at":"e"}])",
       [&] { auto r = dumvel.my_invites(); return r ? std::nullopt : std::optional(r.error()); }},
      {"/v1/orgs/o/invites", R"([{"id":"i","email":"e","role":"guest","created_at":"c"}])",
       [&] { auto r = dumvel.org_invites("o"); return r ? std::nullopt : std::optional(r.error()); }},
      {"/v1/orgs/o/presence", "", [&] { auto r = dumvel.presence("o"); return r ? std::nullopt : std::optional(r.error()); }},
  };
  for (auto& c : cases) {
    fake.script("GET", c.path, Script::reply(200, c.body));
    auto e = c.run();
    // Stops if the call succeeded, because the next line dereferences the optional.
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(*e, Error::unexpected_reply(200)) << c.body;
  }
}

TEST_F(AccountTest, ChangePasswordSignsInAgainOrSaysWhyNot) {
  // Another program on the same shared store but signed in as Boris. His offer belongs to a
  // different account, so nothing done to Anna's may remove it.
  Client notes(Program{"notes", "Заметки", "1"}, std::make_shared<MemoryStore>(), shared);
  ASSERT_TRUE(notes.sign_in(fake.origin(), kBoris.email, kBoris.password));
  ASSERT_EQ(store::read_offers(*shared).size(), 2u);

  // Refused by the service: the error as it came, the session and offers stay.
  auto refused = dumvel.change_password("wrong", "new pw");
  EXPECT_EQ(refused.error(), Error("Неверный пароль", "wrong_password", 403));
  EXPECT_TRUE(dumvel.status().signed_in);
  EXPECT_EQ(store::read_offers(*shared).size(), 2u);

  // Changed: every old session is gone on the service, the new sign-in's offer is in front.
  auto changed = dumvel.change_password(kAnna.password, " new pw ");
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->id, "u-anna");
  auto offers = store::read_offers(*shared);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0].module, "dumvel");
  // The refused attempt went to the same path, so the last entry is the one that succeeded. Both
  // passwords travel with their outer spaces.
  EXPECT_EQ(fake.log("/v1/me/password").back().body, R"({"current_password":" пароль 1 ","new_password":" new pw "})");
  // One token is left, the one from the new sign-in; two would mean the old session survived the
  // change.
  EXPECT_EQ(fake.refresh_tokens("u-anna").size(), 1u);

  // Changed, but the new sign-in fails: prefixed message, signed out, no own offer.
  fake.script("POST", "/v1/auth/login", Script::close());
  auto half = dumvel.change_password(" new pw ", "third");
  ASSERT_FALSE(half);
  // Two prefixes stack up: the one for a changed password with a failed sign-in, then the usual
  // one for an unreachable server. The rest is the transport's own wording, so just the beginning
  // is compared. The code "offline" comes through unchanged.
  EXPECT_TRUE(half.error().message.starts_with("Пароль изменён, но войти с ним не удалось: Не удалось связаться с сервером: "))
      << half.error().message;
  EXPECT_EQ(half.error().code, "offline");
  EXPECT_FALSE(dumvel.status().signed_in);
  offers = store::read_offers(*shared);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].module, "notes");
}

TEST_F(AccountTest, DeleteAccountDropsEveryOfferOfTheAccount) {
  Client notes(Program{"notes", "Заметки", "1"}, std::make_shared<MemoryStore>(), shared);
  ASSERT_TRUE(notes.sign_in(fake.origin(), kAnna.email, kAnna.password));
  // Written straight into the store, with no client behind it. It has the same server but Boris's
  // email, so it shows that deletion matches the whole account and not the server alone.
  store::put_offer(*shared, {fake.origin(), kBoris.email, "", "third", "Третья", "c"});
  ASSERT_EQ(store::read_offers(*shared).size(), 2u);  // one per account: notes replaced dumvel's

  // The raw text is kept so that a refused deletion can be shown to leave the shared store exactly
  // as it was.
  const std::string before = shared->load().value().value_or("");
  EXPECT_EQ(dumvel.delete_account("wrong").error().code, "wrong_password");
  EXPECT_TRUE(dumvel.status().signed_in);
  EXPECT_EQ(shared->load().value().value_or(""), before);

  // Drops the refused attempt from the log, so that entry 0 below is the deletion that succeeded.
  fake.clear_log();
  ASSERT_TRUE(dumvel.delete_account(kAnna.password));
  EXPECT_EQ(fake.log("/v1/me").at(0).body, R"({"password":" пароль 1 "})");
  auto offers = store::read_offers(*shared);
  // Anna's offer is gone although notes wrote it last: offers are removed by account, whichever
  // program left them.
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].module, "third");
  Status s = dumvel.status();
  EXPECT_FALSE(s.signed_in);
  // Deletion ends the session but keeps the email and name in the status.
  EXPECT_EQ(s.email, kAnna.email);
  EXPECT_EQ(s.name, "Анна");
}

TEST_F(AccountTest, OrganisationsAgainstTheFakesData) {
  // No replies are scripted in this test, so the fake answers from its own records and each step
  // depends on the ones before it.
  auto created = dumvel.create_org(" Бюро ", "law");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->module, "dumvel");  // the service takes it from the client header
  // The id needs encoding in every path, and the module differs from dumvel's. The filtered list
  // below therefore has one organisation and the unfiltered one two.
  fake.add_org("a/b?c", "Чужая", "other", "u-anna");
  auto mine = dumvel.orgs(std::string("dumvel"));
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(text(mine->at(0).to_json()),
            R"({"id":")" + created->id + R"(","name":"Бюро","module":"dumvel","profile":"","role":"owner","members":1})");
  EXPECT_EQ(dumvel.orgs()->size(), 2u);

  ASSERT_TRUE(dumvel.add_member("a/b?c", kBoris.email, Role::admin));
  auto members = dumvel.members("a/b?c");
  ASSERT_TRUE(members);
  EXPECT_EQ(list_text(*members),
            R"([{"user":"u-anna","email":"anna@example.test","name":"Анна","role":"owner","joinedAt":"2024-01-01T00:00:00Z"},)"
            R"({"user":"u-boris","email":"boris@example.test","name":"Борис","role":"admin","joinedAt":"2024-01-01T00:00:00Z"}])");

  // Boris gets a session store of his own, because using Anna's would mix the two sessions.
  Client boris(Program{"dumvel", "Dumvel", "1"}, std::make_shared<MemoryStore>());
  ASSERT_TRUE(boris.sign_in(fake.origin(), kBoris.email, kBoris.password));
  auto seen = boris.orgs();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->at(0).role, Role::admin);
  EXPECT_EQ(seen->at(0).members, 2u);
  // An admin may not add members in the fake; its 403 must come through with message, code and
  // status intact.
  EXPECT_EQ(boris.add_member("a/b?c", kAnna.email, Role::guest).error(), Error("Только владелец", "forbidden", 403));
  // Uses Boris's own id from his sign-in, so it is his membership that ends and his list that
  // becomes empty.
  ASSERT_TRUE(boris.leave_org("a/b?c"));
  EXPECT_TRUE(boris.orgs()->empty());
}

TEST(Roles, ExactNamesOnly) {
  // Each name must survive the trip to a Role and back. Names are matched without trimming or case
  // folding, so "owner " and "Owner" give no role at all.
  for (const char* name : {"guest", "member", "admin", "owner"}) EXPECT_EQ(model::role_name(*model::role_from(name)), name);
  for (const char* name : {"Owner", "", "viewer", "owner "}) EXPECT_FALSE(model::role_from(name)) << name;
}

}  // namespace
}  // namespace vendrix_client::testing
