#pragma once

#include <chrono>

namespace orvane {

// `now + timeout`, saturated at time_point::max() (which means no deadline):
// a timeout near the top of its range would otherwise wrap into the past,
// and one in milliseconds can overflow already when converted to the clock's
// nanoseconds. A timeout of zero or less gives `now`.
template <class Rep, class Period>
constexpr std::chrono::steady_clock::time_point deadline_after(
    std::chrono::duration<Rep, Period> timeout,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  using clock = std::chrono::steady_clock;
  using Timeout = std::chrono::duration<Rep, Period>;
  if (timeout <= Timeout::zero()) return now;
  // Compared in the timeout's own (coarser) unit: the room left, truncated
  // down, is exactly what can be added without overflow.
  if (timeout >= std::chrono::duration_cast<Timeout>(clock::time_point::max() - now))
    return clock::time_point::max();
  return now + std::chrono::duration_cast<clock::duration>(timeout);
}

}  // namespace orvane
