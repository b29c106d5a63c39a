#pragma once
// Release signing and packing for the updater's tests and benchmark: a
// minisign key of the test's own (Ed25519 through OpenSSL) and ZIP archives
// built in memory with libzip.

#include <zip.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/updates/update_signature.hpp"
#include "cvn/identity/ed25519.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/random.hpp"

namespace cvn::desktop::test {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string b64(std::string_view s) { return base64_encode(s, base64_alphabet::standard, true); }

class release_signer {
 public:
  release_signer() : keys_(*identity::generate_identity()) {
    if (!fill_random(id_)) throw std::runtime_error("no random bytes");
  }

  const minisign_key_id& key_id() const { return id_; }

  std::string public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    raw.append(reinterpret_cast<const char*>(keys_.public_key().data()), keys_.public_key().size());
    return "untrusted comment: minisign public key " + key_id_text(id_) + "\n" + b64(raw) + "\n";
  }
  std::string public_key_base64() const { return b64(public_key_file()); }

  struct options {
    bool prehashed = true;
    std::optional<minisign_key_id> claimed_id;  // the key id written into the signature
  };

  // A signature file over `release` with the given trusted comment.
  std::string sign(std::string_view release, std::string_view trusted_comment, options o) const {
    std::string signed_bytes;
    if (o.prehashed) {
      const auto digest = blake2b512(bytes_of(release));
      signed_bytes.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    } else {
      signed_bytes = std::string(release);
    }
    const auto sig = *keys_.sign(signed_bytes);
    const auto& id = o.claimed_id ? *o.claimed_id : id_;
    std::string line = o.prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(id.data()), id.size());
    line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += trusted_comment;
    const auto global = *keys_.sign(global_input);
    return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" +
           b64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
  }
  std::string sign(std::string_view release, std::string_view trusted_comment) const {
    return sign(release, trusted_comment, options{});
  }

  // The trusted comment a release of `version` carries.
  static std::string comment_for(std::string_view version) {
    return "timestamp:1700000000\tfile:corvandel.zip\tversion:" + std::string(version);
  }

 private:
  identity::key_pair keys_;
  minisign_key_id id_{};
};

// One archive entry: a file, a folder (name ending in "/") or a link.
struct zip_entry {
  std::string name;
  std::string content;  // a link's target for links
  std::uint32_t mode = 0100644;
};

inline zip_entry file_entry(std::string name, std::string content, std::uint32_t perms = 0644) {
  return {std::move(name), std::move(content), 0100000u | perms};
}
inline zip_entry link_entry(std::string name, std::string target) {
  return {std::move(name), std::move(target), 0120777u};
}

// A ZIP archive of `entries`, in memory; deflated, or stored as they are
// (much faster for large entries).
inline std::string make_zip(const std::vector<zip_entry>& entries, bool store = false) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (out == nullptr) throw std::runtime_error("zip source");
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (za == nullptr) throw std::runtime_error("zip open");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* data = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      index = zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    if (store) zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

// Rewrites, in both of its headers, the unpacked size that the entry `name`
// of `zip` announces; its data stays as it is.
inline std::string with_announced_size(std::string zip, std::string_view name, std::uint32_t size) {
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto get16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(zip[at])) |
           (static_cast<std::size_t>(static_cast<std::uint8_t>(zip[at + 1])) << 8);
  };
  int patched = 0;
  // Local header: name length at 26, name at 30, size at 22. Central
  // header: name length at 28, name at 46, size at 24.
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, get16(at + 26), name) == 0 &&
        get16(at + 26) == name.size()) {
      put32(at + 22, size);
      ++patched;
    } else if (zip.compare(at, 4, "PK\x01\x02") == 0 && get16(at + 28) == name.size() &&
               zip.compare(at + 46, name.size(), name) == 0) {
      put32(at + 24, size);
      ++patched;
    }
  }
  if (patched != 2) throw std::runtime_error("entry headers not found");
  return zip;
}

// The pins document of a release whose CPU engine is `engine` (one file).
inline std::string pins_for(std::string_view engine_sha256_hex) {
  return R"({"tag":"test","canonical_build_hash":"00","platforms":{"linux-x64":{"binary":"llama-server",)"
         R"("bundle":["llama-server"],"files":{"llama-server":")" +
         std::string(engine_sha256_hex) + R"("}}}})";
}

}  // namespace cvn::desktop::test
