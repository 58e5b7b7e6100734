// What the database benchmarks time with: wall milliseconds and the median of runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace db_bench {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The upper middle of an even count.
inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace db_bench
