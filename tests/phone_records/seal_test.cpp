/*
 * These tests seal recordings into encrypted files and open them again, checking the file layout,
 * the choice of key, the refusal of damaged files and the derivation of a key from a password. A
 * separate Python tool writes and reads the same format, so an error shared by our own writer and
 * reader would still show. SealTest holds the paths in a temporary folder, and most tests call
 * seal_sound, change the sealed bytes and open the result. The offsets used throughout follow one
 * layout: a 27-byte prefix, the sealed header, then the segments of sound.
 */
#include <argon2.h>
#include <openssl/sha.h>

#include <functional>

#include "phone_records/seal.hpp"
#include "phone_records/seal_fixture.hpp"

namespace phone_test {
namespace {

namespace seal = dumvel::phone_records::seal;
using seal::kChunk;
using seal::kSegment;

struct SealTest : ::testing::Test {
  test_support::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path sound = dir / "sound.m4a";
  fs::path sealed = dir / "rec.sealed";
  fs::path opened = dir / "rec.sound";
  Secret key = key_of(1);

  // Builds a key list in the order given, which matters because the reader searches it for a key
  // with the file's id.
  std::vector<Secret> keys(std::initializer_list<unsigned char> fills) {
    std::vector<Secret> out;
    for (auto f : fills) out.push_back(key_of(f));
    return out;
  }
  std::vector<Secret> just_key() { return keys({1}); }

  // The sealed header is its text plus a 16-byte tag. This is the length in the file, without the
  // 27-byte prefix.
  std::size_t header_length() { return sample_header().to_text().size() + 16; }

  // Seals `bytes` with our writer; the fixture's file names.
  void seal_sound(const std::string& bytes) {
    write_file(sound, bytes);
    // A failed ASSERT in a helper leaves only the helper, so the test that called it goes on and
    // reports its own failures too.
    ASSERT_TRUE(seal::write(sound, sealed, sample_header(), key.key()).has_value());
  }
};

// Our writer and the independent reader agree on every size around the segment boundaries
// (which pins the layout, the nonces and the last-segment flags), and so do the other way
// round the independent writer and our reader.
TEST_F(SealTest, SegmentBoundariesRoundTripWithAnIndependentImplementation) {
  struct Case {
    std::size_t size;
    // An empty sound still takes one segment, and a sound that exactly fills its segments gets no
    // empty one after them.
    std::size_t segments;
  };
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{kChunk - 1, 1}, Case{kChunk, 1}, Case{kChunk + 1, 2},
                 Case{2 * kChunk, 2}, Case{2 * kChunk + 5, 3}}) {
    SCOPED_TRACE(c.size);
    const std::string bytes = noise(c.size, static_cast<unsigned>(c.size));
    seal_sound(bytes);
    // What is left for the last segment. For 2 * kChunk + 5 bytes in three segments the tail is 5,
    // so the file ends with 5 + 16 bytes after two full segments; for an empty sound the only
    // segment is the 16-byte tag.
    const std::size_t tail = c.size - (c.segments - 1) * kChunk;
    EXPECT_EQ(fs::file_size(sealed), 27 + header_length() + (c.segments - 1) * kSegment + tail + 16);

    auto theirs = Tool::open(key, sealed, dir / "theirs.sound");
    ASSERT_EQ(theirs.code, 0) << theirs.out;
    EXPECT_EQ(theirs.out, sample_header().to_text());
    EXPECT_EQ(read_file(dir / "theirs.sound"), bytes);

    // Overwrites the file our writer made, so the open below reads what the tool sealed.
    auto made = Tool::seal(key, sound, sealed, sample_header().to_text());
    ASSERT_EQ(made.code, 0) << made.out;
    auto header = seal::open(sealed, opened, just_key());
    ASSERT_TRUE(header.has_value()) << header.error();
    EXPECT_EQ(*header, sample_header());
    EXPECT_EQ(read_file(opened), bytes);
  }
}

TEST_F(SealTest, TwoSealingsOfOneSoundDifferButNameTheSameKey) {
  seal_sound("same sound");
  const std::string first = read_file(sealed);
  seal_sound("same sound");
  const std::string second = read_file(sealed);
  // Bytes 16 to 22 are new for each sealing. Were they to repeat, two files under one key would
  // use the same nonces.
  EXPECT_NE(first.substr(16, 7), second.substr(16, 7));
  // The first 16 bytes are the magic, the version and the key id, which stay the same for one key.
  EXPECT_EQ(first.substr(0, 16), second.substr(0, 16));
  auto id = seal::key_id(key.key());
  // The key id sits in bytes 8 to 15, readable without any key, so a reader can tell which key it
  // needs.
  EXPECT_EQ(first.substr(8, 8), std::string(id.begin(), id.end()));
}

