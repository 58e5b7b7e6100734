// The updater through the command channel: the manifest against the running version, and
// an installer kept only when its signature verifies with the built-in key.
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "desktop/app_driver.hpp"
#include "framework/gtk.hpp"
#include "framework/headless.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"

namespace {

using framework::Json;
namespace fs = std::filesystem;

// The length libsodium gives counts a closing NUL, which the last resize drops: a 64-byte
// signature asks for 89 characters and comes back as 88.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Whether `path` is there or appears within the suite's bound: its folder tells of each new
// entry, watched before the first look so none is missed.
bool appears(const fs::path& path) {
  // Non-blocking, so that the read loop below stops once the queue is empty instead of waiting for
  // another entry.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Both kinds of arrival count, a file created in place and one renamed into the folder. The
  // folder itself must already exist: without it the watch fails and the answer is false at once.
  if (fd < 0 || ::inotify_add_watch(fd, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const auto deadline = desktop_test::Clock::now() + desktop_test::kPatience;
  bool found = fs::exists(path);
  while (!found && desktop_test::Clock::now() < deadline) {
    // Rounded up, since poll takes whole milliseconds: 0.4 ms left becomes a wait of 1 ms, where 0
    // would make the loop spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - desktop_test::Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      // The events are thrown away unread, whatever entry they name. They only wake the loop, but
      // left in the queue they would make each later poll return immediately.
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
    // Looked up after a timeout too, so a file that came at the very end still counts.
    found = fs::exists(path);
  }
  ::close(fd);
  return found;
}

// A fresh Ed25519 pair for each object, so two objects stand for two unrelated signers. The
// signature is detached: it covers the data but does not contain it, and travels as base64 just as
// the public key does.
struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() { crypto_sign_keypair(pk, sk); }
  std::string public_b64() const { return base64(pk, sizeof pk); }
  std::string sign(const std::string& data) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return base64(sig, sizeof sig);
  }
};

// Serves one installer and a manifest that each test publishes anew, and drives the updater plugin
// against them. The installer is a short script padded past its exit with a long comment, so it
// has some size and still runs.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init answers 1 when the library is already set up, as in later tests of the same
    // process; only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    // Sends the updater's files into the temporary folder; updates_dir() builds its path on this
    // same value.
    setenv("XDG_CACHE_HOME", (fs::path(dir_.path()) / "cache").c_str(), 1);
    server_.on("/installer.bin", {200, "application/octet-stream", installer_});
  }

  // The identifier is also the folder name updates_dir() expects under the cache, so the two
  // change together. The capability lets the main window call the updater's commands.
  framework::Context context(const std::string& version) {
    framework::Context c;
    c.identifier = "test.updater";
    c.version = version;
    c.main_window = {.label = "main", .url = "index.html"};
    c.capabilities = {{.identifier = "main", .windows = {"main"}, .permissions = {"plugin:updater"}}};
    return c;
  }

  // Only the version and the signature vary; the installer's bytes stay the same. A signature that
  // does not fit them is therefore how a test spoils a download.
  void publish(const std::string& version, const std::string& signature) {
    Json manifest{{"version", version},
                  {"notes", "Исправления"},
                  {"pub_date", "2025-01-20T10:00:00Z"},
                  {"platforms", {{"linux-x86_64", {{"url", server_.origin() + "/installer.bin"}, {"signature", signature}}}}}};
    server_.on("/Dumvel/latest.json", {200, "application/json", manifest.dump()});
  }

  framework::Plugin plugin(const std::string& public_key) {
    return framework::updater_plugin({.endpoint = server_.origin() + "/Dumvel/latest.json", .public_key = public_key});
  }

  // One command through the headless bridge; the plugin keeps its state between runs.
  Json run(const framework::Plugin& updater, const std::string& cmd, const std::string& version = "1.4.3") {
    framework::Builder builder;
    builder.plugin(updater);
    // The input ends after this one line, so the bridge returns and the output is a single answer
    // that parses as one document.
    std::istringstream in(Json{{"id", 1}, {"cmd", "plugin:updater|" + cmd}}.dump() + "\n");
    std::ostringstream out;
    // The bridge ends with 0 even when the command is answered with an error; that error is read
    // from the answer's "err".
    EXPECT_EQ(framework::run_stdio_bridge(builder, context(version), in, out), 0);
    return Json::parse(out.str());
  }

  fs::path updates_dir() const { return fs::path(dir_.path()) / "cache" / "test.updater" / "updates"; }

  test_support::TempDir dir_;
  test_support::HttpServer server_;
  KeyPair key_;
  // Leaves a mark beside itself when it runs.
  const std::string installer_ = std::string("#!/bin/sh\ntouch \"$0.ran\"\nexit 0\n#") + std::string(100000, 'x') + "\n";
};

