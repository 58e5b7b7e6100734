// The password-backup container: layout, the reader's checks in order, the password rule,
// and Argon2id checked against libargon2's own command-line tool.
#include <gtest/gtest.h>

#include <cstring>

#include "db/backup.hpp"
#include "db/database.hpp"
#include "db/migrations/migrations.hpp"
#include "db_test_util.hpp"
#include "repository/bookkeeping.hpp"
#include "support/argon2_tool.hpp"
#include "util/unicode.hpp"

namespace dumvel::db {
namespace {

using testing::add_case;
using testing::ok;
using testing::read_all;
using testing::scalar;
using testing::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes the lowest byte first, whatever the byte order of the machine: 65536 becomes 00 00 01 00.
// The caller makes sure that four bytes exist from `at` on.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A header with the given version and costs, a fixed salt and nonce, and `tail` after it.
Bytes header(std::uint8_t version, std::uint32_t memory, std::uint32_t passes, std::uint32_t lanes,
             std::size_t tail = 16) {
  // 48 bytes are 7 of magic, 1 of version, 12 of costs, 16 of salt and 12 of nonce. The default
  // tail of 16 has the size of an authentication tag over an empty payload, but its bytes are
  // filler, so such a file can never open.
  Bytes b(48 + tail, 0x41);
  // Copies seven characters without the terminating zero; the version byte comes straight after
  // them.
  std::memcpy(b.data(), "ZEFABKP", 7);
  b[7] = version;
  put_u32(b, 8, memory);
  put_u32(b, 12, passes);
  put_u32(b, 16, lanes);
  return b;
}

// Success becomes the word "opened", so a file that opens unexpectedly shows up as a plain text
// mismatch.
std::string unpack_error(const Bytes& container, std::string_view password = "пароль пароль") {
  auto opened = backup::unpack(container, password);
  return opened ? std::string("opened") : opened.error().display();
}

TEST(BackupContainer, PackWritesTheFixedHeaderAndOpensAgain) {
  Bytes payload = bytes_of("не база данных, просто байты");
  // The same payload and password are packed twice, to show below that salt and nonce are drawn
  // anew for each container.
  Bytes a = ok(backup::pack(payload, "двенадцать символов"));
  Bytes b = ok(backup::pack(payload, "двенадцать символов"));

  ASSERT_EQ(a.size(), 48 + payload.size() + 16);
  // After the magic and version 1 come three little-endian numbers: memory 65536 (in KiB, so 64
  // MiB), 3 passes and 1 lane.
  const std::uint8_t fixed[20] = {'Z', 'E', 'F', 'A', 'B', 'K', 'P', 1, 0x00, 0x00, 0x01, 0x00,
                                  3,   0,   0,   0,   1,   0,   0,   0};
  EXPECT_TRUE(std::equal(std::begin(fixed), std::end(fixed), a.begin()));
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 20, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + 20, a.begin() + 36, b.begin() + 20));  // salt
  EXPECT_FALSE(std::equal(a.begin() + 36, a.begin() + 48, b.begin() + 36));  // nonce
  EXPECT_FALSE(std::equal(a.begin() + 48, a.end(), b.begin() + 48));         // sealed payload

  EXPECT_EQ(ok(backup::unpack(a, "двенадцать символов")), payload);
  EXPECT_EQ(ok(backup::unpack(b, "двенадцать символов")), payload);
}