// Each damage of a three-segment file, in the order the reader checks; the destination
// exists beforehand and is gone afterwards.
TEST_F(SealTest, DamagedFilesAreRefusedAndLeaveNoDestination) {
  // Two full segments and a last one of 17 bytes, so there is a first, a middle and a last segment
  // to damage.
  seal_sound(noise(2 * kChunk + 17));
  const std::string good = read_file(sealed);
  // The offset of the first segment, from which the cuts and swaps below are measured.
  const std::size_t body = 27 + header_length();
  auto with_length = [&](std::uint32_t n) {
    std::string s = good;
    // The header length is stored at bytes 23 to 26 with the lowest byte first: 65,537 becomes 01
    // 00 01 00.
    for (int i = 0; i < 4; ++i) s[23 + i] = static_cast<char>(n >> (8 * i));
    return s;
  };
  const std::string damaged(seal::kDamaged), newer(seal::kNewer), no_key(seal::kNoKey);
  struct Case {
    const char* what;
    std::function<std::string()> make;
    std::vector<Secret> keys;
    std::string error;
  };
  std::vector<Case> cases;
  // One byte short of the fixed prefix.
  cases.push_back({"26 bytes", [&] { return good.substr(0, 26); }, just_key(), damaged});
  cases.push_back({"other magic", [&] { return "DUMVRED" + good.substr(7); }, just_key(), damaged});
  // With no key at all the answer is still about the version, so the version is checked before the
  // keys are looked at.
  cases.push_back({"version 2, no key at all", [&] { std::string s = good; s[7] = 2; return s; }, {}, newer});
  cases.push_back({"version 0", [&] { std::string s = good; s[7] = 0; return s; }, just_key(), newer});
  // This file has two faults, and the missing key is the one reported: the key is looked up before
  // the header length is checked.
  cases.push_back({"empty key list before a bad length", [&] { return with_length(65'537); }, {}, no_key});
  cases.push_back({"another key", [&] { return good; }, keys({2, 3}), no_key});
  cases.push_back({"header length 65,537", [&] { return with_length(65'537); }, just_key(), damaged});
  cases.push_back({"header length 65,536, file too short", [&] { return with_length(65'536); }, just_key(), damaged});
  // Byte 30 lies just past the 27-byte prefix, inside the sealed header, so its tag no longer
  // matches.
  cases.push_back({"header tampered", [&] { std::string s = good; s[30] ^= 1; return s; }, just_key(), damaged});
  // What remains is a whole, unchanged segment, but it was not sealed as the last one. That mark
  // is what shows the cut, here and in the next case.
  cases.push_back({"cut after a full segment", [&] { return good.substr(0, body + kSegment); }, just_key(), damaged});
  cases.push_back({"cut after two full segments", [&] { return good.substr(0, body + 2 * kSegment); }, just_key(),
                   damaged});
  cases.push_back({"last byte missing", [&] { return good.substr(0, good.size() - 1); }, just_key(), damaged});
  cases.push_back({"one byte extra", [&] { return good + "x"; }, just_key(), damaged});
  // Both segments are intact and of equal size; only their places differ, and the place of a
  // segment is part of its nonce.
  cases.push_back({"segments swapped",
                   [&] {
                     return good.substr(0, body) + good.substr(body + kSegment, kSegment) +
                            good.substr(body, kSegment) + good.substr(body + 2 * kSegment);
                   },
                   just_key(), damaged});
  // Ten bytes remain where at least the 16 bytes of a tag are needed.
  cases.push_back({"last segment shorter than a tag",
                   [&] { return good.substr(0, body + 2 * kSegment) + "0123456789"; }, just_key(), damaged});
  cases.push_back({"no segment", [&] { return good.substr(0, body); }, just_key(), damaged});
  // The change is in the second segment, so the first one opens correctly before the damage is
  // found. The destination must be gone even then.
  cases.push_back({"sound tampered", [&] { std::string s = good; s[body + kSegment + 5] ^= 1; return s; }, just_key(),
                   damaged});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.make();
    write_file(sealed, bytes);
    write_file(opened, "stale");
    auto r = seal::open(sealed, opened, c.keys);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(opened));
    // A refused file is left exactly as it was, so it can be tried again with another key.
    EXPECT_EQ(read_file(sealed), bytes);
    // The reader over bytes in memory says the same and leaves no sound.
    std::vector<std::uint8_t> in_memory{1, 2, 3};
    // The vector starts with three bytes in it, so finding it empty afterwards proves that the
    // reader cleared it.
    auto m = seal::open_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, in_memory, c.keys);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
    EXPECT_TRUE(in_memory.empty());
  }
}

TEST_F(SealTest, TheReaderOverBytesOpensWhatTheWriterSealed) {
  // No sound, part of a segment, exactly one segment, and three segments with a short last one.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, kChunk, 2 * kChunk + 17}) {
    SCOPED_TRACE(size);
    const std::string bytes = noise(size);
    seal_sound(bytes);
    const std::string file = read_file(sealed);
    std::vector<std::uint8_t> in_memory;
    auto header = seal::open_bytes({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}, in_memory,
                                   just_key());
    ASSERT_TRUE(header.has_value()) << header.error();
    EXPECT_EQ(*header, sample_header());
    EXPECT_EQ(std::string(in_memory.begin(), in_memory.end()), bytes);
  }
}

TEST_F(SealTest, TheFirstKeyWithTheFilesIdOpensIt) {
  seal_sound("three keys");
  // The matching key stands last; the two before it have other ids and must be passed over, not
  // end the search.
  auto three = keys({5, 6, 1});
  auto r = seal::open(sealed, opened, three);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(opened), "three keys");
}

// The header: an extra key is ignored, a missing, repeated or mistyped key or trailing text
// is damage; only the key order of a written header is fixed.
TEST_F(SealTest, HeaderIsReadStrictly) {
  write_file(sound, "x");
  // Leaves out caseId and fileName, so that each case can omit, repeat or mistype one of them.
  const std::string base = R"("caseNumber":"1","caseTitle":"t","name":"n","recordedAt":"2026-01-02","durationMs":5)";
  struct Case {
    std::string header;
    bool opens;
  };
  for (const Case& c : {
           Case{R"({"caseId":7,)" + base + R"(,"fileName":"a.m4a"})", true},
           Case{R"(  {"fileName":"a.m4a","caseId":7,"extra":[1,{}],)" + base + "}\n", true},
           Case{R"({"caseId":7,)" + base + "}", false},
           Case{R"({"caseId":7,"caseId":8,)" + base + R"(,"fileName":"a.m4a"})", false},
           Case{R"({"caseId":"7",)" + base + R"(,"fileName":"a.m4a"})", false},
           Case{R"({"caseId":7.5,)" + base + R"(,"fileName":"a.m4a"})", false},
           Case{R"({"caseId":7,)" + base + R"(,"fileName":"a.m4a"} x)", false},
           Case{R"([7])", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.header);
    // The tool seals the text as it is given, so even a malformed header has a valid tag. A
    // refusal can then only come from reading the header's text.
    auto made = Tool::seal(key, sound, sealed, c.header);
    ASSERT_EQ(made.code, 0) << made.out;
    auto r = seal::open(sealed, opened, just_key());
    EXPECT_EQ(r.has_value(), c.opens) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(r->case_id, 7);
      EXPECT_EQ(r->file_name, "a.m4a");
      EXPECT_EQ(r->duration_ms, 5);
    } else {
      // A header that decrypts but does not read gives the same error as a tampered one.
      EXPECT_EQ(r.error(), seal::kDamaged);
    }
  }
}

// Segment FFFFFFFF may only be the last one: as a middle segment its nonce would be the
// header's. The seam starts the counter near its end.
TEST_F(SealTest, TheSegmentCounterEndsWithTheLastSegment) {
  namespace detail = seal::detail;
  struct Case {
    std::uint32_t first;
    std::size_t size;
    bool fits;
  };
  // Starting at FFFFFFFF, kChunk bytes fill one segment, which is the last and may use that
  // number; one byte more would need a segment after it. Starting at FFFFFFFE, two full segments
  // use both numbers, and again one byte more is too many.
  for (Case c : {Case{0xFFFF'FFFF, kChunk, true}, Case{0xFFFF'FFFF, 0, true}, Case{0xFFFF'FFFF, kChunk + 1, false},
                 Case{0xFFFF'FFFE, 2 * kChunk, true}, Case{0xFFFF'FFFE, 2 * kChunk + 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.first << " + " << c.size);
    const std::string bytes = noise(c.size);
    write_file(sound, bytes);
    // Takes the number of the first segment, so the end of the counter is reached with a few
    // segments and not with billions.
    auto w = detail::write_from(sound, sealed, sample_header(), key.key(), c.first);
    ASSERT_EQ(w.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(w.error(), seal::kTooLong);
      continue;
    }
    // The reader has to start from the same number as the writer, because the number goes into
    // each segment's nonce.
    auto r = detail::open_from(sealed, opened, just_key(), c.first);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(opened), bytes);
  }
  // A file that goes on past segment FFFFFFFF (sealed by a writer without the rule).
  write_file(sound, noise(2 * kChunk));
  // Two full segments from FFFFFFFF make the first of them a middle segment. Our writer refuses
  // that, so the tool has to make the file.
  ASSERT_EQ(Tool::seal(key, sound, sealed, sample_header().to_text(), 0xFFFF'FFFF).code, 0);
  auto r = detail::open_from(sealed, opened, just_key(), 0xFFFF'FFFF);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), seal::kDamaged);
  EXPECT_FALSE(fs::exists(opened));
}

TEST_F(SealTest, FileSystemFailuresGiveTheIoText) {
  auto missing = seal::open(dir / "absent", opened, just_key());
  ASSERT_FALSE(missing.has_value());
  // A fixed text comes first, then the system's own message for the failed call.
  EXPECT_EQ(missing.error(), "не удалось записать или прочитать запись: No such file or directory");

  seal_sound("x");
  // The sealed file and the key are good here, so the failure comes from the destination, whose
  // folders do not exist.
  auto no_folder = seal::open(sealed, dir / "no" / "such" / "dir", just_key());
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "не удалось записать или прочитать запись: No such file or directory");

  auto no_sound = seal::write(dir / "absent", sealed, sample_header(), key.key());
  ASSERT_FALSE(no_sound.has_value());
  EXPECT_EQ(no_sound.error(), "не удалось записать или прочитать запись: No such file or directory");
}

TEST_F(SealTest, NeededKeyReadsOnlyTheFixedPrefix) {
  seal_sound("x");
  // Only the 27 bytes of the prefix remain, with no header or segment after them, and the key id
  // is still found.
  std::string prefix = read_file(sealed).substr(0, 27);
  prefix[7] = 9;  // the version is not its business
  write_file(sealed, prefix);
  auto id = seal::needed_key(sealed);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, seal::key_id(key.key()));

  write_file(sealed, prefix.substr(0, 26));
  EXPECT_EQ(seal::needed_key(sealed).error(), seal::kDamaged);
  // The length is still right here and only the first byte of the magic differs.
  write_file(sealed, "X" + prefix.substr(1));
  EXPECT_EQ(seal::needed_key(sealed).error(), seal::kDamaged);
  EXPECT_EQ(seal::needed_key(dir / "absent").error(),
            "не удалось записать или прочитать запись: No such file or directory");
}

TEST(SealDerive, ArgonIdOverTheLabelledAccountSalt) {
  const std::string account = "u-123";
  // The label keeps this salt apart from other uses of the account id, and hashing the whole gives
  // 32 bytes however long the id is.
  const std::string salt_input = "dumvel-recordings-v1:" + account;
  std::uint8_t salt[32];
  SHA256(reinterpret_cast<const std::uint8_t*>(salt_input.data()), salt_input.size(), salt);
  // The blanks at both ends are deliberate: the password is used exactly as given, and the trimmed
  // one below must give another key.
  const std::string pass = " пароль синхронизации ";
  std::uint8_t expected[32];
  // Three passes over 65,536 KiB of memory in one lane. Changing any of these numbers would change
  // each derived key, and files sealed before would no longer open.
  ASSERT_EQ(argon2id_hash_raw(3, 65'536, 1, pass.data(), pass.size(), salt, sizeof salt, expected, sizeof expected),
            ARGON2_OK);

  auto key = seal::derive_key(pass, account);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(vendrix_client::files::hex(key->bytes()), vendrix_client::files::hex(std::span<const std::uint8_t>(expected, 32)));

  auto other_account = seal::derive_key(pass, "u-124");
  auto trimmed = seal::derive_key("пароль синхронизации", account);
  ASSERT_TRUE(other_account && trimmed);
  // Key ids are compared, not the keys, so this also shows that the id tells such keys apart.
  EXPECT_NE(seal::key_id(other_account->key()), seal::key_id(key->key()));
  EXPECT_NE(seal::key_id(trimmed->key()), seal::key_id(key->key()));

  // And the independent derivation of the test tool (the argon2 program) agrees.
  auto theirs = Tool::run({"derive", pass, account});
  ASSERT_EQ(theirs.code, 0) << theirs.out;
  EXPECT_EQ(theirs.out, vendrix_client::files::hex(key->bytes()));
}

}  // namespace
}  // namespace phone_test
