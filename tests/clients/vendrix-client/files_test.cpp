// Files on the service's store, against the fake with tiny parts: what each transfer
// sends, what it keeps on disk across failures, and that a destination is never torn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdlib.h>

#include "client_fixture.hpp"
#include "support/fake_service/fake_blobs.hpp"
#include "util/json_text.hpp"

namespace vendrix_client::testing {
namespace {

namespace fs = std::filesystem;
using test_support::FakeBlobs;
using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

const std::string kTen = "abcdefghij";  // three parts of 4, 4 and 2 bytes

// A fresh folder, removed with the object.
class TempDir {
 public:
  // mkdtemp() writes the final name over the X's, so it needs a writable array and not a literal.
  TempDir() {
    char name[] = "/tmp/vendrix-files-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    path_ = name;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
// the next line runs. An existing file is replaced.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A missing file reads as "", so tests for absence ask fs::exists() instead.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a signed-in client with a tiny part floor against the fake file routes. The sign-in
// requests are cleared from the log, so sent() and hits() begin with the test's own transfers.
class FilesTest : public ClientTest {
 protected:
  // Parts of a few bytes show every rule on a ten-byte file; the real floor has its own test.
  FilesTest() {
    client::Settings tiny;
    // The default floor would refuse the four-byte parts used throughout.
    tiny.smallest_part = 1;
    client = make_client(store, tiny);
  }
  void SetUp() override {
    sign_in();
    fake.clear_log();
  }

  fs::path at(const std::string& name) const { return fs::path(dir.path()) / name; }
  // Appends to `steps` and never clears it, so a test with several transfers must clear it between
  // them or see the steps run together.
  files::Progress record() {
    return [this](std::uint64_t done, std::uint64_t total) { steps.emplace_back(done, total); };
  }
  // "METHOD target" of every request after the sign-in.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : fake.log()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // A file on disk and an upload opened for it.
  std::string started(const std::string& bytes) {
    write(at("src"), bytes);
    auto session = client.start_upload(at("src"), {"dumvel-recording", "application/octet-stream"});
    EXPECT_TRUE(session) << session.error().message;
    fake.clear_log();
    return session ? session->id : "";
  }

  TempDir dir;
  FakeBlobs blobs{fake};
  Steps steps;
};

// ---- upload ---------------------------------------------------------------------------

TEST_F(FilesTest, StartSendsTheDescriptionWithTheDigest) {
  // Ten bytes in parts of four make three parts: 4, 4 and 2.
  blobs.set_part_size(4);
  write(at("src"), kTen);
  const std::string sum = FakeBlobs::sha256_hex(kTen);
  // The first case leaves the optional fields unset, and the body must omit them instead of
  // sending nulls. The second sets them all, with a negative base version and the largest 32-bit
  // keep_days, which must arrive as exact numbers. The body is compared as text, so the key order
  // counts too.
  struct Case {
    FileUpload upload;
    std::string body;
  } cases[] = {
      {{"dumvel-recording", "application/octet-stream", {}, {}, {}, {}, {}, 30},
       R"({"content_type":"application/octet-stream","filename":"dumvel-recording","keep_days":30,"sha256":")" + sum +
           R"(","size":10})"},
      {{"a.pdf", "application/pdf", "org-1", "f-9", -3, "case-7", "scan", 4294967295u},
       R"({"attach_to":"case-7","base_version":-3,"content_type":"application/pdf","file_id":"f-9","filename":"a.pdf","keep_days":4294967295,"org_id":"org-1","relation":"scan","sha256":")" +
           sum + R"(","size":10})"},
  };
  for (const auto& c : cases) {
    fake.clear_log();
    auto session = client.start_upload(at("src"), c.upload);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->part_size, 4u);
    EXPECT_EQ(session->parts, 3u);
    EXPECT_TRUE(session->received.empty());
    auto log = fake.log("/v1/m/blobs/uploads");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body, c.body);
  }
}

