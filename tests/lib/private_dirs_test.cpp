// Every folder the program makes for the user is 0700, whatever the umask, and the program's
// own folders left 0755 by an older version are closed at start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/paths.hpp"
#include "lib/headless_run.hpp"

namespace {

namespace fs = std::filesystem;
using app_test::Json;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PrivateDirs : public app_test::HeadlessApp {
 protected:
  void SetUp() override {
    HeadlessApp::SetUp();
    previous_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(previous_umask_); }

  mode_t previous_umask_ = 0;
};

TEST_F(PrivateDirs, EveryFolderTheProgramMakesIsPrivate) {
  // An install of an older version: its config folder is there, open to all.
  fs::create_directories(config_dir());
  fs::permissions(config_dir(), fs::perms(0755));
  const fs::path home = fs::path(root()) / "home";
  const fs::path backups = home / "Документы" / "Dumvel" / "Резервные копии";

  auto answers = call({{"create_case", {{"case", Json(app_test::sample_case())}}},
                       {"run_auto_backup", {{"dir", backups.string()}}},
                       {"app_file_path", {{"kind", "documents"}, {"name", "Договор.docx"}}}});
  for (const auto& a : answers) ASSERT_TRUE(a.contains("ok")) << a.dump();
  ASSERT_TRUE(fs::is_directory(fs::path(data_dir()) / "files" / "documents"));
  ASSERT_TRUE(fs::is_directory(backups));

  // Everything under the program's own folders, and every folder made on the way to the backups.
  std::vector<fs::path> made{config_dir(), data_dir(), home / "Документы"};
  for (const fs::path& top : {fs::path(config_dir()), fs::path(data_dir()), home / "Документы"})
    for (const auto& entry : fs::recursive_directory_iterator(top))
      if (entry.is_directory()) made.push_back(entry.path());
  ASSERT_GE(made.size(), 7u);
  for (const auto& dir : made) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(home), 0755u);  // the test's, not the program's
}

TEST(MakePrivateDirs, CreatesWhatIsMissingAndLeavesWhatExists) {
  test_support::TempDir tmp;
  const fs::path base(tmp.path());
  const mode_t previous = ::umask(0277);  // takes even the owner's write bit away
  fs::create_directories(base / "shared");
  fs::permissions(base / "shared", fs::perms(0755));
  EXPECT_FALSE(framework::make_private_dirs(base / "shared" / "a" / "b"));
  ::umask(previous);
  EXPECT_EQ(mode_of(base / "shared"), 0755u);
  EXPECT_EQ(mode_of(base / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(base / "shared" / "a" / "b"), 0700u);
  EXPECT_FALSE(framework::make_private_dirs(base / "shared" / "a" / "b"));  // again: nothing to do

  std::ofstream(base / "file") << "x";
  EXPECT_EQ(framework::make_private_dirs(base / "file" / "sub"), std::errc::not_a_directory);
  EXPECT_EQ(framework::make_private_dirs(base / "file"), std::errc::not_a_directory);

  // Tightening: the program's own folder closes; a link and a missing folder are left alone.
  fs::create_directory_symlink(base / "shared", base / "link");
  EXPECT_FALSE(framework::tighten_dir(base / "link"));
  EXPECT_EQ(mode_of(base / "shared"), 0755u);
  EXPECT_FALSE(framework::tighten_dir(base / "missing"));
  EXPECT_FALSE(framework::tighten_dir(base / "shared"));
  EXPECT_EQ(mode_of(base / "shared"), 0700u);
}

}  // namespace
