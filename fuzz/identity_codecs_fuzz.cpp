// Feeds arbitrary text to the identity codecs: base58, base64, peer id
// checks and the RFC 3339 parser. Accepted input must round-trip exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cvn/identity/base58.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/types/base64.hpp"

namespace {

// Aborting turns any broken round-trip into a crash report for the fuzzer.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the codec and the rest is the text; for example a first byte of 6 gives
  // 6 % 4 = 2, the peer id case.
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto bytes = cvn::identity::base58_decode(text, 256);
      if (bytes) check(cvn::identity::base58_encode(*bytes) == text);
      break;
    }
    case 1: {
      // Each of the four alphabet and padding pairs is tried; the encoder takes padding as a bool,
      // true only for required.
      for (auto alphabet : {cvn::base64_alphabet::standard, cvn::base64_alphabet::url_safe}) {
        for (auto padding : {cvn::base64_padding::none, cvn::base64_padding::required}) {
          auto bytes = cvn::base64_decode(text, alphabet, padding);
          if (bytes) check(cvn::base64_encode(*bytes, alphabet, padding == cvn::base64_padding::required) == text);
        }
      }
      break;
    }
    case 2: {
      // A peer id accepted as a key must be rebuilt exactly from that key's bytes.
      auto key = cvn::identity::peer_verifying_key(text);
      if (key) check(cvn::identity::peer_id_for_key(key->bytes()) == text);
      break;
    }
    default: {
      auto t = cvn::identity::parse_rfc3339(text);
      if (t) {
        auto written = cvn::identity::format_rfc3339(*t);
        check(written.has_value());
        // The check compares parsed times, not text, so the written form may differ from the
        // input.
        auto back = cvn::identity::parse_rfc3339(*written);
        check(back.has_value() && *back == *t);
      }
      break;
    }
  }
  return 0;
}
