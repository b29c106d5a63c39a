#pragma once
// Why an engine start failed. The text payload is made where the failure is
// found (a path, a digest, the system's error text); display_text() adds the
// kind's prefix at the edge.

#include <cstdint>
#include <string>
#include <string_view>

namespace cvn::runtime {

enum class engine_start_errc {
  pin_verification = 1,
  io,
  spawn,
  health_timeout,
  vocabulary,
};

constexpr std::string_view display_text(engine_start_errc e) noexcept {
  switch (e) {
    case engine_start_errc::pin_verification: return "engine pin verification failed: {}";
    case engine_start_errc::io: return "engine io: {}";
    case engine_start_errc::spawn: return "engine spawn: {}";
    case engine_start_errc::health_timeout: return "engine health: server did not become ready within {} ms";
    case engine_start_errc::vocabulary: return "engine vocabulary: {}";
  }
  return "unknown error";
}

struct engine_start_error {
  engine_start_errc kind = engine_start_errc::io;
  std::string text;          // every kind but health_timeout
  std::uint64_t waited_ms = 0;  // health_timeout

  friend bool operator==(const engine_start_error&, const engine_start_error&) = default;
};

std::string display_text(const engine_start_error& e);

}  // namespace cvn::runtime
