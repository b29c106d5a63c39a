// Files in the data directory that a user, another program or a damaged
// disk may have changed: the first byte picks the reader, the rest is the
// file's content. The cloud key file (plain JSON, or sealed and opened with
// a secret and machine id of this run's own), the family pin and the relay
// address. No crash; whatever is read keeps its reader's rule.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/core/cloud_key_protection.hpp"
#include "cvn/desktop/core/relay_addr_text.hpp"
#include "cvn/desktop/family/family_pin.hpp"
#include "cvn/types/text.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A secret and a machine id in a folder of this process's own, made once.
const cvn::desktop::key_protection& protection() {
  static const cvn::desktop::key_protection p = [] {
    const fs::path dir = fs::temp_directory_path() / ("cvn-fuzz-local-files-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    std::ofstream(dir / "secret", std::ios::binary) << std::string(cvn::desktop::protection_secret_bytes, '\x5a');
    fs::permissions(dir / "secret", fs::perms::owner_read | fs::perms::owner_write);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("cvn-fuzz-local-files-" + std::to_string(::getpid())), ec);
    });
    return cvn::desktop::key_protection{dir / "secret", {dir / "machine-id"}};
  }();
  return p;
}

void cloud_key(std::string_view text) {
  if (auto rec = cvn::desktop::parse_cloud_key_json(text)) {
    // What was read writes back to a file that reads the same.
    check(cvn::desktop::parse_cloud_key_json(cvn::desktop::cloud_key_json(*rec)) == rec);
    (void)cvn::desktop::check_cloud_key(rec->provider, rec->api_key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::desktop;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: cloud_key(text); break;
    case 1: {
      if (!is_protected(text)) break;
      auto plain = unprotect(text, protection());
      if (!plain) {
        check(!display_text(plain.error()).empty());
        break;
      }
      cloud_key(*plain);
      break;
    }
    case 2: {
      if (auto ids = parse_family_pin_text(text)) {
        check(!ids->empty());
        // The file the program would write holds the same ids.
        check(parse_family_pin_text(family_pin_text(*ids)) == ids);
      }
      break;
    }
    default: {
      if (auto addr = relay_addr_from_text(text)) {
        check(!addr->empty() && addr->front() != '#' && addr->find('\n') == std::string::npos);
        check(cvn::trim_unicode_white_space(*addr) == *addr);
      }
      break;
    }
  }
  return 0;
}
