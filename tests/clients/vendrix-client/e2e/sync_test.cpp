// Key scopes, key sync, sealing and opening against the fake service's e2e routes.
#include <gtest/gtest.h>

#include "stores.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "support/fake_service/fake_service.hpp"
#include "vendrix_client/client.hpp"
#include "vendrix_client/e2e/keyring.hpp"
#include "vendrix_e2e/vendrix_e2e.hpp"

namespace vendrix_client::e2e {
namespace {

namespace lib = vendrix_e2e;
using nlohmann::json;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One computer of a user: its own key store and its own refresh token. Two of these on one service
// act as two devices of the same account.
struct Device {
  // Declared before `client`, because members are initialised in this order and the client is
  // given this pointer.
  std::shared_ptr<test::TestStore> keys = std::make_shared<test::TestStore>();
  Client client;

  // A signed-in client with its own key store; `user` is the id the session knows ("" for
  // a session that has not learnt it yet).
  Device(test_support::FakeService& service, const std::string& user)
      : client(Client(Program{"dumvel", "Dumvel", "1.4.3"},
                      std::make_shared<MemoryStore>(
                          Saved{service.origin(), "Me@X.ru", "Me", user, service.issue("u1").refresh}.to_text()))
                   .with_keys(keys)) {}

  // Reads the first account in the store without checks, so something must have made the identity
  // already, such as a sync or a seal.
  Account entry() { return parse_keyring(*keys->text)->accounts.begin()->second; }
  // The key text held for (scope, version), or "" when none.
  std::string key(std::string_view scope, std::uint32_t version) {
    // A failed lookup is recorded as a test failure and also gives "", so an empty result without
    // a failure means that the key is not held.
    auto found = client.e2e_key(scope, version);
    if (!found) ADD_FAILURE() << found.error().message;
    return found && *found ? lib::key_to_b64((*found)->key.key()) : std::string();
  }
};

// Member order matters: the fake routes attach to the service, the user is added next, and the
// devices come last because their constructor issues a token for u1. Both devices belong to that
// user and start with empty key stores.
struct Sync : ::testing::Test {
  test_support::FakeService service;
  test_support::FakeE2e fake{service};
  const bool seeded = seed();  // before the devices, which sign in as u1
  Device a{service, "u1"};
  Device b{service, "u1"};

  bool seed() {
    service.add_user({"u1", "me@x.ru", "pw", "Me", true, {"dumvel"}});
    return true;
  }
  int requests() { return static_cast<int>(service.log().size()); }
  // Requests whose method and target begin with `prefix` ("GET /v1/e2e/scopes/").
  int count(const std::string& prefix) {
    // Counts over the whole log since the fixture was built, so a test that cares about one step
    // compares with an earlier count.
    int n = 0;
    for (const auto& r : service.log()) n += (r.method + " " + r.target).starts_with(prefix) ? 1 : 0;
    return n;
  }
  // A length other than 32 gives text that decodes properly but is no key.
  std::string b64_of(std::uint8_t fill, std::size_t n = 32) { return lib::to_base64(std::vector<std::uint8_t>(n, fill)); }
};

TEST_F(Sync, TwoDevicesShareAnOrganisationScope) {
  // Registered before the scope exists, so the first creation already has a second device to wrap
  // the key for.
  fake.add_device("u1", "dumvel", "sim-1");

  // No key is held yet, so sealing first creates version 1. That takes one post, with a grant for
  // the simulated device and one for the creator itself.
  auto item = a.client.e2e_seal("org:t", "dumvel.case", bytes("Иск подан"));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(lib::version_of(*item), 1u);
  ASSERT_EQ(fake.posts.size(), 1u);
  EXPECT_TRUE(fake.posts[0].create);
  ASSERT_EQ(fake.posts[0].grants.size(), 2u);
  EXPECT_EQ(fake.posts[0].grants[0].first, "sim-1");
  EXPECT_EQ(fake.posts[0].grants[1].first, a.entry().device);
  EXPECT_EQ(fake.open_grant("org:t", 1, "sim-1"), a.key("org:t", 1));

  // The failed attempt is still needed: it registers b with the service, which is how a's next
  // sync finds it waiting.
  auto early = b.client.e2e_open("org:t", "dumvel.case", *item);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, "e2e_waiting");
  EXPECT_EQ(early.error().message, "Подключаемся к команде: ключ выдаст программа коллеги, как только будет в сети");

