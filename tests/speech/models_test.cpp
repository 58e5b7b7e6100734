/*
 * Runs the model downloader against a local HTTP server, then checks verification, removal and
 * what happens when a damaged pack is loaded. A two-file pack is set up for most tests; each
 * changes the server's answers, the file list or the limits, calls run() and looks at the error,
 * the files left on disk and the request counts. Together they pin down that a file is accepted by
 * digest, that a failed or cancelled transfer leaves no ".part" behind, and that files finished
 * earlier stay.
 */
#include "speech/models.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "speech/worker.hpp"
#include "support/child.hpp"
#include "support/full_disk.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dumvel::speech;
using std::chrono::milliseconds;
using test_support::HttpResponse;

// Gives the same bytes for the same arguments: byte 0 is the seed, byte 1 is seed + 7, and at
// index 36 the product 252 wraps to 1. The pattern repeats every 251 bytes, which fits no
// power-of-two block, so a lost or doubled block changes the content.
std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

std::string sha256_hex(const std::string& bytes, const fs::path& scratch) {
  // The hash function takes a path, so the bytes go through a scratch file. The unnamed stream
  // closes at the end of this statement, which puts everything on disk before the next line reads
  // it.
  std::ofstream(scratch, std::ios::binary) << bytes;
  auto d = models::sha256_file(scratch);
  fs::remove(scratch);
  return d.value();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The test pack: a small file, then one of 3 MiB (so progress is reported inside it).
struct Pack : ::testing::Test {
  // Comes first because the initialiser of dir reads its path.
  test_support::TempDir tmp;
  test_support::HttpServer server;
  fs::path dir = fs::path(tmp.path()) / "models" / "test-pack";
  std::string small = bytes_of(5000, 'a');
  // 3145745 bytes; the extra 17 leave a partial block at the end.
  std::string large = bytes_of(3 * 1048576 + 17, 'b');
  std::vector<models::ModelFile> files;
  // Every (done, total) pair, in order. run() only appends, so a test that looks at a later run
  // clears it first.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // Atomic because the cancel test sets it from another thread while the download is reading it.
  std::atomic<bool> cancel{false};
  // A transfer is dropped only after half a minute without a byte: a loaded machine (or the
  // sanitized build) can keep the test server silent for more than a second. The stall test
  // sets its own.
  models::Limits limits{std::chrono::seconds(5), std::chrono::seconds(60), 1, std::chrono::seconds(30)};

  void SetUp() override {
    const fs::path scratch = fs::path(tmp.path()) / "scratch";
    // Built at run time, since the addresses contain the server's origin and the digests come from
    // the generated bytes.
    files = {{"small.bin", small.size(), sha256_hex(small, scratch), server.origin() + "/up/small.bin", "S"},
             {"large.bin", large.size(), sha256_hex(large, scratch), server.origin() + "/up/large.bin", "L"}};
    server.on("/up/small.bin", {200, "application/octet-stream", small, {}});
    server.on("/up/large.bin", {200, "application/octet-stream", large, {}});
  }

  // Without a mirror only the upstream addresses are used.
  std::expected<void, models::DownloadError> run(std::optional<std::string> mirror = std::nullopt) {
    return models::download(files, dir, mirror, [&](auto done, auto total) { reports.emplace_back(done, total); },
                            cancel, limits);
  }
};

TEST_F(Pack, MirrorNotFoundFallsThroughToUpstreamWhateverTheTrailingSlashes) {
  for (const std::string& base : {server.origin() + "/mirror", server.origin() + "/mirror///"}) {
    // Without this the second round would find both files in place and request nothing.
    models::remove(dir).value();
    reports.clear();
    ASSERT_TRUE(run(base).has_value());
    EXPECT_EQ(read_file(dir / "small.bin"), small);
    EXPECT_EQ(read_file(dir / "large.bin"), large);
    EXPECT_FALSE(fs::exists(dir / "large.bin.part"));
    const std::uint64_t total = small.size() + large.size();
    // The first report is (0, 3150745), the second (5000, 3150745) once the small file is done,
    // and the last has both numbers equal. Five or more means that at least two fall inside the
    // large file.
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports.front(), std::make_pair<std::uint64_t>(0, total));
    EXPECT_EQ(reports[1], std::make_pair<std::uint64_t>(small.size(), total));
    EXPECT_EQ(reports.back(), std::make_pair(total, total));
  }
  EXPECT_EQ(server.hits("/mirror/test/small.bin"), 2);
  EXPECT_EQ(server.hits("/mirror/test/large.bin"), 2);
  EXPECT_EQ(server.hits("/up/large.bin"), 2);
}

TEST_F(Pack, PresentFilesAreNotFetchedAndAShortOneIsFetchedAgain) {
  ASSERT_TRUE(run().has_value());
  reports.clear();
  ASSERT_TRUE(run().has_value());
  // The total counts only what has to be fetched, so a complete pack gives a single (0, 0). The
  // two requests in the log are those of the first run.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  EXPECT_EQ(server.requests().size(), 2u);

  // One byte short is enough: missing goes by size and needs no hashing. Only this file is fetched
  // again.
  fs::resize_file(dir / "small.bin", small.size() - 1);
  EXPECT_EQ(models::missing(files, dir).size(), 1u);
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(read_file(dir / "small.bin"), small);
  EXPECT_EQ(server.hits("/up/small.bin"), 2);
}

