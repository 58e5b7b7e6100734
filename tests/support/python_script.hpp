// A test's own Python script from the source tree, run by the system's Python (whose Debian
// packages scripts/setup installs), as an implementation that shares no code with ours.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/child.hpp"

namespace test_support {

struct ScriptRun {
  int code = -1;
  std::vector<std::string> lines;  // standard output, without the line ends
  std::string err;                 // standard error, read only when the script failed
};

// `script` is a path below the source tree, e.g. "tests/cloud/backup_reader.py".
inline ScriptRun run_python(std::string_view script, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(std::getenv("DUMVEL_SOURCE_DIR")) + "/" + std::string(script));
  Child child("/usr/bin/python3", args);
  child.close_stdin();
  ScriptRun r;
  while (auto line = child.read_line(std::chrono::seconds(60))) r.lines.push_back(std::move(*line));
  r.code = child.wait(std::chrono::seconds(60)).value_or(-1);
  if (r.code != 0) r.err = child.read_stderr();
  return r;
}

}  // namespace test_support