TEST_F(FilesTest, ContinueSendsOnlyTheMissingPartsThenCompletes) {
  blobs.set_part_size(4);
  const std::string id = started(kTen);
  // The service already holds the middle part, so the client must skip a gap and not just resume
  // from the end of a prefix.
  blobs.hold_part(id, 1, "efgh");

  auto done = client.continue_upload(id, at("src"), record());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/m/blobs/uploads/" + id, "PUT /v1/m/blobs/uploads/" + id + "/parts/0",
                                              "PUT /v1/m/blobs/uploads/" + id + "/parts/2",
                                              "POST /v1/m/blobs/uploads/" + id + "/complete"}));
  auto log = fake.log();
  // The digest sent with a part covers that part's bytes, not the whole file.
  EXPECT_EQ(log[1].headers["x-vendrix-sha256"], FakeBlobs::sha256_hex("abcd"));
  EXPECT_EQ(log[1].headers["content-type"], "application/octet-stream");
  EXPECT_EQ(log[2].body, "ij");
  EXPECT_EQ(log[3].body, "{}");
  // The first step counts what the service already holds, 4 bytes of part 1. Part 0 brings it to 8
  // and the two-byte part 2 to 10.
  EXPECT_EQ(steps, (Steps{{4, 10}, {8, 10}, {10, 10}}));

  const std::string file_id = done->at("id").get<std::string>();
  EXPECT_EQ(blobs.stored(file_id, 1).value().bytes, kTen);
  EXPECT_EQ(done->at("version"), 1);
}

TEST_F(FilesTest, NothingLeftToSendGoesStraightToTheCompletion) {
  blobs.set_part_size(4);
  // `held` lists the parts placed on the service beforehand. Progress is still reported once, as
  // 10 of 10 or, for the empty file, as 0 of 0.
  struct Case {
    std::string bytes;
    std::vector<std::pair<std::uint32_t, std::string>> held;
    Steps steps;
  } cases[] = {
      {kTen, {{0, "abcd"}, {1, "efgh"}, {2, "ij"}}, {{10, 10}}},
      {"", {}, {{0, 0}}},  // an empty file has no parts
  };
  for (const auto& c : cases) {
    const std::string id = started(c.bytes);
    for (const auto& [n, bytes] : c.held) blobs.hold_part(id, n, bytes);
    steps.clear();
    auto done = client.continue_upload(id, at("src"), record());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/m/blobs/uploads/" + id,
                                                "POST /v1/m/blobs/uploads/" + id + "/complete"}));
    EXPECT_EQ(steps, c.steps);
  }
}

TEST_F(FilesTest, ReceivedNumbersBeyondTheEndOrRepeatedOnlyRaiseTheFirstProgress) {
  blobs.set_part_size(4);
  const std::string id = started(kTen);
  // The one real part named here has 4 bytes, yet progress starts at 8. Sending part 0 makes it 12
  // and the two bytes of part 2 make it 14, so a progress callback must cope with a done count
  // above the total.
  blobs.set_received(id, {1, 1, 7});
  auto done = client.continue_upload(id, at("src"), record());
  // The service never held part 1, so its completion refuses.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().status, 409);
  EXPECT_EQ(steps, (Steps{{8, 10}, {12, 10}, {14, 10}}));
  // The client goes by the service's list: a part named as received is not sent, even when the
  // service does not have it.
  EXPECT_EQ(fake.hits("/v1/m/blobs/uploads/" + id + "/parts/1"), 0);
}

TEST_F(FilesTest, AFileThatNoLongerFitsTheUploadSendsNothing) {
  blobs.set_part_size(4);
  // Three parts of 4 fit a file of 9 to 12 bytes. Thirteen bytes would need a fourth part, eight
  // end with the second, and an empty file has none.
  for (const std::string& now : {std::string("abcdefghijklm"), std::string("abcdefgh"), std::string("")}) {
    const std::string id = started(kTen);
    write(at("src"), now);
    auto done = client.continue_upload(id, at("src"), record());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "io");
    EXPECT_EQ(done.error().message, "Файл изменился во время загрузки — " + at("src").string() + ": длина " +
                                        std::to_string(now.size()) + " байт не совпадает с начатой загрузкой");
    // The length is compared after the status is read and before any part goes out, so the upload
    // on the service is left as it was.
    EXPECT_EQ(sent(), std::vector<std::string>{"GET /v1/m/blobs/uploads/" + id});
  }
  // One byte less still ends inside the last part: that is a fit.
  const std::string id = started(kTen);
  write(at("src"), "abcdefghi");
  auto sent_all = client.continue_upload(id, at("src"), record());
  ASSERT_FALSE(sent_all);  // the service's part-length check refuses other content
  EXPECT_EQ(sent_all.error().status, 400);
  // Part 2 did go out: with the length in range, the client cannot tell that the file has changed
  // and leaves the refusal to the service.
  EXPECT_EQ(fake.hits("/v1/m/blobs/uploads/" + id + "/parts/2"), 1);
}

