#include "cvn/types/random.hpp"

#include <openssl/rand.h>

#include <vector>

#include "cvn/types/digest.hpp"

namespace cvn {

bool fill_random(std::span<std::uint8_t> out) noexcept {
  // OpenSSL's generator is seeded from the kernel and reseeds itself.
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<std::string> random_hex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  if (!fill_random(b)) return std::nullopt;
  return to_hex(b);
}

}  // namespace cvn
