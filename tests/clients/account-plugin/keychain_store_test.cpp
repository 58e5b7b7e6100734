// The credential entry first, the private file second: what each load finds after each
// kind of save, with an entry that can refuse long texts or fail.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "account_plugin/keychain.hpp"
#include "support/child.hpp"

namespace {

namespace fs = std::filesystem;
using account_plugin::KeychainStore;

// An entry in memory that refuses texts over `limit` bytes and fails on demand.
struct FakeEntry {
  std::optional<std::string> text;
  std::size_t limit = 1280;
  bool get_fails = false;
  bool set_fails = false;
  int sets = 0;
};

class FakeKeychain final : public account_plugin::Keychain {
 public:
  explicit FakeKeychain(std::shared_ptr<FakeEntry> e) : e_(std::move(e)) {}
  account_plugin::TextResult get() override {
    if (e_->get_fails) return std::unexpected(std::string("keyring locked"));
    return e_->text;
  }
  account_plugin::DoneResult set(std::string_view text) override {
    ++e_->sets;
    if (e_->set_fails || text.size() > e_->limit) return std::unexpected(std::string("refused"));
    e_->text = std::string(text);
    return {};
  }
  account_plugin::DoneResult remove() override {
    e_->text.reset();
    return {};
  }

 private:
  std::shared_ptr<FakeEntry> e_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class KeychainStoreTest : public ::testing::Test {
 protected:
  KeychainStore store(bool with_entry = true) {
    return KeychainStore(file, with_entry ? std::make_unique<FakeKeychain>(entry) : nullptr);
  }
  test_support::TempDir dir;
  fs::path file = fs::path(dir.path()) / "VENDRIX" / "desktop-sso.json";
  std::shared_ptr<FakeEntry> entry = std::make_shared<FakeEntry>();
};

TEST_F(KeychainStoreTest, LoadTakesTheEntryFirstThenTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> entry_text;
    bool get_fails;
    std::optional<std::string> file_text;
    std::optional<std::string> expected;  // nullopt: none
    bool error = false;
  };
  const Case cases[] = {
      {"nothing anywhere", std::nullopt, false, std::nullopt, std::nullopt},
      {"entry and file differ", "entry", false, "file", "entry"},
      {"only a file", std::nullopt, false, "file", "file"},
      {"failing entry, file", std::nullopt, true, "file", "file"},
      // A keyring that cannot be read is not an empty one.
      {"failing entry, no file", std::nullopt, true, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file.parent_path());
    entry->text = c.entry_text;
    entry->get_fails = c.get_fails;
    if (c.file_text) write(file, *c.file_text);
    auto loaded = store().load();
    if (c.error) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), "keyring locked");
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, c.expected);
  }
}

TEST_F(KeychainStoreTest, EachSaveIsWhatTheNextLoadFinds) {
  auto s = store();
  write(file, "older file");
  // Stored in the entry: the file goes.
  ASSERT_TRUE(s.save("short"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(s.load().value(), "short");

  // 1,280 units fit the entry, 1,281 go to the file; the older entry text must not win.
  ASSERT_TRUE(s.save(std::string(1280, 'a')));
  EXPECT_EQ(s.load().value(), std::string(1280, 'a'));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(s.save(std::string(1281, 'b')));
  EXPECT_EQ(read(file), std::string(1281, 'b'));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(entry->text.has_value());
  EXPECT_EQ(s.load().value(), std::string(1281, 'b'));
  EXPECT_FALSE(fs::exists(fs::path(file).replace_extension(".tmp")));

  // Erasing clears both; erasing again (nothing left) still succeeds.
  ASSERT_TRUE(s.save(std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(s.load().value(), std::nullopt);
  EXPECT_TRUE(s.save(std::nullopt));
}

TEST_F(KeychainStoreTest, WithoutAnEntryTheFileCarriesEverything) {
  auto s = store(false);
  EXPECT_EQ(s.load().value(), std::nullopt);
  ASSERT_TRUE(s.save("{\"a\":1}"));  // makes the missing VENDRIX folder
  EXPECT_EQ(read(file), "{\"a\":1}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(s.load().value(), "{\"a\":1}");
  // A file an earlier version left readable by others is still read.
  write(file, "old", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(s.load().value(), "old");
}

TEST_F(KeychainStoreTest, FileFailuresHaveTheirTexts) {
  auto s = store(false);
  write(file, std::string("\xff\xfe not text", 11));
  auto loaded = s.load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Не удалось прочитать " + file.string() + ": ")) << loaded.error();

  // A symbolic link planted under the temporary name is not followed.
  const fs::path victim = fs::path(dir.path()) / "victim";
  write(victim, "keep");
  fs::create_symlink(victim, fs::path(file).replace_extension(".tmp"));
  auto saved = s.save("secret");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Не удалось записать " + file.string() + ": ")) << saved.error();
  EXPECT_EQ(read(victim), "keep");

  // A folder that cannot be made.
  KeychainStore blocked(fs::path(dir.path()) / "victim" / "VENDRIX" / "x.json", nullptr);
  auto refused = blocked.save("x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Не удалось создать ")) << refused.error();
}

}  // namespace
