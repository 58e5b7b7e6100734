// The whole program headless: the plugin registered in run, its stores on the credential
// store that DUMVEL_CREDENTIALS names, a session kept across restarts.
#include <libsecret/secret.h>

#include <filesystem>
#include <memory>

#include "lib/headless_run.hpp"
#include "support/fake_service/fake_service.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;

const test_support::User kAppAnna{"u-anna", "anna@example.test", "пароль-анны", "Анна", true, {"dumvel"}};

class HeadlessAccount : public app_test::HeadlessApp {
 protected:
  void SetUp() override {
    HeadlessApp::SetUp();
    fake->add_user(kAppAnna);
  }
  Json sign_in() {
    return call1("plugin:vendrix|sign_in", {{"server", fake->origin()}, {"email", kAppAnna.email}, {"password", kAppAnna.password}});
  }
  std::unique_ptr<test_support::FakeService> fake = std::make_unique<test_support::FakeService>();
};

TEST_F(HeadlessAccount, ASessionSurvivesARestartInTheFileStore) {
  auto signed_in = sign_in();
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in;
  // The entry holds it; no fallback file was needed.
  EXPECT_TRUE(fs::exists(root() + "/keys/com.morvanek.dumvel/vendrix-session"));
  EXPECT_FALSE(fs::exists(data_dir() + "/vendrix-session.json"));

  auto again = call({{"plugin:vendrix|profile", Json::object()}})[0];
  ASSERT_TRUE(again.contains("ok")) << again;
  EXPECT_EQ(again["ok"]["email"], kAppAnna.email);

  // Without the service, status still answers from the stored session.
  fake.reset();
  auto status = call1("plugin:vendrix|status", Json::object());
  EXPECT_EQ(status["ok"]["signedIn"], true) << status;
  EXPECT_EQ(status["ok"]["email"], kAppAnna.email);
}

TEST_F(HeadlessAccount, TheHeadlessWindowMayCallEveryAccountCommand) {
  // adopt is granted to no desktop window but to the bridge.
  auto adopted = call1("plugin:vendrix|adopt", {{"server", fake->origin()}, {"email", kAppAnna.email}, {"refresh", fake->issue(kAppAnna.id).refresh}});
  EXPECT_EQ(adopted, Json({{"id", 0}, {"ok", nullptr}}));
  EXPECT_EQ(call1("plugin:vendrix|status", Json::object())["ok"]["signedIn"], true);
}

// The system store: Secret Service on the test's private bus.
TEST_F(HeadlessAccount, ASessionSurvivesARestartInTheSecretService) {
  setenv("DUMVEL_CREDENTIALS", "system", 1);
  auto signed_in = sign_in();
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in;
  // The desktop's store works in the desktop's folders.
  EXPECT_TRUE(fs::exists(root() + "/data/com.morvanek.dumvel/dumvel.db.enc"));
  EXPECT_FALSE(fs::exists(root() + "/data/com.morvanek.dumvel/vendrix-session.json"));
  EXPECT_EQ(call1("plugin:vendrix|status", Json::object())["ok"]["signedIn"], true);

  // Another program finds the entries by their two attributes, whatever its schema's name.
  const SecretSchema other = {"org.example.Other", SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, {}}}};
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(&other, nullptr, &error, "service", "com.morvanek.dumvel", "account",
                                             "vendrix-session", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(found, nullptr);
  EXPECT_NE(std::string(found).find(kAppAnna.email), std::string::npos);
  secret_password_free(found);
  found = secret_password_lookup_sync(&other, nullptr, &error, "service", "VENDRIX", "account", "desktop-sso", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(found, nullptr);  // the offer left for the maker's other programs
  secret_password_free(found);

  secret_password_clear_sync(&other, nullptr, nullptr, "service", "com.morvanek.dumvel", "account", "vendrix-session",
                             nullptr);
  secret_password_clear_sync(&other, nullptr, nullptr, "service", "VENDRIX", "account", "desktop-sso", nullptr);
}

}  // namespace
