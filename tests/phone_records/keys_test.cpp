/*
 * These tests cover the list of recording keys, kept as comma-separated base64 text. They check
 * how that text is parsed, how a new key enters the list, how learning a key goes through a
 * Keychain, and how FileKeychain keeps the text on disk. Keys are made with key_of and compared as
 * base64, so an expected list can be written as plain strings. MemoryKeychain plays the store in
 * the learning test, where each step starts from the text the previous step left behind.
 */
#include <sys/stat.h>

#include "phone_records/keys.hpp"
#include "phone_records/seal_fixture.hpp"
#include "vendrix_e2e/base64.hpp"

namespace phone_test {
namespace {

namespace keys = dumvel::phone_records::keys;

std::string b64(const Secret& k) { return vendrix_e2e::to_base64(k.bytes()); }

// Keeps the order of the list, so a comparison of two results checks the order of the keys as well
// as their values.
std::vector<std::string> texts(const keys::KeyList& list) {
  std::vector<std::string> out;
  for (const auto& k : list) out.push_back(b64(k));
  return out;
}

TEST(KeyList, ReadingSkipsDamagedPiecesAndNeverFails) {
  const std::string a = b64(key_of(1)), b = b64(key_of(2));
  // Sizes of 31, 32 and 33 bytes all encode to 44 base64 characters, so these two pieces can be
  // told from a real key only by the decoded size.
  const std::string short31 = vendrix_e2e::to_base64(std::vector<std::uint8_t>(31, 1));
  const std::string long33 = vendrix_e2e::to_base64(std::vector<std::uint8_t>(33, 1));
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  // A damaged piece is passed over without touching its neighbours, and blanks, tabs and line
  // breaks around a piece are dropped.
  for (const Case& c : {
           Case{"", {}},
           Case{",,,", {}},
           Case{a, {a}},
           Case{"abc," + a, {a}},
           Case{"  " + a + "\t,\n" + b + " ", {a, b}},
           Case{short31 + "," + long33 + "," + b, {b}},
           Case{a.substr(0, 43) + "," + b, {b}},                     // padding missing
           Case{a + "=," + b, {b}},                                  // padding extra
           Case{std::string(a).replace(10, 1, "-") + "," + a, {a}},  // URL alphabet
           Case{a + "," + a, {a, a}},                                // reading keeps repeats; learning drops them
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(texts(keys::read_list(c.text)), c.keys);
  }
}

TEST(KeyList, RememberPutsTheNewKeyFirstOnceAndKeepsThree) {
  struct Case {
    std::vector<unsigned char> held;
    unsigned char learnt;
    std::vector<unsigned char> after;
  };
  // With {3, 2, 1} held, learning 4 pushes out the oldest, 1, while learning 2 only moves it to
  // the front. From {1, 1, 2}, learning 1 clears both old copies and leaves {1, 2}.
  for (const Case& c : {Case{{}, 1, {1}}, Case{{1}, 1, {1}}, Case{{2, 1}, 1, {1, 2}}, Case{{3, 2, 1}, 4, {4, 3, 2}},
                        Case{{3, 2, 1}, 2, {2, 3, 1}}, Case{{1, 1, 2}, 1, {1, 2}}}) {
    keys::KeyList list;
    // The held keys are pushed directly, not through remember, so a list with repeats can be a
    // starting state.
    for (auto f : c.held) list.push_back(key_of(f));
    keys::remember(list, key_of(c.learnt));
    std::vector<std::string> expected;
    for (auto f : c.after) expected.push_back(b64(key_of(f)));
    EXPECT_EQ(texts(list), expected);
  }
  keys::KeyList two;
  two.push_back(key_of(2));
  two.push_back(key_of(1));
  EXPECT_EQ(keys::list_text(two), b64(key_of(2)) + "," + b64(key_of(1)));
}

// One entry in memory, with a switch that makes it fail.
struct MemoryKeychain final : keys::Keychain {
  // No value means the store has no entry, which get reports as a success and not as an error.
  std::optional<std::string> text;
  // Fails get and set; remove works regardless of it.
  bool broken = false;
  // Counts the sets that went through; a refused one returns before the count.
  int writes = 0;
  account_plugin::TextResult get() override {
    if (broken) return std::unexpected("хранилище недоступно");
    return text;
  }
  account_plugin::DoneResult set(std::string_view t) override {
    if (broken) return std::unexpected("хранилище недоступно");
    ++writes;
    text = std::string(t);
    return {};
  }
  account_plugin::DoneResult remove() override {
    text.reset();
    return {};
  }
};

// Learning derives, dedupes by key id, keeps three newest first and rewrites damaged
// entries away; a store that cannot be read is left alone.
TEST(KeyList, LearningKeepsTheNewestThree) {
  MemoryKeychain store;
  EXPECT_TRUE(keys::load(store).value().empty());
  const std::string junk = "abc," + b64(key_of(7));
  store.text = junk;
  auto first = keys::learn(store, "one", "u-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*store.text, b64(*first) + "," + b64(key_of(7)));
  // The same password and account derive the same key again, so the stored text stays as it was.
  ASSERT_TRUE(keys::learn(store, "one", "u-1"));
  EXPECT_EQ(*store.text, b64(*first) + "," + b64(key_of(7)));
  // The account takes part in the derivation: one password under two accounts gives two keys.
  auto other_account = keys::learn(store, "one", "u-2");
  ASSERT_TRUE(other_account);
  EXPECT_NE(b64(*other_account), b64(*first));
  auto newest = keys::learn(store, "two", "u-1");
  ASSERT_TRUE(newest);
  // Before this step the list held other_account, first and key 7. The newest goes in front, and
  // key 7 drops off as the fourth.
  EXPECT_EQ(texts(keys::load(store).value()), (std::vector<std::string>{b64(*newest), b64(*other_account),
                                                                         b64(*first)}));
  store.broken = true;
  const int writes = store.writes;
  // The keychain's own error text is passed on unchanged by both learn and load.
  EXPECT_EQ(keys::learn(store, "three", "u-1").error(), "хранилище недоступно");
  EXPECT_EQ(keys::load(store).error(), "хранилище недоступно");
  EXPECT_EQ(store.writes, writes);
}

TEST(KeyFile, KeepsTheTextOwnerOnly) {
  test_support::TempDir tmp;
  // The "data" folder does not exist yet, so get and remove first meet a missing path and set has
  // to create the folder itself.
  const fs::path path = fs::path(tmp.path()) / "data" / "recordings-keys";
  keys::FileKeychain file(path);
  EXPECT_EQ(file.get().value(), std::nullopt);
  EXPECT_TRUE(file.remove().has_value());  // deleting a missing file succeeds

  ASSERT_TRUE(file.set("k1,k2").has_value());
  EXPECT_EQ(file.get().value(), "k1,k2");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A single entry means that set leaves no temporary file beside the key file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A file written without the protection is read as it is; text that is not UTF-8 is an error.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(file.get().value(), "k1,k2");
  // The mode set above has no write bit, so write_file needs the owner's write permission back
  // before it can replace the text.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  write_file(path, "\xff\xfe");
  EXPECT_FALSE(file.get().has_value());

  ASSERT_TRUE(file.remove().has_value());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace phone_test