  auto granted = a.client.e2e_sync("org:t");
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->to_json().dump(), "{\"scope\":\"org:t\",\"version\":1,\"ready\":true,\"waiting\":false}");
  // No explicit sync on b: opening fetches the granted key by itself.
  EXPECT_EQ(b.client.e2e_open("org:t", "dumvel.case", *item), bytes("Иск подан"));

  // Taken while version 1 is the newest. The same value is expected after the rotation, on both
  // devices, so the blind index must not depend on the newest version.
  const auto index = a.client.e2e_hash("org:t", bytes("7701234567"));
  // Asks the next sync to make a new version. Device a creates version 2 and wraps it for the
  // others, which the simulated device's grant and b's sync then confirm.
  fake.scopes["org:t"].rotate = true;
  auto rotated = a.client.e2e_sync("org:t");
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->version, 2u);
  EXPECT_TRUE(rotated->ready);
  EXPECT_EQ(fake.open_grant("org:t", 2, "sim-1"), a.key("org:t", 2));
  ASSERT_TRUE(b.client.e2e_sync("org:t"));
  EXPECT_EQ(b.key("org:t", 2), a.key("org:t", 2));

  // Both versions are held on both devices by now, so the seal, open and hash calls below must add
  // no request.
  const int before = requests();
  auto newer = a.client.e2e_seal("org:t", "dumvel.case", bytes("x"));
  EXPECT_EQ(lib::version_of(*newer), 2u);
  EXPECT_EQ(a.client.e2e_open("org:t", "dumvel.case", *item), bytes("Иск подан"));
  EXPECT_EQ(a.client.e2e_hash("org:t", bytes("7701234567")), index);
  EXPECT_EQ(b.client.e2e_hash("org:t", bytes("7701234567")), index);
  EXPECT_EQ(requests(), before);  // every key was held
}

// The service forgets a scope (shows version 0) while this device holds version 1 and a
// colleague still waits: version 1 is made again from the held key, so what was sealed
// before and after opens on both sides and the blind index stays the same.
TEST_F(Sync, AScopeTheServiceForgotIsMadeAgainFromTheHeldKey) {
  auto before = a.client.e2e_seal("org:t", "dumvel.case", bytes("до сброса"));
  ASSERT_TRUE(before) << before.error().message;
  const auto index = a.client.e2e_hash("org:t", bytes("7701234567"));
  ASSERT_EQ(b.client.e2e_sync("org:t")->waiting, true);  // registered, not yet granted
  // Kept as text so that the key made after the reset can be compared with it; a fresh random key
  // would leave the earlier item closed to b.
  const std::string held = a.key("org:t", 1);

  // Dropping the scope makes the service show version 0 again, while a's own store still holds
  // version 1.
  fake.scopes.erase("org:t");
  fake.posts.clear();
  auto again = a.client.e2e_sync("org:t");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, (E2eStatus{"org:t", 1, true, false}));
  ASSERT_FALSE(fake.posts.empty());
  EXPECT_TRUE(fake.posts[0].create);
  EXPECT_EQ(a.key("org:t", 1), held);

  // The sync on a has also granted the key to b, which was registered before the reset.
  ASSERT_TRUE(b.client.e2e_sync("org:t")->ready);
  EXPECT_EQ(b.key("org:t", 1), held);
  auto after = a.client.e2e_seal("org:t", "dumvel.case", bytes("после сброса"));
  EXPECT_EQ(b.client.e2e_open("org:t", "dumvel.case", *before), bytes("до сброса"));
  EXPECT_EQ(b.client.e2e_open("org:t", "dumvel.case", *after), bytes("после сброса"));
  auto theirs = b.client.e2e_seal("org:t", "dumvel.case", bytes("от коллеги"));
  EXPECT_EQ(a.client.e2e_open("org:t", "dumvel.case", *theirs), bytes("от коллеги"));
  EXPECT_EQ(b.client.e2e_hash("org:t", bytes("7701234567")), index);
}

