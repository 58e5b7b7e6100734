// The failing disk of shim.c, from the test's side: the environment that preloads it into
// the program, arming it for one call, and what it counted.
//
//   FaultDisk disk(root / "faults", {data_dir, copies});
//   AppSession app(home, disk.env());
//   disk.arm(3, ENOSPC);          // the third counted call from now fails
//   auto answer = app.call(...);
//   disk.disarm();                // disk.seen(): how many calls were counted
//
//   disk.fail_from(3, EIO);       // from the third counted call on every call fails (pulled)
//   disk.fail_writes_from(1);     // every write fails from now on, reads work (read-only)
//   disk.disarm();                // the disk is back
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace io_faults {

class FaultDisk {
 public:
  FaultDisk(const std::filesystem::path& folder, std::vector<std::filesystem::path> dirs)
      : control_(folder / "control"), dirs_(std::move(dirs)) {
    std::filesystem::create_directories(folder);
    disarm();
  }

  std::map<std::string, std::string> env() const {
    std::string list;
    for (const auto& d : dirs_) list += (list.empty() ? "" : ":") + d.string();
    // Under AddressSanitizer the shim comes before its runtime, which it must let pass.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", DUMVEL_IO_FAULT_SHIM},
            {"DUMVEL_FAULT_DIRS", list},
            {"DUMVEL_FAULT_CONTROL", control_.string()},
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                                 "verify_asan_link_order=0"}};
  }

  // What fails once armed: the counted call alone, every counted call from it on, or every
  // call that changes the disk from it on (reads are then not counted and work).
  enum class Mode { once, stays, writes };
  // Counts every call the shim knows; arm's default counts the first set (shim.c says which).
  static constexpr const char* kEveryCall = "all";

  // The `n`th counted call from now (of those named `call` when given) fails with `error`.
  void arm(long n, int error, const std::string& call = {}) { arm(n, error, call, Mode::once); }
  void arm(long n, int error, const std::string& call, Mode mode) {
    static constexpr const char* words[] = {"once", "stays", "writes"};
    std::filesystem::remove(seen_file());
    write(std::to_string(n) + " " + std::to_string(error) + " " + (call.empty() ? "*" : call) + " " +
          std::to_string(++arms_) + " " + words[static_cast<int>(mode)]);
  }
  // A disk pulled at the `n`th call from now: that call and every later one fail with `error`
  // (reads too when it is EIO), until disarm().
  void fail_from(long n, int error = EIO) { arm(n, error, kEveryCall, Mode::stays); }
  // A disk remounted read-only at the `n`th write from now: it and every later write fail,
  // reads work, until disarm().
  void fail_writes_from(long n, int error = EROFS) { arm(n, error, kEveryCall, Mode::writes); }
  void disarm() { write(""); }

  // Calls counted since the last arm.
  long seen() const {
    std::ifstream in(seen_file());
    long n = 0;
    in >> n;
    return n;
  }
  // "call path" of the (first) call that failed, "- -" when none did.
  std::string failed() const {
    std::ifstream in(seen_file());
    std::string count, line;
    std::getline(in, count);
    std::getline(in, line);
    return line;
  }

 private:
  std::filesystem::path seen_file() const { return control_.string() + ".seen"; }
  void write(const std::string& text) {
    // Whole or not at all: the shim reads it at any moment.
    const auto temp = control_.string() + ".new";
    std::ofstream(temp, std::ios::trunc) << text;
    std::filesystem::rename(temp, control_);
  }
  std::filesystem::path control_;
  long arms_ = 0;
  std::vector<std::filesystem::path> dirs_;
};

inline const char* error_name(int error) {
  return error == EIO ? "EIO" : error == ENOSPC ? "ENOSPC" : error == EROFS ? "EROFS" : "errno";
}

}  // namespace io_faults