TEST(BackupContainer, ReaderChecksInOrderWithTheirTexts) {
  const std::string not_backup = "crypto error: файл не похож на резервную копию Dumvel";
  const std::string version = "crypto error: неподдерживаемая версия файла резервной копии";
  const std::string limits = "crypto error: файл резервной копии требует недопустимых параметров";
  const std::string wrong = "crypto error: неверный пароль или повреждённый файл резервной копии";

  // 48 bytes less one: the longest file still too short to hold a header.
  Bytes short_file = header(1, 8, 1, 1, 0);
  short_file.pop_back();
  Bytes bad_magic = header(1, 8, 1, 1);
  bad_magic[0] = 'X';

  // Several rows break more than one rule, and the text tells which check came first: version 2
  // also has costs over the limits but is reported as a version. The limits themselves are allowed
  // (262144 KiB, 10 passes, 8 lanes), so those files get as far as decryption and fail there. The
  // row with 8 lanes needs 64 KiB because Argon2 demands at least 8 KiB per lane.
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  } cases[] = {
      {"47 bytes", short_file, not_backup},
      {"other magic", bad_magic, not_backup},
      {"empty", {}, not_backup},
      {"header and nothing after", header(1, 8, 1, 1, 0), wrong},
      {"version 2 before the costs", header(2, 999999, 99, 99), version},
      {"version 0", header(0, 8, 1, 1), version},
      {"memory over the limit", header(1, 262145, 1, 1), limits},
      {"passes over the limit", header(1, 8, 11, 1), limits},
      {"lanes over the limit", header(1, 64, 1, 9), limits},
      {"memory at the limit", header(1, 262144, 1, 1), wrong},
      {"passes and lanes at the limit", header(1, 64, 10, 8), wrong},
  };
  for (const Case& c : cases) EXPECT_EQ(unpack_error(c.file), c.error) << c.what;
}

TEST(BackupContainer, CostsArgon2RejectsNameTheParameters) {
  const std::string prefix = "crypto error: некорректные параметры резервной копии: ";
  // These costs are under the reader's upper limits but break Argon2's own minimums: 8 KiB of
  // memory, one pass, one lane, and 8 KiB per lane, so 4 lanes need 32 KiB and not 16.
  for (const Bytes& file : {header(1, 4, 1, 1), header(1, 8, 0, 1), header(1, 8, 1, 0), header(1, 16, 1, 4)}) {
    std::string error = unpack_error(file);
    // Checks the fixed beginning and that some reason follows it, without tying the test to the
    // wording of that reason.
    EXPECT_TRUE(error.starts_with(prefix) && error.size() > prefix.size()) << error;
  }
}

TEST(BackupContainer, WrongPasswordTruncationAndDamageLookAlike) {
  Bytes payload(1000, 7);
  Bytes good = ok(backup::pack(payload, "правильный пароль"));
  Bytes damaged_tag = good;
  damaged_tag.back() ^= 1;
  Bytes damaged_body = good;
  // Byte 60 lies 12 bytes into the sealed payload, which starts at 48.
  damaged_body[60] ^= 0x80;
  // Leaves 12 bytes after the header, fewer than the 16-byte tag, so the reader has to cope with a
  // tail too short to hold one.
  Bytes truncated(good.begin(), good.begin() + 60);
  Bytes other_salt = good;
  // Byte 25 is inside the salt (20 to 35), so the right password now derives a different key.
  other_salt[25] ^= 1;

  const std::string wrong = "crypto error: неверный пароль или повреждённый файл резервной копии";
  EXPECT_EQ(unpack_error(good, "неправильный пароль"), wrong);
  EXPECT_EQ(unpack_error(good, "правильный пароль "), wrong);  // no trimming
  for (const Bytes& file : {damaged_tag, damaged_body, truncated, other_salt})
    EXPECT_EQ(unpack_error(file, "правильный пароль"), wrong);
  EXPECT_EQ(backup::wrong_password_or_corrupt().display(), wrong);
}

// pack() does not enforce the minimum length either; that rule sits in check_new_password(), which
// has to be called separately when a new password is chosen.
TEST(BackupContainer, ReadingAcceptsAnyPassword) {
  // A container made elsewhere under a short (even empty) password still opens.
  for (std::string_view password : {"", "короткий"})
    EXPECT_EQ(ok(backup::unpack(ok(backup::pack(bytes_of("x"), password)), password)), bytes_of("x"));
}

TEST(BackupPassword, TwelveCodePointsNotBytes) {
  const std::string refused = "crypto error: пароль должен быть не короче 12 символов";
  // The refused rows catch wrong ways of counting. Eleven Cyrillic letters are 22 bytes and would
  // pass a byte count. Four emoji and seven letters are 11 code points but 15 UTF-16 units, so
  // counting those would pass them too.
  struct Case {
    std::string password;
    bool accepted;
  } cases[] = {
      {"", false},
      {"abcdefghijk", false},                  // 11
      {"abcdefghijkl", true},                  // 12
      {"абвгдеёжзий", false},                  // 11 letters, 22 bytes
      {"абвгдеёжзийк", true},                  // 12 letters, 24 bytes
      // Split: "\x92aaaaaaa" would be one escape and swallow the letters.
      {"\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92" "aaaaaaa", false},   // 11, 23 bytes
      {"\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92" "aaaaaaaa", true},   // 12, 24 bytes
  };
  for (const Case& c : cases) {
    // Guards the table itself: a badly split escape would give invalid UTF-8, and the row would
    // then test something else.
    ASSERT_TRUE(dumvel::util::unicode::is_valid(c.password)) << "a literal that is no text: " << c.password;
    auto checked = backup::check_new_password(c.password);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.password;
    if (!checked) {
      EXPECT_EQ(checked.error().display(), refused);
    }
  }
}

