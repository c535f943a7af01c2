// What the benches that time several rounds share: the rounds' count and the
// median of their times.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/helpers.h"

namespace velno::bench {

// Counted rounds: `fallback`, or VELNO_BENCH_RUNS (1 to 20).
inline int RoundsFromEnvironment(int fallback) {
  const char* env = std::getenv("VELNO_BENCH_RUNS");
  const std::optional<uint64_t> n = env ? ReadDecimal(env, 1, 20) : std::nullopt;
  return n ? static_cast<int>(*n) : fallback;
}

// The median (the mean of the middle two for an even count); NaN for a side
// that did not run.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n == 0) return std::nan("");
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace velno::bench
