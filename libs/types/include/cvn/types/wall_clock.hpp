#pragma once
// The clocks as the program reads them. The wall clock read as Unix time (a
// clock set before 1970 reads as 0); logic that depends on time takes `now`
// or a clock instead, and these are the clocks such code is given in the
// program. Durations on the steady clock in whole milliseconds, as events
// and reports record them.

#include <chrono>
#include <cstdint>

namespace cvn {

std::uint64_t unix_time_ms() noexcept;
std::uint64_t unix_time_s() noexcept;

// Whole milliseconds from `start` to `end`; 0 when `end` comes first.
inline std::uint64_t whole_ms_between(std::chrono::steady_clock::time_point start,
                                      std::chrono::steady_clock::time_point end) noexcept {
  if (end <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// Whole milliseconds since `start` on the steady clock.
inline std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) noexcept {
  return whole_ms_between(start, std::chrono::steady_clock::now());
}

}  // namespace cvn
