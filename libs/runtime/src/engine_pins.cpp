/*
 * Checks that the files bundled beside an engine executable match the SHA-256 digests pinned in a
 * JSON pins document, and returns that document's tag and canonical build hash when they do. The
 * document is parsed strictly into runtime_pins by nested record readers for the document, each
 * platform and each variant, where each reader is a switch over the index of the field just met.
 * resolve_pinned_engine then picks the platform's file set, or a named variant's set in its place,
 * and hashes each bundled name inside the executable's directory. The first parse, lookup, read or
 * digest failure ends it with a pin_verification error.
 */
#include "cvn/runtime/engine_pins.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <vector>

#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/types/digest.hpp"
#include "json_fields.hpp"

namespace cvn::runtime {
namespace {

using cvn::json_reader;
using detail::json_status;
using detail::read_map;
using detail::store;

// A file set: the names to verify, in order, and the pinned digests.
struct file_set {
  // Each name is opened relative to the engine's directory and hashed; only names that also appear
  // in files are compared against a digest.
  std::vector<std::string> bundle;
  std::map<std::string, std::string> files;
};

struct platform_pins {
  std::string binary;
  std::string archive_url;
  std::string archive_sha256;
  file_set set;
  std::map<std::string, file_set> variants;
};

struct runtime_pins {
  std::string tag;
  std::string canonical_build_hash;
  std::map<std::string, platform_pins> platforms;
};

// Cleared first so the list ends up holding only this field's items; one element that is not a
// string fails the whole list.
json_status read_string_list(json_reader& r, std::vector<std::string>& out) {
  out.clear();
  return read_list(r, [&]() -> json_status {
    auto s = r.read_string();
    if (!s) return unexpected(std::move(s).error());
    out.push_back(std::move(*s));
    return {};
  });
}

// Within a map a repeated key is no fault: the later entry replaces it.
json_status read_digest_map(json_reader& r, std::map<std::string, std::string>& out) {
  out.clear();
  return read_map(r, [&](std::string key) { return store(r.read_string(), out[std::move(key)]); });
}

// A variant's archive_url and archive_sha256 must still parse as strings, but they are written to
// a throwaway; only bundle and files feed verification. In each mask bit i stands for fields[i],
// so 0b0111 sets the first three bits and leaves files' bit clear, as PlatformPins' 0b101111
// leaves only files' bit clear.
json_status read_variant(json_reader& r, file_set& out) {
  static constexpr std::array<std::string_view, 4> fields = {"archive_url", "archive_sha256", "bundle", "files"};
  static constexpr cvn::record_shape shape{"VariantPins", fields, 0b0111};
  std::string ignored;
  return cvn::read_record(r, shape, [&](std::size_t i) -> json_status {
    switch (i) {
      case 0:
      case 1: return store(r.read_string(), ignored);
      case 2: return read_string_list(r, out.bundle);
      default: return read_digest_map(r, out.files);
    }
  });
}

json_status read_platform(json_reader& r, platform_pins& out) {
  static constexpr std::array<std::string_view, 6> fields = {"binary", "archive_url", "archive_sha256",
                                                             "bundle", "files",       "variants"};
  static constexpr cvn::record_shape shape{"PlatformPins", fields, 0b101111};
  return cvn::read_record(r, shape, [&](std::size_t i) -> json_status {
    switch (i) {
      case 0: return store(r.read_string(), out.binary);
      case 1: return store(r.read_string(), out.archive_url);
      case 2: return store(r.read_string(), out.archive_sha256);
      case 3: return read_string_list(r, out.set.bundle);
      case 4: return read_digest_map(r, out.set.files);
      default:
        // Cleared before the map is read; a variant that fails to parse fails its whole platform,
        // and through it the document.
        out.variants.clear();
        return read_map(r, [&](std::string key) {
          file_set v;
          if (auto s = read_variant(r, v); !s) return s;
          out.variants[std::move(key)] = std::move(v);
          return json_status{};
        });
    }
  });
}

cvn::result<runtime_pins, cvn::json_error> read_runtime_pins(std::string_view text) {
  static constexpr std::array<std::string_view, 3> fields = {"tag", "canonical_build_hash", "platforms"};
  // No mask is given here, unlike the nested shapes.
  static constexpr cvn::record_shape shape{"RuntimePins", fields};
  json_reader r(text);
  runtime_pins out;
  auto s = cvn::read_record(r, shape, [&](std::size_t i) -> json_status {
    switch (i) {
      case 0: return store(r.read_string(), out.tag);
      case 1: return store(r.read_string(), out.canonical_build_hash);
      default:
        out.platforms.clear();
        return read_map(r, [&](std::string key) {
          platform_pins p;
          if (auto st = read_platform(r, p); !st) return st;
          out.platforms[std::move(key)] = std::move(p);
          return json_status{};
        });
    }
  });
  if (!s) return unexpected(std::move(s).error());
  // Text after the record makes the whole read fail rather than being ignored.
  if (auto f = r.finish(); !f) return unexpected(std::move(f).error());
  return out;
}

engine_start_error pin_error(std::string text) {
  return {engine_start_errc::pin_verification, std::move(text), 0};
}

// The SHA-256 of a whole file in lowercase hex, or the errno of the failure.
cvn::result<std::string, int> file_sha256_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno);
  cvn::sha256_hasher h;
  // The file is streamed through the hasher in 1 MiB reads, so its size does not bound memory; an
  // interrupted read is simply retried.
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return unexpected(e);
    }
    // A zero-byte read is end of file, so an empty file yields the digest of no input rather than
    // an error.
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return cvn::to_hex(h.finish());
}

}  // namespace

