// The shim itself, through the system's own tools: which calls fail in each mode of the disk,
// and that the disk comes back when disarmed.
#include <gtest/gtest.h>

#include <fstream>

#include "faults.hpp"
#include "support/child.hpp"

namespace io_faults {
namespace {

namespace fs = std::filesystem;

class ShimDisk : public ::testing::Test {
 protected:
  // Also called in the middle of a test to bring back what a tool removed or changed: existing
  // folders are accepted and the files rewritten.
  void SetUp() override {
    fs::create_directories(dir / "sub");
    for (const char* name : {"a", "b", "c"}) std::ofstream(dir / name) << "text of " << name;
  }
  // The tool's exit code, run with the shim preloaded.
  int run(const std::string& tool, std::vector<std::string> args) {
    // "@a" becomes the full path of a in the disk folder, also inside a shell command; the shim
    // does not count a path relative to the working folder.
    for (auto& a : args)
      for (auto at = a.find('@'); at != std::string::npos; at = a.find('@', at))
        a.replace(at, 1, dir.string() + "/");
    test_support::Child child(tool, args, disk.env());
    return child.wait().value_or(-1);
  }
  // Declaration order matters: dir is built from temp, and disk from both.
  test_support::TempDir temp;
  fs::path dir = fs::path(temp.path()) / "disk";
  FaultDisk disk{fs::path(temp.path()) / "faults", {dir}};
};

struct Use {
  const char* what;
  const char* tool;
  std::vector<std::string> args;
  bool writes;
};

// Each writing use need succeed only once per SetUp, since its first two runs are refused; the
// reading ones must be repeatable.
const std::vector<Use> uses = {
    {"read", "/bin/cat", {"@a"}, false},
    {"list", "/bin/ls", {"@sub"}, false},
    {"stat", "/bin/sh", {"-c", "test -f @a"}, false},
    {"write", "/bin/sh", {"-c", "echo more >> @a"}, true},
    {"unlink", "/bin/rm", {"@b"}, true},
    {"rmdir", "/bin/rmdir", {"@sub"}, true},
    {"mkdir", "/bin/mkdir", {"@new"}, true},
    {"chmod", "/bin/chmod", {"600", "@a"}, true},
    {"truncate", "/usr/bin/truncate", {"-s", "0", "@a"}, true},
    {"link", "/bin/ln", {"@a", "@linked"}, true},
    {"rename", "/bin/mv", {"@c", "@moved"}, true},
};

TEST_F(ShimDisk, APulledDiskFailsEveryCallAndAReadOnlyOneOnlyTheWrites) {
  for (const auto& use : uses) {
    SCOPED_TRACE(use.what);
    SetUp();
    disk.fail_from(1, EIO);
    EXPECT_NE(run(use.tool, use.args), 0);
    // The shim notes "- -" while nothing has failed, so this ties the exit code to an injected
    // fault.
    EXPECT_NE(disk.failed(), "- -");
    disk.fail_writes_from(1);
    EXPECT_EQ(run(use.tool, use.args) == 0, !use.writes);
    disk.disarm();
    EXPECT_EQ(run(use.tool, use.args), 0) << "the disk is back";
  }
  // A full disk that stays full still reads.
  disk.fail_from(1, ENOSPC);
  // The shim counts reads only for EIO, so ENOSPC leaves cat alone.
  EXPECT_EQ(run("/bin/cat", {"@a"}), 0);
  EXPECT_NE(run("/bin/rm", {"@a"}), 0);
}

TEST_F(ShimDisk, OnceFailsOneCallAndStaysEveryOneFromIt) {
  disk.arm(2, EIO, "unlinkat");
  EXPECT_NE(run("/bin/rm", {"@a", "@b", "@c"}), 0);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "c"));
  // rm goes on after b is refused, so c makes the third counted call.
  EXPECT_EQ(disk.seen(), 3);
  EXPECT_EQ(disk.failed(), "unlinkat " + (dir / "b").string()) << "the call that failed, not the last one";

  SetUp();
  disk.arm(2, EIO, "unlinkat", FaultDisk::Mode::stays);
  EXPECT_NE(run("/bin/rm", {"@a", "@b", "@c"}), 0);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(dir / "b"));
  // The third call is past the second, so "stays" refuses it too.
  EXPECT_TRUE(fs::exists(dir / "c"));
  EXPECT_EQ(disk.failed(), "unlinkat " + (dir / "b").string());
}

}  // namespace
}  // namespace io_faults
