#pragma once

#include <algorithm>
#include <vector>

namespace orvane::bench {

// The middle value (the upper one of an even count); the figure benchmarks report of their rounds.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace orvane::bench