TEST_F(Pack, WrongBytesEverywhereEndWithTheChecksumTextAndLeaveNothing) {
  std::string wrong = small;
  // One flipped bit keeps the length, so only the digest can show it. The other body is five bytes
  // too long; both must end with the same text.
  wrong[10] ^= 1;
  for (const std::string& body : {wrong, small + "extra"}) {
    server.on("/up/small.bin", {200, "application/octet-stream", body, {}});
    server.on("/mirror/test/small.bin", {200, "application/octet-stream", body, {}});
    auto r = run(server.origin() + "/mirror");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "не удалось скачать small.bin: файл не совпал с ожидаемым (контрольная сумма)");
    EXPECT_FALSE(fs::exists(dir / "small.bin"));
    EXPECT_FALSE(fs::exists(dir / "small.bin.part"));
  }
}

TEST_F(Pack, FailuresNameTheLastAttempt) {
  server.on("/up/small.bin", {503, "text/plain", "busy", {}});
  EXPECT_EQ(run().error().display(), "не удалось скачать small.bin: HTTP 503");
  // Redirects may only lead to https; plain http is for this machine only, other schemes never.
  server.on("/up/small.bin", {302, "text/plain", "", {{"Location", server.origin() + "/up/large.bin"}}});
  EXPECT_TRUE(run().error().display().starts_with("не удалось скачать small.bin: ")) << run().error().display();
  // Refused by its scheme with a text of its own, and the address is named in it.
  files[0].upstream = "file:///etc/hostname";
  EXPECT_EQ(run().error().display(), "не удалось скачать small.bin: адрес не поддерживается: file:///etc/hostname");
  // Zero proves two things: the redirect to this address was not followed, and a failure on the
  // first file stops the pack before the second.
  EXPECT_EQ(server.hits("/up/large.bin"), 0);

  // An ordinary file where a directory is needed makes creating the folder fail for every user,
  // even root, whom permission bits would not stop.
  std::ofstream(fs::path(tmp.path()) / "blocker") << "";
  auto disk = models::download(files, fs::path(tmp.path()) / "blocker" / "pack", std::nullopt, [](auto, auto) {},
                               cancel, limits);
  ASSERT_FALSE(disk.has_value());
  EXPECT_EQ(disk.error().kind, models::DownloadError::Kind::Disk);
  EXPECT_TRUE(disk.error().display().starts_with("не хватает места на диске или нет доступа к папке: "));
}

TEST_F(Pack, CancelMidBodyDeletesThePartAndKeepsFinishedFiles) {
  HttpResponse slow{200, "application/octet-stream", large, {}};
  // The server sends 2 MiB and then falls silent for three seconds. The flag is set at 600 ms, and
  // run() must return within 2500 ms, so the cancel has to be noticed while no data arrives.
  slow.stall_after = 2 * 1048576;
  slow.stall = milliseconds(3000);
  server.on("/up/large.bin", slow);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(600));  // well into the stall
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = run();
  // Joined before the first fatal check: returning from the test with a joinable thread would end
  // the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "загрузка остановлена");
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2500));
  EXPECT_TRUE(fs::exists(dir / "small.bin"));
  EXPECT_FALSE(fs::exists(dir / "large.bin.part"));
  EXPECT_FALSE(fs::exists(dir / "large.bin"));
}

// Every failed attempt takes its ".part" along: a transfer cut short, a disk that fills.
TEST_F(Pack, AFailedAttemptLeavesNoPartFile) {
  HttpResponse cut{200, "application/octet-stream", large, {}};
  // The connection breaks after 1048581 of 3145745 bytes, when a part file already has content.
  cut.stall_after = 1048576 + 5;
  cut.cut = true;
  server.on("/up/large.bin", cut);
  server.on("/mirror/test/large.bin", cut);
  auto r = run(server.origin() + "/mirror");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("не удалось скачать large.bin: ")) << r.error().display();
  // One request means an address that failed is not tried again within the same run.
  EXPECT_EQ(server.hits("/up/large.bin"), 1);
  EXPECT_TRUE(fs::exists(dir / "small.bin"));
  EXPECT_FALSE(fs::exists(dir / "large.bin.part"));

  server.on("/up/large.bin", {200, "application/octet-stream", large, {}});
  {
    // Limits the disk to 2 MiB, too little for the large file; the small one is already there. The
    // block lifts the limit before the checks that follow.
    test_support::FullDisk full(2 * 1048576);
    r = run();
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, models::DownloadError::Kind::Disk) << r.error().display();
  EXPECT_FALSE(fs::exists(dir / "large.bin.part"));
  EXPECT_FALSE(fs::exists(dir / "large.bin"));
}