TEST_F(Sync, GrantsEveryHeldVersionInOrderToPendingOnly) {
  // The fake keeps asking for another version after each creation. One sync follows it through
  // versions 1, 2 and 3 and then stops, reporting version 3 as ready.
  fake.keep_rotating = true;
  auto made = a.client.e2e_sync("org:g");
  ASSERT_TRUE(made) << made.error().message;  // a successful third creation is a success
  EXPECT_EQ(*made, (E2eStatus{"org:g", 3, true, false}));
  EXPECT_EQ(fake.posts.size(), 3u);

  fake.keep_rotating = false;
  // The scope itself still carries the request from the last creation, so it is cleared too;
  // otherwise the next sync would create version 4.
  fake.scopes["org:g"].rotate = false;
  fake.add_device("u1", "dumvel", "sim-a");
  fake.add_device("u2", "other", "sim-b");
  fake.posts.clear();
  ASSERT_TRUE(a.client.e2e_sync("org:g"));
  ASSERT_EQ(fake.posts.size(), 3u);
  for (std::uint32_t v = 1; v <= 3; ++v) {
    // Posts must come in version order: index 0 carries version 1 and index 2 carries version 3.
    // Each holds two grants, for sim-a and sim-b, and none for the device that is already served.
    const auto& p = fake.posts[v - 1];
    EXPECT_EQ(p.version, v);
    EXPECT_FALSE(p.create);
    ASSERT_EQ(p.grants.size(), 2u);
    for (const char* sim : {"sim-a", "sim-b"}) EXPECT_EQ(fake.open_grant("org:g", v, sim), a.key("org:g", v));
  }
  fake.posts.clear();
  ASSERT_TRUE(a.client.e2e_sync("org:g"));  // nobody waits: nothing sent
  EXPECT_TRUE(fake.posts.empty());
}

TEST_F(Sync, ThreeConflictsEndTheSyncWithNothingStored) {
  // Each of the three attempts reads the scope again and posts a creation that the service
  // refuses. The device is registered once, before the attempts, hence one PUT against three GETs
  // and three posts.
  fake.conflicts = 3;
  auto synced = a.client.e2e_sync("org:c");
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), Error("Ключ команды меняется сразу с нескольких компьютеров — повторите", "e2e", 0));
  EXPECT_EQ(count("PUT /v1/e2e/devices/"), 1);
  EXPECT_EQ(count("GET /v1/e2e/scopes/"), 3);
  EXPECT_EQ(fake.posts.size(), 3u);
  // The keys made for the refused creations must not be kept, or this device would seal with a key
  // that nobody else can get.
  EXPECT_FALSE(*a.client.e2e_key("org:c", std::nullopt));
}

TEST_F(Sync, AnotherDeviceCreatedFirst) {
  // Another device's creation wins the race. Device a drops the key it made, sees version 1 as
  // existing but not granted to it, and reports waiting instead of ready.
  fake.race = true;
  auto synced = a.client.e2e_sync("org:r");
  ASSERT_TRUE(synced);
  EXPECT_EQ(*synced, (E2eStatus{"org:r", 1, false, true}));
  EXPECT_FALSE(*a.client.e2e_key("org:r", std::nullopt));
  EXPECT_EQ(a.client.e2e_seal("org:r", "c", bytes("x")).error().code, "e2e_waiting");
}