TEST_F(Updater, CheckComparesTheManifestWithTheRunningVersion) {
  struct Case {
    const char* running;
    const char* offered;
    bool newer;
  };
  // Numbers compare as numbers, so 1.4.10 is above 1.4.3 and beta.10 above beta.2. A pre-release
  // ranks below its release, a longer pre-release above its own prefix (alpha.1 over alpha), and
  // build metadata such as +build.7 makes nothing newer.
  for (auto c : {Case{"1.4.3", "1.4.3", false}, Case{"1.4.3", "1.4.2", false}, Case{"1.4.3", "1.4.10", true},
                 Case{"1.4.3", "v2.0.0", true}, Case{"1.4.3", "1.5.0-beta.1", true}, Case{"1.5.0", "1.5.0-rc.1", false},
                 Case{"1.5.0-rc.1", "1.5.0", true}, Case{"1.5.0-beta.2", "1.5.0-beta.10", true},
                 Case{"1.5.0-beta.2", "1.5.0-beta", false}, Case{"1.5.0-alpha", "1.5.0-alpha.1", true},
                 Case{"1.4.3", "1.4.3+build.7", false}}) {
    publish(c.offered, key_.sign(installer_));
    Json answer = run(plugin(key_.public_b64()), "check", c.running);
    SCOPED_TRACE(std::string(c.running) + " -> " + c.offered);
    // Checked first, so that an error is not taken for the null that means nothing newer.
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    if (c.newer) {
      // The version comes back as published: v2.0.0 keeps its "v".
      EXPECT_EQ(answer["ok"]["version"], c.offered);
      EXPECT_EQ(answer["ok"]["currentVersion"], c.running);
      EXPECT_EQ(answer["ok"]["body"], "Исправления");
      EXPECT_EQ(answer["ok"]["date"], "2025-01-20T10:00:00Z");
    } else {
      EXPECT_EQ(answer["ok"], nullptr);
    }
  }
}

TEST_F(Updater, CheckFailuresAreReported) {
  server_.on("/Dumvel/latest.json", {200, "application/json", "{\"version\": \"banana\"}"});
  EXPECT_NE(run(plugin(key_.public_b64()), "check")["err"].get<std::string>().find("no valid version"), std::string::npos);
  // 1.5.0 is valid and above the default running version, so the check gets as far as looking for
  // the platform.
  server_.on("/Dumvel/latest.json", {200, "application/json", "{\"version\": \"1.5.0\", \"platforms\": {}}"});
  EXPECT_NE(run(plugin(key_.public_b64()), "check")["err"].get<std::string>().find("no installer for linux-x86_64"),
            std::string::npos);
  auto missing = framework::updater_plugin({.endpoint = server_.origin() + "/nothing.json", .public_key = key_.public_b64()});
  EXPECT_NE(run(missing, "check")["err"].get<std::string>().find("the update check failed"), std::string::npos);
  auto unconfigured = framework::updater_plugin({});
  EXPECT_EQ(run(unconfigured, "check")["err"], "this build has no update feed");
}

TEST_F(Updater, DownloadKeepsAnInstallerWhoseSignatureVerifies) {
  publish("1.5.0", key_.sign(installer_));
  auto updater = plugin(key_.public_b64());
  // The download works from what a check found, so on a new plugin it is refused. The same plugin
  // object then goes through check, download and install.
  EXPECT_EQ(run(updater, "download")["err"], "no update to download: check for one first");
  ASSERT_EQ(run(updater, "check")["ok"]["version"], "1.5.0");
  EXPECT_EQ(run(updater, "download")["ok"], nullptr);
  const fs::path kept = updates_dir() / "installer.bin";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(fs::file_size(kept), installer_.size());
  // No partial file may remain beside the finished one.
  EXPECT_FALSE(fs::exists(kept.string() + ".part"));

  // Installing starts the verified installer and ends the run.
  EXPECT_EQ(run(updater, "install")["ok"], nullptr);
  // The script appends .ran to the path it was started by, which puts the mark next to the kept
  // installer.
  const fs::path mark = kept.string() + ".ran";
  // The installer is a process of its own and may write its mark after the install command has
  // answered, hence the wait.
  EXPECT_TRUE(appears(mark));
}

TEST_F(Updater, DownloadRefusesABadSignatureAndKeepsNothing) {
  KeyPair other;
  struct Case {
    const char* what;
    std::string signature;
    std::string key;
    const char* error;
  };
  // Each row spoils one thing and leaves the rest valid. In the second, the right key signs the
  // installer plus one "!", so only the bytes differ.
  for (const auto& c : {Case{"signed by another key", other.sign(installer_), key_.public_b64(), "does not verify"},
                        Case{"signature of other bytes", key_.sign(installer_ + "!"), key_.public_b64(), "does not verify"},
                        Case{"malformed signature", "not base64!", key_.public_b64(), "malformed"},
                        Case{"no key built in", key_.sign(installer_), "", "no valid update signing key"}}) {
    SCOPED_TRACE(c.what);
    publish("1.5.0", c.signature);
    // A new plugin for each row, so no earlier check or download carries over.
    auto updater = plugin(c.key);
    // The check still offers the update: neither a bad signature nor a missing key matters before
    // the download.
    ASSERT_EQ(run(updater, "check")["ok"]["version"], "1.5.0");
    Json answer = run(updater, "download");
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_NE(answer["err"].get<std::string>().find(c.error), std::string::npos) << answer.dump();
    // Nothing of the download is left, and there is nothing to install.
    EXPECT_TRUE(!fs::exists(updates_dir()) || fs::is_empty(updates_dir()));
    EXPECT_EQ(run(updater, "install")["err"], "no verified installer: download the update first");
  }
}

}  // namespace