TEST_F(FilesTest, APartSizeTooLargeToHoldIsNotTheServicesReply) {
  write(at("src"), kTen);
  // The part size is one byte over 64 MiB. A part is held in memory whole, so the size is refused
  // before any progress is reported or part sent.
  fake.script("GET", "/v1/m/blobs/uploads/u1",
              Script::reply(200, R"({"id":"u1","part_size":67108865,"parts":1,"received":[]})"));
  auto done = client.continue_upload("u1", at("src"), record());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), Error("Неожиданный ответ сервера", "bad_reply", 200));
  EXPECT_TRUE(steps.empty());

  // The same rule for downloads: the manifest names a single part of 1 TiB, and the call ends
  // before it asks for content or creates the temporary file.
  fake.script("GET", "/v1/m/blobs/files/f1/parts",
              Script::reply(200, R"({"version":1,"size":1099511627776,"parts":[{"size":1099511627776}]})"));
  auto got = client.download_file("f1", std::nullopt, at("dest"), record());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "bad_reply");
  EXPECT_EQ(fake.hits("/v1/m/blobs/files/f1/content"), 0);
  EXPECT_FALSE(fs::exists(at("dest.f1.v1.part")));
}

TEST_F(FilesTest, PartsTooSmallForTheFileAreRefusedBeforeAnyIsSent) {
  Client floor = make_client(store);  // the real floor of 64 KiB
  // In parts of 65536 bytes this makes four: three full ones take 196608 and the last holds 3392.
  write(at("src"), std::string(200'000, 'x'));
  struct Case {
    std::string reply;
    bool refused;
  } cases[] = {
      {R"({"id":"u1","part_size":1,"parts":200000,"received":[]})", true},
      {R"({"id":"u1","part_size":65535,"parts":4,"received":[]})", true},
      {R"({"id":"u1","part_size":0,"parts":2,"received":[]})", true},
      {R"({"id":"u1","part_size":65536,"parts":4,"received":[0,1,2]})", false},
  };
  // A part size of 65535 also gives four parts but is one byte under the floor, so it is the size
  // that is refused and not the count. In the accepted case parts 0 to 2 are held, which leaves
  // part 3 to send.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake.clear_log();
    fake.script("GET", "/v1/m/blobs/uploads/u1", Script::reply(200, c.reply));
    fake.script("PUT", "/v1/m/blobs/uploads/u1/parts/3", Script::reply(200, "{}"));
    fake.script("POST", "/v1/m/blobs/uploads/u1/complete", Script::reply(200, "{}"));
    auto done = floor.continue_upload("u1", at("src"), record());
    if (c.refused) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code, "bad_reply");
      EXPECT_TRUE(done.error().message.starts_with("Сервер предложил слишком мелкие части файла")) << done.error().message;
      for (const auto& r : fake.log()) EXPECT_NE(r.method, "PUT") << r.target;
      // A refused case never uses its PUT and POST scripts; they are dropped so that they do not
      // carry over into the next round.
      fake.clear_scripts();
    } else {
      EXPECT_TRUE(done) << done.error().message;
    }
  }
  // One part may be as small as the file.
  write(at("one"), "abc");
  fake.script("GET", "/v1/m/blobs/uploads/u2", Script::reply(200, R"({"id":"u2","part_size":3,"parts":1,"received":[0]})"));
  fake.script("POST", "/v1/m/blobs/uploads/u2/complete", Script::reply(200, "{}"));
  EXPECT_TRUE(floor.continue_upload("u2", at("one"), record()));
}

TEST_F(FilesTest, ATokenRefusedBetweenPartsIsRefreshedOnceAndTheUploadGoesOn) {
  blobs.set_part_size(4);
  const std::string id = started(kTen);
  // Part 1 is refused once with 401. The client refreshes the token and sends the same part again,
  // hence two hits for it and one refresh.
  fake.script("PUT", "/v1/m/blobs/uploads/" + id + "/parts/1", Script::reply(401, R"({"error":"expired"})"));
  auto done = client.continue_upload(id, at("src"), record());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(fake.hits("/v1/auth/refresh"), 1);
  EXPECT_EQ(fake.hits("/v1/m/blobs/uploads/" + id + "/parts/1"), 2);
  // The refused attempt adds no step: progress moves when a part is accepted.
  EXPECT_EQ(steps, (Steps{{0, 10}, {4, 10}, {8, 10}, {10, 10}}));
}