TEST_F(Sync, ViewsThatChangeNothing) {
  ASSERT_TRUE(a.client.e2e_sync("org:v"));  // holds version 1
  const Account me = a.entry();
  const auto secret = lib::key_from_b64(me.secret.str());
  // The planted keys are wrapped for a's real public key and with matching scope, version and
  // device, so they could be unwrapped. What keeps them out must therefore be the version rules.
  const std::string pub = lib::device_public(secret->key());
  const lib::Secret planted = lib::new_space_key();
  const std::string stored = *a.keys->text;

  // a planted key for the held version, and a key above the view's version
  fake.extra_keys = {{{"version", 1}, {"wrapped", *lib::wrap(planted.key(), pub, lib::wrap_aad("org:v", 1, me.device))}},
                     {{"version", 2}, {"wrapped", *lib::wrap(planted.key(), pub, lib::wrap_aad("org:v", 2, me.device))}},
                     {{"version", 0}, {"wrapped", *lib::wrap(planted.key(), pub, lib::wrap_aad("org:v", 0, me.device))}}};
  // The view is at version 1: the key for version 1 clashes with the held one, version 2 lies
  // above the view and version 0 is out of range, so the stored text stays the same byte for byte.
  ASSERT_TRUE(a.client.e2e_sync("org:v"));
  EXPECT_EQ(*a.keys->text, stored);

  fake.extra_keys.clear();
  // One above the highest version the keyring accepts, so the whole reply is refused although its
  // status is 200.
  fake.view_version = 1'000'000'000;
  auto high = a.client.e2e_sync("org:v");
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error(), Error("Неожиданный ответ сервера", "bad_reply", 200));
  EXPECT_EQ(*a.keys->text, stored);

  fake.view_version.reset();
  fake.view_scope = "org:other";
  const int puts = count("PUT ");
  auto other = a.client.e2e_sync("org:fresh");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Error("Сервер назвал другое пространство ключей", "e2e", 0));
  // The device is registered before the view is read, so one PUT goes out even though the view is
  // then refused.
  EXPECT_EQ(count("PUT "), puts + 1);
  EXPECT_EQ(*a.keys->text, stored);
  EXPECT_TRUE(fake.posts.size() == 1u);  // only the first creation
}

TEST_F(Sync, UnusablePendingKeysSendNoGrant) {
  // Zero bytes of the right length: a check of the base64 and the length alone would let this key
  // through.
  const std::string low_order = b64_of(0);
  for (const std::string& bad : {low_order, b64_of(7, 33), std::string("not base64")}) {
    fake.posts.clear();
    fake.extra_pending = {{{"device", "evil"}, {"public_key", bad}}};
    auto created = a.client.e2e_sync("org:p" + std::to_string(bad.size()));  // a new scope: the create step
    ASSERT_FALSE(created) << bad;
    EXPECT_EQ(created.error(), Error("шифрование команды: открытый ключ устройства", "e2e", 0));
    // One unusable key stops the whole creation before anything is sent, not just the grant for
    // that device.
    EXPECT_TRUE(fake.posts.empty()) << bad;
  }
  fake.extra_pending.clear();
  // Now the other path: version 1 is held, so the bad key is met in the grant step and not during
  // creation.
  ASSERT_TRUE(a.client.e2e_sync("org:held"));
  fake.extra_pending = {{{"device", "evil"}, {"public_key", low_order}}};
  fake.posts.clear();
  EXPECT_EQ(a.client.e2e_sync("org:held").error().message, "шифрование команды: открытый ключ устройства");
  EXPECT_TRUE(fake.posts.empty());
}

TEST_F(Sync, PendingThatNamesThisDevice) {
  ASSERT_TRUE(a.client.e2e_sync("org:warm"));  // the identity exists now
  const Account me = a.entry();
  const std::string pub = lib::device_public(lib::key_from_b64(me.secret.str())->key());
  fake.extra_pending = {{{"device", me.device}, {"public_key", pub}}};
  fake.posts.clear();
  ASSERT_TRUE(a.client.e2e_sync("org:self"));
  // the creation wraps for this device once; the grant step after it treats the entry
  // like any other
  ASSERT_EQ(fake.posts.size(), 2u);
  for (const auto& post : fake.posts) {
    ASSERT_EQ(post.grants.size(), 1u);
    EXPECT_EQ(post.grants[0].first, me.device);
  }
  EXPECT_TRUE(fake.posts[0].create);
  EXPECT_FALSE(fake.posts[1].create);
}

