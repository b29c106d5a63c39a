/*
 * Reads the system clock as whole milliseconds or seconds since the Unix epoch, truncated toward
 * zero. Times before the epoch read as 0.
 */
#include "cvn/types/wall_clock.hpp"

#include <chrono>

namespace cvn {
namespace {

template <class Unit>
std::uint64_t since_epoch() noexcept {
  const auto count = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

std::uint64_t unix_time_ms() noexcept { return since_epoch<std::chrono::milliseconds>(); }
std::uint64_t unix_time_s() noexcept { return since_epoch<std::chrono::seconds>(); }

}  // namespace cvn