TEST_F(FilesTest, CancelEndsTheUploadAndDeleteRemovesTheFile) {
  blobs.set_part_size(4);
  const std::string id = started(kTen);
  ASSERT_TRUE(client.cancel_upload(id));
  // The upload is gone from the service, so its id is now unknown there.
  EXPECT_EQ(client.upload_status(id).error().status, 404);

  blobs.put("f-1", 1, {kTen, 4});
  ASSERT_TRUE(client.delete_file("f-1"));
  auto again = client.delete_file("f-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error("Не найдено", "not_found", 404));
  // An identifier fills one path segment.
  EXPECT_EQ(client.delete_file("a/b?c").error().status, 404);
  EXPECT_EQ(sent().back(), "DELETE /v1/m/blobs/files/a%2Fb%3Fc");
}

// ---- download -------------------------------------------------------------------------

TEST_F(FilesTest, AFreshDownloadFetchesEveryPartAndRenamesIntoPlace) {
  // Two versions are stored, and a call without a version must take the newest.
  blobs.put("file-a", 2, {"old", 4});
  blobs.put("file-a", 3, {kTen, 4});
  ASSERT_TRUE(client.download_file("file-a", std::nullopt, at("dest"), record()));
  EXPECT_EQ(read(at("dest")), kTen);
  // The downloaded file can be read and written by its owner and by nobody else.
  EXPECT_EQ(fs::status(at("dest")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The temporary name joins the destination, the file id and the version. The file is renamed at
  // the end, so none is left.
  EXPECT_FALSE(fs::exists(at("dest.file-a.v3.part")));
  EXPECT_EQ(steps, (Steps{{0, 10}, {4, 10}, {8, 10}, {10, 10}}));
  // The manifest is asked for without a version, but the content requests name version 3 from its
  // reply, so a version added halfway through cannot mix into the file.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/m/blobs/files/file-a/parts",
                                              "GET /v1/m/blobs/files/file-a/content?version=3&part=0",
                                              "GET /v1/m/blobs/files/file-a/content?version=3&part=1",
                                              "GET /v1/m/blobs/files/file-a/content?version=3&part=2"}));

  fake.clear_log();
  // The destination already exists from the first download and is replaced whole, here by shorter
  // content.
  ASSERT_TRUE(client.download_file("file-a", 2, at("dest"), record()));
  EXPECT_EQ(read(at("dest")), "old");
  EXPECT_EQ(sent().front(), "GET /v1/m/blobs/files/file-a/parts?version=2");
}

TEST_F(FilesTest, WhatTheTemporaryFileAlreadyHoldsIsKeptAsFarAsItChecks) {
  blobs.put("file-a", 3, {kTen, 4});
  // `temp` is what an earlier attempt left, `fetched` the parts that must still be requested, and
  // `first` the number of bytes credited before any request. Only the unbroken run of good parts
  // from the start counts: in "abcdXfghij" part 2 is intact but follows a damaged part, so it is
  // fetched again. Bytes after the last part are cut off.
  struct Case {
    const char* what;
    std::string temp;
    std::vector<int> fetched;
    std::uint64_t first;
  } cases[] = {
      {"a good prefix and a torn part", "abcdef", {1, 2}, 4},
      {"a damaged middle part", "abcdXfghij", {1, 2}, 4},
      {"every part and a tail", kTen + "tail!", {}, 10},
      {"nothing usable", "Xbcdefghij", {0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the result of the previous round, which has the same content and could hide a failed
    // rename.
    fs::remove(at("dest"));
    write(at("dest.file-a.v3.part"), c.temp);
    fake.clear_log();
    steps.clear();
    ASSERT_TRUE(client.download_file("file-a", 3, at("dest"), record()));
    EXPECT_EQ(read(at("dest")), kTen);
    std::vector<int> fetched;
    // The target ends with the part number, and with three parts one digit is enough.
    for (const auto& r : fake.log("/v1/m/blobs/files/file-a/content")) fetched.push_back(r.target.back() - '0');
    EXPECT_EQ(fetched, c.fetched);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), std::make_pair(c.first, std::uint64_t{10}));
    EXPECT_EQ(steps.back(), std::make_pair(std::uint64_t{10}, std::uint64_t{10}));
  }
}