TEST_F(Sync, PersonalScopeAndTheProfile) {
  // The session does not know its user id, so the client has to ask the profile before it can
  // build the full name user:u1:dumvel. The requests themselves use the short form me:dumvel.
  Device fresh{service, ""};
  auto item = fresh.client.e2e_seal("me", "dumvel.note", bytes("личное"));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(count("GET /v1/me"), 1);
  EXPECT_TRUE(fake.scopes.contains("user:u1:dumvel"));
  EXPECT_EQ(count("GET /v1/e2e/scopes/me:dumvel?device="), 2);  // before and after the creation
  EXPECT_EQ(fresh.client.e2e_open("me", "dumvel.note", *item), bytes("личное"));

  auto names = a.client.e2e_scope("me");
  EXPECT_EQ(names, (ScopeNames{"user:u1:dumvel", "me:dumvel"}));
  EXPECT_EQ(count("GET /v1/me"), 1);  // the stored user id is used
}

TEST_F(Sync, OpeningWhatIsNoItemSendsNothing) {
  ASSERT_TRUE(a.client.e2e_sync("org:o"));
  auto item = a.client.e2e_seal("org:o", "ctx", bytes("v"));
  // The key is held, so neither a malformed item nor a wrong context may cause a request.
  const int before = requests();
  // Empty text, text without the prefix, a version that is not a number, and version 0.
  for (const char* text : {"", "plain", "e2e1.x.AAAA", "e2e1.0.AAAA"}) {
    EXPECT_EQ(a.client.e2e_open("org:o", "ctx", text).error(), Error("Не шифротекст команды", "e2e", 0)) << text;
  }
  EXPECT_EQ(a.client.e2e_open("org:o", "other", *item).error().message,
            "шифрование команды: данные не расшифровываются этим ключом");
  EXPECT_EQ(requests(), before);
}

TEST_F(Sync, ScopeNames) {
  // Sixty-four characters is the longest id accepted; one more is among the refused names.
  const std::string id64(64, 'a');
  const std::string accepted[] = {"org:" + id64, "org:a", "org:A-b_9", "org:ABC"};
  for (const auto& name : accepted) EXPECT_EQ(a.client.e2e_scope(name), (ScopeNames{name, name})) << name;
  const std::string refused[] = {"org:" + id64 + "a", "org:", "org", "org:a.b", "org:дело", "org:a ", " org:a",
                                 "ORG:a", "Me", "me ", "ME", "me:dumvel", "user:u1:dumvel", ""};
  for (const auto& name : refused) {
    EXPECT_EQ(a.client.e2e_scope(name).error(), Error::invalid("Пространство ключей — org:<id> или me: " + name)) << name;
    // Sealing checks the name in the same way and fails before it looks for a key.
    EXPECT_EQ(a.client.e2e_seal(name, "c", {}).error().code, "invalid") << name;
  }
  EXPECT_EQ(requests(), 0);
}

TEST_F(Sync, SignedOut) {
  Device out{service, "u1"};
  out.client.sign_out();
  EXPECT_EQ(out.client.e2e_scope("me").error().code, "not_signed_in");
  EXPECT_EQ(out.client.e2e_sync("org:a").error().code, "not_signed_in");
  EXPECT_EQ(out.client.e2e_export().error().code, "not_signed_in");
  EXPECT_EQ(out.client.e2e_import("{\"scopes\":{}}").error().code, "not_signed_in");
  // The text is checked before the session, so malformed text gives "invalid" even when signed
  // out.
  EXPECT_EQ(out.client.e2e_import("nope").error().code, "invalid");
}

}  // namespace
}  // namespace vendrix_client::e2e
