// The end-to-end commands through the headless program: sealing and opening singly and in
// batches, the blind index, key sync, export and import.
#include "headless_service.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "vendrix_e2e/vendrix_e2e.hpp"

namespace account_plugin::testing {
namespace {

// Drives the commands as the signed-in user and checks both their answers and which failures end a
// whole batch. Tests pass the scope as "me", while exports, the fake's state and direct
// vendrix_e2e calls need the full name below. Where a command could not produce the input itself,
// a test takes the key from an export and seals with it directly.
const std::string kMine = "user:u-anna:dumvel";  // what "me" stands for

class E2eCommands : public HeadlessService {
 protected:
  void SetUp() override { sign_in(); }

  // EXPECT, since gtest's ASSERT cannot be used in a function that returns a value. After a
  // failure the error value is returned and the test goes on.
  Json ok(const std::string& command, const Json& args) {
    auto r = call(command, args);
    EXPECT_TRUE(r.ok) << command << ": " << r.error();
    return r.value;
  }
  std::string seal(const std::string& plain, const std::string& context = "notes") {
    return ok("e2e_seal", {{"scope", "me"}, {"context", context}, {"plain", plain}});
  }

  test_support::FakeE2e e2e{fake};
};

TEST_F(E2eCommands, SealedTextOpensOnlyUnderItsContext) {
  const std::string sealed = seal("Тайна клиента");
  EXPECT_TRUE(sealed.starts_with("e2e1.1.")) << sealed;
  EXPECT_EQ(ok("e2e_open", {{"scope", "me"}, {"context", "notes"}, {"sealed", sealed}}), "Тайна клиента");
  EXPECT_EQ(code_of(call("e2e_open", {{"scope", "me"}, {"context", "other"}, {"sealed", sealed}})), "e2e");
}

TEST_F(E2eCommands, BatchesKeepOrderAndTheirOwnFailureRules) {
  Json sealed = ok("e2e_seal_many", {{"scope", "me"}, {"context", "notes"}, {"items", {"один", "два"}}});
  ASSERT_EQ(sealed.size(), 2u);
  // An item that cannot be opened becomes null in its own place, so results still line up with the
  // input: three items in, three out.
  EXPECT_EQ(ok("e2e_open_many", {{"scope", "me"}, {"context", "notes"}, {"items", {sealed[0], "слово", sealed[1]}}}),
            Json::parse(R"(["один", null, "два"])"));
  EXPECT_EQ(ok("e2e_seal_many", {{"scope", "me"}, {"context", "notes"}, {"items", Json::array()}}), Json::array());

  // An empty list is answered before the scope is looked at; a bad scope otherwise ends it.
  fake.clear_log();
  EXPECT_EQ(ok("e2e_open_many", {{"scope", "team"}, {"context", "c"}, {"items", Json::array()}}), Json::array());
  EXPECT_TRUE(fake.log().empty());
  for (const char* command : {"e2e_open_many", "e2e_seal_many"})
    EXPECT_EQ(code_of(call(command, {{"scope", "team"}, {"context", "c"}, {"items", {"x"}}})), "invalid") << command;

  // Signed out, the same order of checks holds: an empty list is still answered, and one item is
  // enough to get not_signed_in.
  ASSERT_TRUE(call("sign_out").ok);
  EXPECT_EQ(ok("e2e_open_many", {{"scope", "me"}, {"context", "c"}, {"items", Json::array()}}), Json::array());
  for (const char* command : {"e2e_open_many", "e2e_seal_many"})
    EXPECT_EQ(code_of(call(command, {{"scope", "me"}, {"context", "c"}, {"items", {"x"}}})), "not_signed_in")
        << command;
}

TEST_F(E2eCommands, OpenedBytesThatAreNotTextAreRefusedAndDropped) {
  // Sealing makes the first key; before that the export has no scopes to take one from.
  seal("first key");
  const Json exported = Json::parse(ok("e2e_export", Json::object()).get<std::string>());
  auto key = vendrix_e2e::key_from_b64(exported["scopes"][kMine]["1"].get<std::string>());
  ASSERT_TRUE(key);
  // The bytes 0xff and 0xfe never occur in UTF-8. The seal itself is good, so the failure comes
  // from the check on the opened bytes.
  const std::vector<std::uint8_t> not_text{0xff, 0xfe, 0x41};
  const std::string sealed = vendrix_e2e::seal(key->key(), 1, kMine, "notes", not_text);

  auto single = call("e2e_open", {{"scope", "me"}, {"context", "notes"}, {"sealed", sealed}});
  EXPECT_EQ(single.value.dump(), R"({"code":"e2e","message":"Расшифрованное — не текст","status":0})");
  EXPECT_EQ(ok("e2e_open_many", {{"scope", "me"}, {"context", "notes"}, {"items", {sealed}}}), Json::parse("[null]"));
}

TEST_F(E2eCommands, ExportImportSyncAndAStableIndex) {
  EXPECT_EQ(ok("e2e_export", Json::object()), R"({"scopes":{},"v":1})");
  EXPECT_EQ(ok("e2e_import", {{"blob", R"({"scopes":{},"v":1})"}}), 0);

  const Json status = ok("e2e_sync", {{"scope", "me"}});
  EXPECT_EQ(status, Json::parse(R"({"scope":"user:u-anna:dumvel","version":1,"ready":true,"waiting":false})"));
  const Json hash = ok("e2e_hash", {{"scope", "me"}, {"value", "А12-345/2024"}});
  EXPECT_EQ(hash.get<std::string>().size(), 64u);

  // Makes the next sync move to key version 2. The hash must stay the same across it, or values
  // indexed earlier could no longer be found.
  e2e.locked([&] { e2e.scopes[kMine].rotate = true; });
  EXPECT_EQ(ok("e2e_sync", {{"scope", "me"}})["version"], 2);
  EXPECT_EQ(ok("e2e_hash", {{"scope", "me"}, {"value", "А12-345/2024"}}), hash);

  const std::string blob = ok("e2e_export", Json::object());
  // Both versions are exported, since texts sealed before the rotation still need the first key.
  // Importing keys already held answers 0, as the empty export did.
  EXPECT_EQ(Json::parse(blob)["scopes"][kMine].size(), 2u);
  EXPECT_EQ(ok("e2e_import", {{"blob", blob}}), 0);
  // Text that is not JSON and JSON without "scopes" get the same refusal.
  for (const char* unreadable : {"not json", R"({"v":1})"}) {
    auto r = call("e2e_import", {{"blob", unreadable}});
    EXPECT_EQ(r.value.dump(), R"({"code":"invalid","message":"Ключи команды в базе повреждены","status":0})");
  }
}

}  // namespace
}  // namespace account_plugin::testing
