/*
 * Checks on a real file system that a save either replaces the target whole or leaves it alone,
 * and that user files cannot land in the program's own folders. Each test works in a fresh
 * temporary folder that is removed when it ends. One test provokes a write error by lowering the
 * process's file-size limit. The other runs paths with links, dots and absent folders through the
 * target check, then through the save that applies it.
 */
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using dumvel::util::check_user_target;
using dumvel::util::save_user_file;
using dumvel::util::write_file_atomic;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "dumvel-util-XXXXXX").string();
    // mkdtemp fills in the X's inside the buffer and returns a pointer to it, so the path is
    // copied while the buffer is alive.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lowers the soft file-size limit for its lifetime; SIGXFSZ is ignored so write() answers EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, which the destructor relies on.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(AtomicFile, AWriteThatFailsPartWayKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir.path() / "out.docx";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old content")));
  // 64 KiB against a limit of 4096 bytes: the beginning fits, so the write fails with part of the
  // data already on disk.
  std::string big(64 * 1024, 'x');
  {
    // The limit holds for the whole process, so the block ends it before the results are read
    // back.
    FileSizeLimit limit(4096);
    auto r = write_file_atomic(target, std::string_view(big), 0644);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::file_too_large);
    // With no protected folders listed, the error can only come from the write.
    auto saved = save_user_file(target, std::string_view(big), {});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "не удалось сохранить файл: File too large");
  }
  EXPECT_EQ(read(target), "old content");
  // One entry is left, the target itself, so both failed saves removed their temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, UserTargetsInsideTheProgramsFoldersAreRefused) {
  TempDir root;
  auto own = root.path() / "data" / "app";
  auto user = root.path() / "home" / "docs";
  fs::create_directories(own / "files");
  fs::create_directories(user);
  fs::create_directory_symlink(own, user / "link-to-own");
  fs::create_directory_symlink(user, root.path() / "link-to-user");
  // The protected folder comes second, after one that does not exist, so the check has to get past
  // the first entry.
  const fs::path own_dirs[] = {root.path() / "elsewhere", own};

  // Targets reach the protected folder directly, through "..", or through a link. In the last row
  // no-such-dir is cancelled by the first "..", the next two climb from docs to the root, and
  // data/app leads back in. A path that names a folder elsewhere is refused as a directory.
  const std::pair<fs::path, std::errc> refused[] = {
      {own / "dumvel.db.enc", std::errc::permission_denied},
      {own / "files" / "x.docx", std::errc::permission_denied},
      {user / ".." / ".." / "data" / "app" / "dumvel.db.enc", std::errc::permission_denied},
      {user / "link-to-own" / "dumvel.db.enc", std::errc::permission_denied},
      {own.parent_path() / "app", std::errc::permission_denied},  // the folder itself
      {user / "..", std::errc::is_a_directory},
      {user / "", std::errc::is_a_directory},
      // Folders still to be made are judged by name.
      {own / "new" / "x.docx", std::errc::permission_denied},
      {user / "no-such-dir" / ".." / ".." / ".." / "data" / "app" / "new" / "x.docx", std::errc::permission_denied},
  };
  for (const auto& [target, error] : refused) {
    auto r = check_user_target(target, own_dirs);
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(r.error(), error) << target;
  }
  auto saved = save_user_file(own / "dumvel.db.enc", std::string_view("docx"), own_dirs);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "не удалось сохранить файл: Permission denied");
  EXPECT_FALSE(fs::exists(own / "dumvel.db.enc"));
  // The check accepts a folder that does not exist yet, but saving does not create it, so the save
  // reports the missing folder.
  EXPECT_TRUE(check_user_target(user / "no-such-dir" / "x.docx", own_dirs).has_value());
  EXPECT_EQ(save_user_file(user / "no-such-dir" / "x.docx", std::string_view("docx"), own_dirs).error(),
            "не удалось сохранить файл: No such file or directory");

  // Ordinary folders, also through a link and beside the program's folder, are written.
  for (const auto& target : {user / "a.docx", root.path() / "link-to-user" / "b.docx", root.path() / "data" / "app2"}) {
    // "app2" begins with the same letters as the protected "app", so folders must be compared by
    // whole names and not as string prefixes.
    ASSERT_TRUE(save_user_file(target, std::string_view("docx"), own_dirs).has_value()) << target;
    EXPECT_EQ(read(target), "docx");
  }
  // A target that is itself a link into the program's folder replaces the link, not what it names.
  std::ofstream(own / "keep") << "own";
  fs::create_symlink(own / "keep", user / "link.docx");
  ASSERT_TRUE(save_user_file(user / "link.docx", std::string_view("docx"), own_dirs).has_value());
  // is_symlink does not follow links, so this shows that a regular file now stands in the link's
  // place.
  EXPECT_FALSE(fs::is_symlink(user / "link.docx"));
  EXPECT_EQ(read(own / "keep"), "own");
}

}  // namespace