TEST(BackupKey, MatchesTheArgon2ToolWithOneAndSeveralLanes) {
  // Exactly 16 characters, because the memcpy below takes 16 bytes, and printable, because the
  // tool receives the salt as text.
  const std::string salt_text = "sixteen byte slt";
  std::array<std::uint8_t, 16> salt{};
  std::memcpy(salt.data(), salt_text.data(), 16);
  // Non-ASCII letters, inner spaces and a trailing space: both sides have to use the bytes
  // unchanged, or the keys differ.
  const std::string password = "пароль с пробелом ";
  // The lane count enters the Argon2 computation, so agreement with one lane would not prove the
  // case with several.
  for (std::uint32_t lanes : {1u, 4u}) {
    crypto::Key key = ok(backup::derive_key(password, salt, 1024, 2, lanes));
    auto tool = test_support::argon2id_tool(password, salt_text, 1024, 2, lanes);
    // A missing tool fails the test instead of skipping it.
    ASSERT_TRUE(tool) << "the argon2 tool (package argon2) did not run";
    EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), *tool) << lanes << " lanes";
  }
}

struct BackupRestoreTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<platform::CredentialStore> store = platform::memory_store();
  std::shared_ptr<Database> db = ok(Database::open(dir.path() / "data", store, dumvel::repository::bookkeeping::hooks()));
  std::int64_t cases() {
    return ok(db->read([](Connection& c) -> std::expected<std::int64_t, DbError> {
      return scalar(c, "SELECT count(*) FROM cases");
    }));
  }
};

TEST_F(BackupRestoreTest, ImageOfANewerSchemaIsRefusedAndChangesNothing) {
  ok(db->write([](Connection& c) -> std::expected<std::int64_t, DbError> { return add_case(c); }));
  auto newer = testing::current();
  // One above the newest version this program knows, the smallest step that must be refused.
  ok(newer.exec("PRAGMA user_version = " + std::to_string(migrations::kLatestVersion + 1)));
  // A plain serialized database: restore_image() works below the container, with no password or
  // sealing involved.
  Bytes image = ok(serialize(newer));
  Bytes file_before = read_all(db->path());

  auto restored = backup::restore_image(*db, image);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().display(),
            "копия сделана более новой версией Dumvel — обновите программу, чтобы её восстановить");
  EXPECT_EQ(cases(), 1);
  EXPECT_EQ(read_all(db->path()), file_before);

  // The current version and older ones are restored (older ones migrated).
  EXPECT_EQ(ok(backup::image_schema_version(image)), migrations::kLatestVersion + 1);
  auto same = testing::current();
  // The count falls from 1 to 0, which shows that the image replaced the data and was not merged
  // into it.
  ok(backup::restore_image(*db, ok(serialize(same))));
  EXPECT_EQ(cases(), 0);
  // An image of schema version 20; the count after it shows that the cases table can be queried
  // once the restore is done.
  auto older = testing::at_version(20);
  ok(backup::restore_image(*db, ok(serialize(older))));
  EXPECT_EQ(cases(), 0);
}

TEST(BackupFiles, ReadWholeFileReportsTheSystemError) {
  TempDir dir;
  auto missing = backup::read_whole_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // On POSIX systems a folder can often be opened for reading and fails at the read itself, so
  // checking the open alone would not be enough.
  EXPECT_FALSE(backup::read_whole_file(dir.path()));  // a folder
  // Large enough that a reader working in blocks has to join several of them without losing the
  // last, partial one.
  testing::write_all(dir.path() / "f", Bytes(200000, 3));
  auto read = backup::read_whole_file(dir.path() / "f");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Bytes(200000, 3));
}

}  // namespace
}  // namespace dumvel::db