TEST_F(FilesTest, ADamagedPartKeepsTheGoodPrefixAndTheNextCallGoesOnFromIt) {
  blobs.put("file-a", 3, {kTen, 4});
  blobs.set_corrupt_part("file-a", 3, 1, true);
  auto got = client.download_file("file-a", 3, at("dest"), record());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error("Часть файла пришла повреждённой — повторите", "corrupt", 0));
  EXPECT_FALSE(fs::exists(at("dest")));
  // The part that failed its check is not left in the temporary file; what remains is the four
  // bytes of part 0.
  EXPECT_EQ(read(at("dest.file-a.v3.part")), "abcd");

  blobs.set_corrupt_part("file-a", 3, 1, false);
  fake.clear_log();
  ASSERT_TRUE(client.download_file("file-a", 3, at("dest"), record()));
  EXPECT_EQ(read(at("dest")), kTen);
  // Parts 1 and 2; part 0 is taken from the temporary file.
  EXPECT_EQ(fake.hits("/v1/m/blobs/files/file-a/content"), 2);
}

TEST_F(FilesTest, AWholeFileMismatchDeletesTheTemporaryFile) {
  // Without part hashes a wrong temporary file of the right length passes part by part;
  // only the whole-file check catches it.
  FakeBlobs::Stored f{kTen, 4, false};
  blobs.put("file-a", 3, f);
  // Ten wrong bytes of the right length: every part counts as held, so no content is requested at
  // all.
  write(at("dest.file-a.v3.part"), "ABCDEFGHIJ");
  auto got = client.download_file("file-a", 3, at("dest"), record());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error("Файл скачался повреждённым — скачайте заново", "corrupt", 0));
  // The file has to go. If it stayed, the next call would again accept its parts by length and
  // fail on the same checksum.
  EXPECT_FALSE(fs::exists(at("dest.file-a.v3.part")));
  EXPECT_FALSE(fs::exists(at("dest")));
  EXPECT_EQ(fake.hits("/v1/m/blobs/files/file-a/content"), 0);

  ASSERT_TRUE(client.download_file("file-a", 3, at("dest"), record()));
  EXPECT_EQ(read(at("dest")), kTen);

  // Without a checksum nothing is compared.
  f.checksum = false;
  blobs.put("file-b", 1, f);
  write(at("b.file-b.v1.part"), "ABCDEFGHIJ");
  ASSERT_TRUE(client.download_file("file-b", 1, at("b"), record()));
  // The wrong bytes end up at the destination: with neither kind of hash, the length is the one
  // thing that can be checked.
  EXPECT_EQ(read(at("b")), "ABCDEFGHIJ");
}

TEST_F(FilesTest, AFailedRenameLeavesTheVerifiedFileForTheNextCall) {
  blobs.put("file-a", 3, {kTen, 4});
  // A folder with something in it stands where the file should go, so the rename fails after the
  // whole download has succeeded.
  fs::create_directories(at("dest") / "inside");
  auto got = client.download_file("file-a", 3, at("dest"), record());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "io");
  EXPECT_TRUE(got.error().message.starts_with("Не сохранить файл " + at("dest").string() + ": ")) << got.error().message;
  EXPECT_EQ(read(at("dest.file-a.v3.part")), kTen);

  fs::remove_all(at("dest"));
  fake.clear_log();
  ASSERT_TRUE(client.download_file("file-a", 3, at("dest"), record()));
  EXPECT_EQ(read(at("dest")), kTen);
  // The kept file passes its checks, so the second call needs the manifest alone and no content.
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /v1/m/blobs/files/file-a/parts?version=3"});
}

