// The machine facts behind the speech load policy and the model status: processors this
// process may use, physical memory, and whether the computer runs on battery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dumvel::speech::system {

struct Machine {
  std::size_t cores = 2;
  std::uint64_t total_mb = 0;
  std::uint64_t available_mb = 0;  // 0: the memory query failed
  bool on_battery = false;
};

nlohmann::ordered_json to_json(const Machine& m);

Machine machine();

// The parts of `machine`, over the files they read, for tests.
std::size_t cores();
// MemTotal and MemAvailable of a /proc/meminfo text, in MiB; both 0 when either is absent.
std::pair<std::uint64_t, std::uint64_t> memory_mb(std::string_view meminfo);
// True only when a supply of type "Mains" under `power_supply` reads online 0.
bool on_battery(const std::filesystem::path& power_supply);

}  // namespace dumvel::speech::system
