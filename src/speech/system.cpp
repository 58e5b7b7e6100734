/*
 * Takes a snapshot of the machine: usable processors, total and available memory, and whether it
 * runs on battery. machine() gathers these from the scheduler, /proc/meminfo and
 * /sys/class/power_supply, while the memory and battery functions work on the text or directory
 * they are handed, so they can run on made-up input. A source that cannot be read leads to a
 * fallback value.
 */
#include "speech/system.hpp"

#include <charconv>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>

namespace dumvel::speech::system {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string first_word(const std::string& text) {
  const auto end = text.find_first_of(" \t\r\n");
  return text.substr(0, end);
}

// The kB value of one "Key:   123 kB" line, or nullopt.
std::optional<std::uint64_t> meminfo_kb(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // The colon right after the key makes the match exact, so a longer name that merely begins
    // with the key is passed over.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      std::uint64_t v = 0;
      const auto r = std::from_chars(line.data(), line.data() + line.size(), v);
      if (r.ec != std::errc()) return std::nullopt;
      return v;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(const Machine& m) {
  return {{"cores", m.cores}, {"totalMb", m.total_mb}, {"availableMb", m.available_mb}, {"onBattery", m.on_battery}};
}

std::size_t cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, which taskset can hold below the installed
  // number; 2 is the fallback when the call fails.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 2;
}

std::pair<std::uint64_t, std::uint64_t> memory_mb(std::string_view meminfo) {
  const auto total = meminfo_kb(meminfo, "MemTotal");
  const auto available = meminfo_kb(meminfo, "MemAvailable");
  // One missing value discards both, so a pair of zeros means unknown. Otherwise 16384000 kB, for
  // example, gives 16000.
  if (!total || !available) return {0, 0};
  // kB to bytes, then bytes shifted right by 20, as a byte count would be.
  return {(*total * 1024) >> 20, (*available * 1024) >> 20};
}

bool on_battery(const fs::path& power_supply) {
  std::error_code ec;
  for (fs::directory_iterator it(power_supply, ec), end; !ec && it != end; it.increment(ec)) {
    // Only a mains supply reporting 0 means battery; with no such entry, or an unreadable
    // directory, the answer is false.
    if (first_word(read_text(it->path() / "type")) != "Mains") continue;
    if (first_word(read_text(it->path() / "online")) == "0") return true;
  }
  return false;
}

Machine machine() {
  Machine m;
  m.cores = cores();
  const auto [total, available] = memory_mb(read_text("/proc/meminfo"));
  m.total_mb = total;
  m.available_mb = available;
  m.on_battery = on_battery("/sys/class/power_supply");
  return m;
}

}  // namespace dumvel::speech::system
