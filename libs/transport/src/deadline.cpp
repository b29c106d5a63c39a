/*
 * Converts a timeout into a steady-clock deadline: a negative duration gives the current time, and
 * a sum that would pass the clock's maximum is capped thirty years ahead.
 */
#include "cvn/transport/peer_stream.hpp"

namespace cvn::transport {

steady_deadline deadline_after(std::chrono::steady_clock::duration d) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  constexpr auto thirty_years = std::chrono::seconds(946'080'000);
  if (d < clock::duration::zero()) return now;
  if (d > clock::time_point::max() - now) return now + thirty_years;
  return now + d;
}

}  // namespace cvn::transport
