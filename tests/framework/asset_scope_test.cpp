// The asset protocol's scope and its answers: only added files, byte ranges for seeking.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>

#include "framework/asset_scope.hpp"

namespace framework {
namespace {

namespace fs = std::filesystem;

fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "dumvel-scope-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

struct Scope : ::testing::Test {
  fs::path dir = temp_dir();
  fs::path file = dir / "Заседание 1.wav";
  fs::path other = dir / "other.wav";
  AssetScope scope;

  void SetUp() override {
    std::ofstream(file, std::ios::binary) << "0123456789";
    std::ofstream(other, std::ios::binary) << "secret";
    ASSERT_TRUE(scope.allow_file(file));
    ASSERT_TRUE(scope.allow_file(file));  // again: harmless
  }
  void TearDown() override { fs::remove_all(dir); }
  FileResponse get(const std::string& uri, std::optional<std::string> range = std::nullopt) {
    return file_response(scope, uri, range);
  }
};

TEST_F(Scope, ServesOnlyAddedFilesByTheirAddress) {
  EXPECT_EQ(scope.files(), std::set<std::string>{file.string()});
  EXPECT_FALSE(scope.allow_file("relative.wav"));

  const std::string address = file_address(file);
  EXPECT_TRUE(address.starts_with("asset://localhost/"));
  EXPECT_EQ(address.find(' '), std::string::npos);
  const auto whole = get(address);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.mime, "audio/wav");
  EXPECT_EQ(whole.headers.at("Accept-Ranges"), "bytes");

  // Another file of the same folder, reached directly or through "..", stays closed.
  EXPECT_EQ(get(file_address(other)).status, 403);
  EXPECT_EQ(get(file_address(file.parent_path() / "x" / ".." / "other.wav")).status, 403);
  EXPECT_EQ(get("asset://elsewhere/" + file.string()).status, 400);
  EXPECT_EQ(get(std::string(kFileOrigin) + "/tmp/%2").status, 400);
  EXPECT_EQ(get(std::string(kFileOrigin) + "/tmp/a%00b").status, 400);
  fs::remove(file);
  EXPECT_EQ(get(address).status, 404);
}

// A link is served where it led when it was added; pointed elsewhere later, it is refused.
TEST_F(Scope, LinksAreNotFollowedOutOfTheScope) {
  const fs::path link = dir / "link.wav";
  fs::create_symlink(file, link);
  ASSERT_TRUE(scope.allow_file(link));
  EXPECT_EQ(get(file_address(link)).body, "0123456789");
  fs::remove(link);
  fs::create_symlink(other, link);
  EXPECT_EQ(get(file_address(link)).status, 403);

  // The same for a folder on the way.
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "real" / "a.wav", std::ios::binary) << "abc";
  std::ofstream(dir / "elsewhere" / "a.wav", std::ios::binary) << "private";
  fs::create_directory_symlink(dir / "real", dir / "via");
  ASSERT_TRUE(scope.allow_file(dir / "via" / "a.wav"));
  EXPECT_EQ(get(file_address(dir / "via" / "a.wav")).body, "abc");
  fs::remove(dir / "via");
  fs::create_directory_symlink(dir / "elsewhere", dir / "via");
  EXPECT_EQ(get(file_address(dir / "via" / "a.wav")).status, 403);

  // Not a file to read: a folder added by mistake.
  ASSERT_TRUE(scope.allow_file(dir / "real"));
  EXPECT_EQ(get(file_address(dir / "real")).status, 404);
}

TEST_F(Scope, ByteRangesForSeeking) {
  struct Row {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  for (auto [range, status, body, content_range] :
       {Row{"bytes=2-4", 206, "234", "bytes 2-4/10"}, Row{"bytes=7-", 206, "789", "bytes 7-9/10"},
        Row{"bytes=-3", 206, "789", "bytes 7-9/10"}, Row{"bytes=8-100", 206, "89", "bytes 8-9/10"},
        Row{"bytes=10-", 416, "Range Not Satisfiable", "bytes */10"}, Row{"bytes=5-2", 416, "Range Not Satisfiable", "bytes */10"}}) {
    const auto r = get(file_address(file), range);
    EXPECT_EQ(r.status, status) << range;
    EXPECT_EQ(r.body, body) << range;
    EXPECT_EQ(r.headers.at("Content-Range"), content_range) << range;
  }
}

// An empty file is the empty file it is when asked for whole; a range of it cannot fit.
TEST_F(Scope, AnEmptyFileIsServedEmpty) {
  const fs::path empty = dir / "empty.wav";
  std::ofstream(empty, std::ios::binary).flush();
  ASSERT_TRUE(scope.allow_file(empty));
  const auto whole = get(file_address(empty));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "");
  EXPECT_FALSE(whole.headers.contains("Content-Range"));
  for (const char* range : {"bytes=0-", "bytes=0-0", "bytes=-1"}) {
    const auto r = get(file_address(empty), range);
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.headers.at("Content-Range"), "bytes */0") << range;
  }
}

}  // namespace
}  // namespace framework
