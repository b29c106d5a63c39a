#pragma once
// The wall clock read as Unix time. A clock set before 1970 reads as 0.
// Logic that depends on time takes `now` or a clock instead; these are the
// clocks such code is given in the program.

#include <cstdint>

namespace cvn {

std::uint64_t unix_time_ms() noexcept;
std::uint64_t unix_time_s() noexcept;

}  // namespace cvn
