// The readers of what reaches the desktop from outside: the release
// manifest and its minisign signature from the download service, semantic
// versions, and a config.json a user may have edited. The first byte picks
// the reader. None may crash or read out of bounds, a version equals itself,
// and accepted settings never hold an empty hub address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/desktop/updates/update_manifest.hpp"
#include "cvn/desktop/updates/update_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::desktop;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: (void)parse_update_manifest(text); break;
    case 1: {
      auto sig = parse_minisign_signature(text);
      if (sig) (void)signed_version(sig->trusted_comment);
      (void)parse_minisign_public_key(text);
      break;
    }
    case 2: {
      auto a = parse_semantic_version(text);
      if (a && !(*a == *a)) std::abort();
      break;
    }
    default: {
      auto c = parse_persisted_config(text, "https://hub.example");
      if (c && c->tracker.empty()) std::abort();
      break;
    }
  }
  return 0;
}
