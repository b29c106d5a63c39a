// The libp2p certificate extension parser and the protobuf key reader on
// arbitrary bytes: accepted input re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/transport/signed_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::transport;
  std::span<const std::uint8_t> in(data, size);
  if (auto sk = decode_signed_key(in)) {
    auto again = encode_signed_key(*sk);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    (void)decode_libp2p_public_key(sk->public_key);
  }
  if (auto key = decode_libp2p_public_key(in)) {
    if (key->size() != ed25519_key_bytes) std::abort();
  }
  return 0;
}
