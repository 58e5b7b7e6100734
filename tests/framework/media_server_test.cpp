// The media server from a raw socket, as another local user or a hostile client would
// reach it: only the secret path, only files of the scope, only GET and HEAD, bounded.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "framework/media_server.hpp"
#include "support/raw_http.hpp"

namespace framework {
namespace {

namespace fs = std::filesystem;
using test_support::connect_loopback;
using test_support::raw_body;
using test_support::raw_http;
using test_support::raw_status;
using test_support::read_until_closed;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int port_of(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

fs::path media_dir() {
  std::string pattern = (fs::temp_directory_path() / "dumvel-media-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

struct Media : ::testing::Test {
  fs::path dir = media_dir();
  fs::path file = dir / "Заседание 1.wav";
  fs::path other = dir / "other.wav";
  AssetScope scope;
  std::unique_ptr<MediaServer> server;

  void SetUp() override {
    std::ofstream(file, std::ios::binary) << "0123456789";
    std::ofstream(other, std::ios::binary) << "secret";
    ASSERT_TRUE(scope.allow_file(file));
    auto started = MediaServer::start(scope);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(dir);
  }
  int port() const { return port_of(server->origin()); }
  // The request target of a file's loopback address.
  std::string target(const fs::path& path) const {
    return server->address(file_address(path)).value().substr(server->origin().size());
  }
  std::string get(const std::string& target, const std::string& method = "GET", const std::string& more = "") {
    return raw_http(port(), method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n");
  }
};

TEST_F(Media, ServesFilesOfTheScopeUnderTheSecretWithRanges) {
  EXPECT_TRUE(server->origin().starts_with("http://127.0.0.1:"));
  // 128 bits in hex after the origin, and another one for another run.
  const std::string secret = server->base().substr(server->origin().size() + 1);
  EXPECT_EQ(secret.size(), 32u);
  auto again = MediaServer::start(scope);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->base().substr((*again)->origin().size()), server->base().substr(server->origin().size()));
  EXPECT_EQ(server->address("dumvel://localhost/index.html"), std::nullopt);

  const std::string whole = get(target(file));
  EXPECT_EQ(raw_status(whole), 200) << whole;
  EXPECT_EQ(raw_body(whole), "0123456789");
  for (const char* header : {"Content-Type: audio/wav\r\n", "Content-Length: 10\r\n", "Accept-Ranges: bytes\r\n",
                             "Connection: close\r\n"})
    EXPECT_NE(whole.find(header), std::string::npos) << header;

  const std::string part = get(target(file), "GET", "Range: bytes=2-4\r\n");
  EXPECT_EQ(raw_status(part), 206);
  EXPECT_EQ(raw_body(part), "234");
  EXPECT_NE(part.find("Content-Range: bytes 2-4/10\r\n"), std::string::npos);

  const std::string head = get(target(file), "HEAD");
  EXPECT_EQ(raw_status(head), 200);
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(raw_body(head), "");
}

TEST_F(Media, RefusesEverythingElse) {
  const std::string good = target(file);
  const std::string secret = server->base().substr(server->origin().size() + 1);
  std::string wrong = secret;
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  const std::string path = good.substr(secret.size() + 1);  // "/<the file's path>"
  struct Row {
    std::string request;
    int status;
  };
  const Row rows[] = {
      {"GET " + target(other) + " HTTP/1.1\r\n\r\n", 403},             // the secret, a file never offered
      {"GET " + good + "/.. HTTP/1.1\r\n\r\n", 403},                    // the folder above it
      {"GET " + path + " HTTP/1.1\r\n\r\n", 404},                       // no secret
      {"GET /" + wrong + path + " HTTP/1.1\r\n\r\n", 404},              // another secret
      {"GET /" + secret + " HTTP/1.1\r\n\r\n", 404},                    // the secret alone
      {"GET /" + secret + "x" + path + " HTTP/1.1\r\n\r\n", 404},       // the secret and more
      {"POST " + good + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"PUT " + good + " HTTP/1.1\r\n\r\n", 405},
      {"OPTIONS * HTTP/1.1\r\n\r\n", 405},
      {"GET " + good + " HTTP/2.0\r\n\r\n", 400},
      {"GET " + good + "\r\n\r\n", 400},
      {"GET http://127.0.0.1" + good + " HTTP/1.1\r\n\r\n", 400},
      {"GET " + good + " HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n", 400},
      {"GET " + good + " HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"GET " + good + " HTTP/1.1\r\nRange: bytes=10-\r\n\r\n", 416},
      {"GET " + good + " HTTP/1.1\r\nX-Fill: " + std::string(kLargestRequestHead, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& [request, status] : rows) {
    const std::string answer = raw_http(port(), request);
    EXPECT_EQ(raw_status(answer), status) << request.substr(0, 120);
    EXPECT_EQ(answer.find("secret"), std::string::npos);
  }
  EXPECT_NE(raw_http(port(), rows[6].request).find("Allow: GET, HEAD\r\n"), std::string::npos);
}

// A recording longer than one part: file_response gives a bounded part at a time, the
// player gets the span it asked for whole (it takes the first answer's length for the file's).
TEST_F(Media, LongRecordingsAreAnsweredWholePartByPart) {
  const fs::path big = dir / "big.flac";
  const std::uint64_t size = 2 * kLargestPart + 1000;
  std::string bytes(size, 'x');
  for (std::uint64_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::ofstream(big, std::ios::binary) << bytes;
  ASSERT_TRUE(scope.allow_file(big));
  EXPECT_EQ(file_response(scope, file_address(big), std::nullopt).body.size(), kLargestPart);

  const std::string whole = get(target(big));
  EXPECT_EQ(raw_status(whole), 200);
  EXPECT_NE(whole.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  EXPECT_EQ(whole.find("Content-Range"), std::string::npos);
  EXPECT_TRUE(raw_body(whole) == bytes);

  const std::string from = get(target(big), "GET", "Range: bytes=100-\r\n");
  EXPECT_EQ(raw_status(from), 206);
  EXPECT_NE(from.find("Content-Range: bytes 100-" + std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(raw_body(from) == bytes.substr(100));

  const std::string head = get(target(big), "HEAD", "Range: bytes=0-\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  EXPECT_EQ(raw_body(head), "");
  const std::string some = get(target(big), "GET", "Range: bytes=5000000-5000009\r\n");
  EXPECT_TRUE(raw_body(some) == bytes.substr(5000000, 10));
}

TEST_F(Media, AnEmptyFileIsAnsweredEmpty) {
  const fs::path empty = dir / "empty.flac";
  std::ofstream(empty, std::ios::binary).flush();
  ASSERT_TRUE(scope.allow_file(empty));
  const std::string whole = get(target(empty));
  EXPECT_EQ(raw_status(whole), 200) << whole;
  EXPECT_NE(whole.find("Content-Length: 0\r\n"), std::string::npos) << whole;
  EXPECT_EQ(raw_body(whole), "");
  EXPECT_EQ(raw_status(get(target(empty), "HEAD")), 200);
  const std::string part = get(target(empty), "GET", "Range: bytes=0-\r\n");
  EXPECT_EQ(raw_status(part), 416);
  EXPECT_NE(part.find("Content-Range: bytes */0\r\n"), std::string::npos) << part;
}

// Connections that never finish a request, or never close after their answer, hold no
// worker: a request is answered at once however many there are. Before, each held one of
// the few workers for its whole head deadline (or for the drain after its answer).
TEST_F(Media, LoiteringClientsHoldNoWorker) {
  std::vector<int> answered;  // a refusal each, then never closed nor read
  for (int i = 0; i < 2 * kMediaConnections; ++i) {
    answered.push_back(connect_loopback(port()));
    const std::string bad = "GET /nothing HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(answered.back(), bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
  }
  test_support::Loiterers crowd(port(), 8 * kMediaConnections, 2 * kMediaConnections);
  const auto start = Clock::now();
  EXPECT_EQ(raw_status(get(target(file))), 200);
  EXPECT_LT(Clock::now() - start, 1s);

  // The silent ones go after their first-byte deadline; those sending go on a while.
  const auto& fds = crowd.fds();
  const auto idle_gone = [&] {
    for (int i = 0; i < 8 * kMediaConnections; ++i)
      if (!test_support::Loiterers::closed_by_peer(fds[i])) return false;
    return true;
  };
  while (!idle_gone() && Clock::now() - start < 5s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(idle_gone());
  EXPECT_GT(Clock::now() - start, 1s);
  for (std::size_t i = 8 * kMediaConnections; i < fds.size(); ++i)
    EXPECT_FALSE(test_support::Loiterers::closed_by_peer(fds[i])) << i;
  for (int fd : answered) {
    EXPECT_EQ(raw_status(read_until_closed(fd)), 404);
    ::close(fd);
  }
}

// Past the bound, the connection held longest makes way: descriptors cannot run out, and a
// crowd that keeps connecting cannot keep the player out.
TEST_F(Media, TheConnectionHeldLongestMakesWay) {
  const std::size_t more = 40;
  test_support::Loiterers crowd(port(), static_cast<int>(kMediaWaiting + more), 0);
  EXPECT_EQ(raw_status(get(target(file))), 200);  // which itself pushes out one more
  const auto& fds = crowd.fds();
  for (std::size_t i = 0; i < fds.size(); ++i)
    EXPECT_EQ(test_support::Loiterers::closed_by_peer(fds[i]), i <= more) << i;
}

// Clients that connect and say nothing neither block the others nor keep the server up.
TEST_F(Media, SilentClientsDoNotHoldTheServer) {
  std::vector<int> idle;
  for (int i = 0; i < kMediaConnections - 1; ++i) idle.push_back(connect_loopback(port()));
  EXPECT_EQ(raw_status(get(target(file))), 200);
  idle.push_back(connect_loopback(port()));
  const auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  for (int fd : idle) {
    EXPECT_EQ(read_until_closed(fd), "");  // closed without a word
    ::close(fd);
  }
}

}  // namespace
}  // namespace framework