cvn::result<pinned_identity, engine_start_error> resolve_pinned_engine(
    std::string_view document, std::string_view platform_key, const std::filesystem::path& engine_exe,
    const std::optional<std::string>& variant) {
  auto pins = read_runtime_pins(document);
  if (!pins) return unexpected(pin_error("embedded runtime-pins.json invalid: " + pins.error().text()));
  const auto platform = pins->platforms.find(std::string(platform_key));
  if (platform == pins->platforms.end()) {
    return unexpected(pin_error("runtime-pins has no entry for " + std::string(platform_key)));
  }
  const file_set* set = &platform->second.set;
  // A variant replaces the platform's base set entirely; its bundle and files are not merged with
  // the base ones.
  if (variant) {
    const auto v = platform->second.variants.find(*variant);
    if (v == platform->second.variants.end()) {
      return unexpected(pin_error("runtime-pins has no '" + *variant + "' variant for " + std::string(platform_key)));
    }
    set = &v->second;
  }
  const auto dir = engine_exe.parent_path();
  // For example, "engine" has an empty parent, and "/" has parent "/", which equals its own root
  // and is caught by the second test.
  if (dir.empty() || engine_exe == engine_exe.root_path()) {
    return unexpected(pin_error("engine exe has no parent directory"));
  }
  std::error_code ec;
  // The error_code overload keeps a failed stat from throwing, so it is reported as a missing
  // directory.
  if (!std::filesystem::is_directory(dir, ec)) {
    return unexpected(pin_error("engine directory missing: " + dir.string()));
  }
  // Names are checked in bundle order and the first unreadable or mismatched file ends the check.
  for (const auto& name : set->bundle) {
    auto digest = file_sha256_hex(dir / name);
    if (!digest) return unexpected(pin_error("bundled file " + name + ": " + os_error_text(digest.error())));
    const auto pinned = set->files.find(name);
    if (pinned != set->files.end() && *digest != pinned->second) {
      return unexpected(pin_error("bundled file " + name + ": sha256 " + *digest + " != pinned " + pinned->second));
    }
  }
  // The identity returned comes from the document, not from anything computed from the hashed
  // files.
  return pinned_identity{pins->tag, pins->canonical_build_hash};
}

}  // namespace cvn::runtime
