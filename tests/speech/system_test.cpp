/*
 * Checks how the speech code reads the machine it runs on: memory from text in the form of
 * /proc/meminfo, and mains power from a folder of supplies. Both are fed made-up input, so the
 * results do not depend on the host. Only the call to machine() reads the real system, and it gets
 * loose bounds.
 */
#include "speech/system.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dumvel::speech;

TEST(Machine, MemoryFromMeminfo) {
  using Mb = std::pair<std::uint64_t, std::uint64_t>;
  // Kilobytes are divided by 1024 and rounded down: 16303788 / 1024 is 15921.67, giving 15921.
  EXPECT_EQ(system::memory_mb("MemTotal:       16303788 kB\nMemFree: 1 kB\nMemAvailable:    9876544 kB\n"),
            Mb(15921, 9645));
  // Without the MemAvailable line the total is dropped too, so both numbers are zero.
  EXPECT_EQ(system::memory_mb("MemTotal: 2048 kB\n"), Mb(0, 0));
  EXPECT_EQ(system::memory_mb(""), Mb(0, 0));
  const auto m = system::machine();
  EXPECT_GE(m.cores, 1u);
  EXPECT_GT(m.total_mb, 0u);
  EXPECT_EQ(system::to_json(m).dump().substr(0, 9), "{\"cores\":");
}

TEST(Machine, OnBatteryOnlyWhenMainsReadsOffline) {
  test_support::TempDir dir;
  const fs::path root(dir.path());
  const auto supply = [&](const std::string& name, const std::string& type, const std::string& online) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "type") << type << "\n";
    // An empty `online` means that no such file is made, as for the battery below.
    if (!online.empty()) std::ofstream(root / name / "online") << online << "\n";
  };
  EXPECT_FALSE(system::on_battery(root / "absent"));
  supply("BAT0", "Battery", "");
  EXPECT_FALSE(system::on_battery(root));  // a battery alone says nothing about the line
  supply("AC", "Mains", "1");
  EXPECT_FALSE(system::on_battery(root));
  supply("AC", "Mains", "0");
  EXPECT_TRUE(system::on_battery(root));
}

}  // namespace