TEST_F(FilesTest, TwoFilesForOneDestinationNeverShareATemporaryFile) {
  // Neither manifest has hashes, so a shared temporary file would pass on length alone.
  blobs.put("file-a", 1, {kTen, 4, false, false});
  // The same length and part size as file-a, so nothing but the temporary file's name keeps the
  // two apart.
  blobs.put("file-b", 1, {"0123456789", 4, false, false});
  write(at("dest.file-a.v1.part"), kTen);  // left by an attempt at file-a
  ASSERT_TRUE(client.download_file("file-b", 1, at("dest"), record()));
  EXPECT_EQ(read(at("dest")), "0123456789");
  // All three parts are fetched, which shows that file-a's leftover was not taken for this file.
  // It also stays untouched for a later attempt at file-a.
  EXPECT_EQ(fake.hits("/v1/m/blobs/files/file-b/content"), 3);
  EXPECT_EQ(read(at("dest.file-a.v1.part")), kTen);
}

TEST_F(FilesTest, FailuresGiveTheirRecordsAndNoDestination) {
  blobs.put("file-a", 3, {kTen, 4});
  // The service's own refusal comes back unchanged.
  auto missing = client.download_file("nope", std::nullopt, at("dest"), record());
  EXPECT_EQ(missing.error(), Error("Не найдено", "not_found", 404));
  // An id that is not a plain token never reaches the service, nor a file name.
  fake.clear_log();
  // The id becomes part of the temporary file's name as well as of the request, so one that could
  // climb out of the folder is refused before either is made.
  EXPECT_EQ(client.download_file("../x", std::nullopt, at("dest"), record()).error(),
            Error("Недопустимый идентификатор файла: ../x", "invalid", 0));
  // The length of an id is limited too: 129 plain letters are refused.
  EXPECT_EQ(client.download_file(std::string(129, 'a'), std::nullopt, at("dest"), record()).error().code, "invalid");
  EXPECT_TRUE(fake.log().empty());

  // A link that breaks: offline (sticky, as libcurl retries once on a reused connection).
  Script cut_link = Script::close();
  cut_link.sticky = true;
  fake.script("GET", "/v1/m/blobs/files/file-a/content", cut_link);
  auto cut = client.download_file("file-a", 3, at("dest"), record());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "offline") << cut.error().message;
  // Local failures: a folder that is not there, a source that cannot be read.
  auto nowhere = client.download_file("file-a", 3, at("none") / "dest", record());
  EXPECT_EQ(nowhere.error().message,
            "Не создать файл " + (at("none") / "dest.file-a.v3.part").string() + ": No such file or directory");
  EXPECT_EQ(client.start_upload(at("absent"), {"a", "b"}).error().message,
            "Не открыть файл " + at("absent").string() + ": No such file or directory");
  // A folder can be opened for reading and fails on the first read, so the message differs from
  // the one for an absent file.
  EXPECT_EQ(client.start_upload(dir.path(), {"a", "b"}).error().message,
            "Не прочитать файл " + dir.path() + ": Is a directory");
  EXPECT_FALSE(fs::exists(at("dest")));
}

// ---- local helpers --------------------------------------------------------------------

TEST(FilesLocal, DigestStreamsTheWholeFileAndReadPartWantsEveryByte) {
  TempDir dir;
  const fs::path path = fs::path(dir.path()) / "big";
  // Two MiB and 17 bytes: too odd a length to end on a block boundary, so the digest has to handle
  // a short last read.
  std::string bytes(2 * 1024 * 1024 + 17, '\0');
  // i * 7 alone repeats every 256 bytes. Adding i / 4096 makes neighbouring 4 KiB blocks differ,
  // so reading one twice or swapping two changes the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  write(path, bytes);
  EXPECT_EQ(files::digest_file(path).value(), (files::Digest{bytes.size(), FakeBlobs::sha256_hex(bytes)}));
  write(path, "");
  // The SHA-256 of empty input: an empty file has a digest and is not an error.
  EXPECT_EQ(files::digest_file(path).value().sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  write(path, kTen);
  auto file = files::open_for_reading(path).value();
  // The arguments are the offset and the length. Reading 2 bytes at 8 reaches the end exactly, and
  // 0 bytes at 10 is allowed.
  EXPECT_EQ(files::read_part(file, path, 8, 2).value(), "ij");
  EXPECT_EQ(files::read_part(file, path, 10, 0).value(), "");
  // Eight plus three is one byte past the end. A short read is an error and not a shorter part,
  // since the file must have shrunk since it was measured.
  EXPECT_EQ(files::read_part(file, path, 8, 3).error().message,
            "Файл изменился во время загрузки — " + path.string() + ": файл короче, чем был");
}

}  // namespace
}  // namespace vendrix_client::testing
