#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace cvn::testkit {

// The bytes of a text, embedded NULs included (use "..."s literals).
inline std::span<const std::byte> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace cvn::testkit