TEST_F(Pack, AStalledTransferIsDroppedAndTheNextUrlTried) {
  test_support::HttpServer mirror;  // its own server: the stalled answer holds it
  HttpResponse stalled{200, "application/octet-stream", large, {}};
  stalled.stall_after = 1000;
  stalled.stall = milliseconds(4000);
  // Replaces the patient limits of the fixture. After 1000 bytes the mirror is silent for four
  // seconds, so the transfer falls below this speed and is dropped long before the answer would go
  // on.
  limits.low_speed = 5000;  // bytes per second, for a second
  limits.stall = std::chrono::seconds(1);
  mirror.on("/m/test/large.bin", stalled);
  mirror.on("/m/test/small.bin", {200, "application/octet-stream", small, {}});
  ASSERT_TRUE(run(mirror.origin() + "/m").has_value());
  EXPECT_EQ(read_file(dir / "large.bin"), large);
  EXPECT_EQ(server.hits("/up/large.bin"), 1);
}

TEST_F(Pack, BlankDigestsAreLearnedAtDownloadAndCheckedAfterwards) {
  // With no digest in the list, the one computed at the first download is written to the record
  // file, and later checks compare against that.
  for (auto& f : files) f.sha256.clear();
  ASSERT_TRUE(run().has_value());
  const fs::path record = dir / models::kRecordName;
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(fs::status(record).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(models::verify(files, dir).value().empty());

  // The same size with other bytes: verification removes it, and `missing` shows it.
  std::string changed = large;
  // Same length, one bit changed, so a check by size would let it through.
  changed[99] ^= 1;
  std::ofstream(dir / "large.bin", std::ios::binary) << changed;
  EXPECT_EQ(models::verify(files, dir).value(), std::vector<std::string>{"large.bin"});
  EXPECT_FALSE(fs::exists(dir / "large.bin"));
  EXPECT_EQ(models::missing(files, dir).size(), 1u);
}

TEST_F(Pack, AKnownDigestIsNeverSkipped) {
  ASSERT_TRUE(run().has_value());
  std::string changed = small;
  changed[0] ^= 1;
  std::ofstream(dir / "small.bin", std::ios::binary) << changed;
  // A digest given in the list is checked by hashing the file again, even straight after a good
  // download.
  EXPECT_EQ(models::verify(files, dir).value(), std::vector<std::string>{"small.bin"});
}

// Zero-filled files of the right sizes, as a broken copy leaves them: taken by their size,
// refused by the engine, then forgotten and fetched again from the mirror.
TEST(DamagedPack, AFailedLoadForgetsThePackAndTheNextDownloadFetchesIt) {
  test_support::TempDir tmp;
  test_support::HttpServer mirror;
  const fs::path dir = fs::path(tmp.path()) / "models" / "speech-v1";
  fs::create_directories(dir);
  std::vector<models::ModelFile> files;
  for (const auto& f : models::catalog().files) {
    const std::string body = bytes_of(4096, f.name[0]);
    // The digest is left blank, so nothing in the list contradicts the zero-filled files of the
    // same size; only the attempt to load them shows the damage.
    files.push_back({f.name, body.size(), "", mirror.origin() + "/up/" + f.name, f.license});
    std::ofstream(dir / f.name, std::ios::binary) << std::string(body.size(), '\0');
    mirror.on("/m/speech-v1/" + f.name, {200, "application/octet-stream", body, {}});
  }
  const auto opened = worker::pack_opener(dir, files)(engine::Mode::Fast, 1);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "не удалось загрузить модель распознавания — скачайте модели заново");
  EXPECT_EQ(models::missing(files, dir).size(), 7u);  // so speech_status is not ready
  // Forgetting the pack empties the record too, so no old digest is left to be held against the
  // files fetched next.
  EXPECT_EQ(read_file(dir / models::kRecordName), "{}");

  std::atomic<bool> cancel{false};
  ASSERT_TRUE(models::download(files, dir, mirror.origin() + "/m", [](auto, auto) {}, cancel).has_value());
  for (const auto& f : files) {
    // The upstream paths are not registered on this server, so every file must come from the
    // mirror, at the first request.
    EXPECT_EQ(mirror.hits("/m/speech-v1/" + f.name), 1) << f.name;
    EXPECT_EQ(read_file(dir / f.name), bytes_of(4096, f.name[0])) << f.name;
  }
  EXPECT_TRUE(models::missing(files, dir).empty());
}

TEST(Catalog, BuiltInPackAndItsRules) {
  const auto& c = models::catalog();
  EXPECT_EQ(c.pack, "speech-v1");
  ASSERT_EQ(c.files.size(), 7u);
  std::uint64_t total = 0;
  for (const auto& f : c.files) total += f.size;
  // The sum changes with the size of any file, so an update of the model set has to be repeated
  // here on purpose.
  EXPECT_EQ(total, 339939462u);
  EXPECT_EQ(c.files.front().name, "asr-encoder.int8.onnx");
  EXPECT_EQ(models::pack_dir("/data"), fs::path("/data/models/speech-v1"));

  test_support::TempDir tmp;
  EXPECT_EQ(models::missing(c.files, tmp.path()).size(), 7u);
  // Removing a folder that doesn't exist counts as success, so callers need not check first.
  EXPECT_TRUE(models::remove(fs::path(tmp.path()) / "none").has_value());
}

}  // namespace
