/*
 * Seals and opens the cloud key file's text with AES-256-GCM under a key derived for this user and
 * machine. key_for reads the first non-empty machine id, then reads the random per-user secret
 * file, creating it only when sealing. It runs HKDF-SHA256 over the secret, with the machine id as
 * salt and kdf_info as info. protect writes protected_marker, then base64 of nonce, ciphertext and
 * tag, and authenticates the marker as additional data; unprotect reverses these steps and never
 * creates the secret. Secret bytes and derived keys are cleansed before their memory is released.
 */
#include "cvn/desktop/core/cloud_key_protection.hpp"

#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cerrno>
#include <memory>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/random.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;

// Sealed layout: a 12-byte nonce, then ciphertext as long as the plaintext, then a 16-byte tag, so
// a 40-byte plaintext seals to 68 bytes.
constexpr std::size_t key_bytes = 32;
constexpr std::size_t nonce_bytes = 12;
constexpr std::size_t tag_bytes = 16;
// Binds the derived key to its one use.
constexpr std::string_view kdf_info = "corvandel cloud_key.json at rest";

using aead_key = std::array<std::uint8_t, key_bytes>;

// Wipes secret bytes when they go out of scope.
template <class Bytes>
struct wiped {
  Bytes bytes{};
  ~wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct kdf_free {
  void operator()(EVP_KDF* k) const noexcept { EVP_KDF_free(k); }
};
struct kdf_ctx_free {
  void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};
struct cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

// The first machine id found: the file's text without surrounding white
// space, which must not be empty.
result<std::string, protection_error> read_machine_id(const key_protection& p) {
  // Files are tried in order; one that cannot be read or holds only white space is skipped, and
  // machine_id is reported only when none gives an id.
  for (const auto& file : p.machine_id_files) {
    auto text = read_file_whole(file);
    if (!text) continue;
    const auto id = trim_ascii_space(*text);
    if (!id.empty()) return std::string(id);
  }
  return unexpected(protection_error{protection_errc::machine_id, {}});
}

// Creates the folders above the secret that are missing, owner-only.
std::error_code create_owner_folders(const fs::path& dir) {
  // Recurses up to the first path that exists, then makes each missing folder on the way back down
  // with mode 0700, less the umask. An existing path of any kind stops the climb, and EEXIST from
  // a concurrent mkdir is not treated as an error.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (auto ec = create_owner_folders(dir.parent_path()); ec) return ec;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

// A new secret is made only when create is set and the read failed because the file does not
// exist; any other read error is reported as secret_io. After creation the file is read back, so
// the bytes returned are those on disk. A secret whose length is not protection_secret_bytes is
// wiped and reported as bad_secret.
result<std::string, protection_error> read_secret(const key_protection& p, bool create) {
  auto text = read_file_whole(p.secret_file);
  if (!text && text.error() == std::errc::no_such_file_or_directory && create) {
    if (auto ec = create_owner_folders(p.secret_file.parent_path()); ec) {
      return unexpected(protection_error{protection_errc::secret_io, ec});
    }
    wiped<std::array<std::uint8_t, protection_secret_bytes>> fresh;
    if (!fill_random(fresh.bytes)) return unexpected(protection_error{protection_errc::random_source, {}});
    const std::string_view bytes(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size());
    // Exclusive: when another process made one meanwhile, its secret wins.
    if (auto made = create_file_whole(p.secret_file, bytes, 0600); !made) {
      return unexpected(protection_error{protection_errc::secret_io, made.error()});
    }
    text = read_file_whole(p.secret_file);
  }
  if (!text) return unexpected(protection_error{protection_errc::secret_io, text.error()});
  if (text->size() != protection_secret_bytes) {
    OPENSSL_cleanse(text->data(), text->size());
    return unexpected(protection_error{protection_errc::bad_secret, {}});
  }
  return std::move(*text);
}

// HKDF-SHA256 of the secret, salted with the machine id.
result<void, protection_error> derive_key(std::string& secret, const std::string& machine_id, aead_key& out) {
  // The secret is cleansed on every return, success or failure, so callers must not use it
  // afterwards.
  const auto fail = [&] {
    OPENSSL_cleanse(secret.data(), secret.size());
    return unexpected(protection_error{protection_errc::cipher, {}});
  };
  std::unique_ptr<EVP_KDF, kdf_free> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail();
  std::unique_ptr<EVP_KDF_CTX, kdf_ctx_free> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail();
  // The array is writable because the OSSL_PARAM string constructor takes a non-const pointer; a
  // size of 0 makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(machine_id.data()),
                                        machine_id.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kdf_info.data()),
                                        kdf_info.size()),
      OSSL_PARAM_construct_end()};
  const int ok = EVP_KDF_derive(ctx.get(), out.data(), out.size(), params);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (ok != 1) return unexpected(protection_error{protection_errc::cipher, {}});
  return {};
}

// The machine id is read before the secret, so a machine with no id fails as machine_id and never
// gets a secret file created.
result<void, protection_error> key_for(const key_protection& p, bool create, aead_key& out) {
  auto machine = read_machine_id(p);
  if (!machine) return unexpected(machine.error());
  auto secret = read_secret(p, create);
  if (!secret) return unexpected(secret.error());
  return derive_key(*secret, *machine, out);
}

const unsigned char* uc(const void* p) { return static_cast<const unsigned char*>(p); }

}  // namespace

std::optional<key_protection> default_key_protection(const env_reader& env) {
  fs::path base;
  // XDG_CONFIG_HOME counts only when it is set, non-empty and absolute. Otherwise HOME/.config is
  // the base, so HOME=/home/u gives /home/u/.config. With neither variable there is no location.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = fs::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return key_protection{base / "corvandel" / "cloud-key.secret",
                        {"/etc/machine-id", "/var/lib/dbus/machine-id"}};
}

std::string display_text(const protection_error& e) {
  std::string out(display_text(e.code));
  if (e.io) out += ": " + io_error_text(e.io);
  return out;
}

bool is_protected(std::string_view stored) noexcept { return stored.starts_with(protected_marker); }

result<std::string, protection_error> protect(std::string_view plain, const key_protection& p) {
  wiped<aead_key> key;
  if (auto k = key_for(p, /*create=*/true, key.bytes); !k) return unexpected(k.error());
  // One buffer holds nonce, ciphertext and tag, and the nonce is fresh random bytes on each call.
  std::string sealed(nonce_bytes + plain.size() + tag_bytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  if (!fill_random(std::span<std::uint8_t>(nonce, nonce_bytes))) {
    return unexpected(protection_error{protection_errc::random_source, {}});
  }
  const protection_error cipher_error{protection_errc::cipher, {}};
  std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* body = nonce + nonce_bytes;
  // The first update, with a null output, feeds protected_marker as additional data, so the stored
  // prefix is covered by the tag. GCM ciphertext is exactly as long as the plaintext, so Final
  // adds no bytes and the tag is placed right after the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, uc(protected_marker.data()),
                        static_cast<int>(protected_marker.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, uc(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_bytes, body + plain.size()) != 1) {
    return unexpected(cipher_error);
  }
  // For example, 68 sealed bytes encode to 92 padded base64 characters, stored after the marker
  // and followed by a newline.
  return std::string(protected_marker) + base64_encode(sealed, base64_alphabet::standard, true) + "\n";
}

result<std::string, protection_error> unprotect(std::string_view stored, const key_protection& p) {
  const protection_error cipher_error{protection_errc::cipher, {}};
  if (!is_protected(stored)) return unexpected(cipher_error);
  // White space around the base64 is trimmed, including the newline protect adds, and padding is
  // required. Fewer than 28 decoded bytes cannot hold a nonce and a tag.
  auto sealed = base64_decode(trim_ascii_space(stored.substr(protected_marker.size())),
                              base64_alphabet::standard, base64_padding::required);
  if (!sealed || sealed->size() < nonce_bytes + tag_bytes) return unexpected(cipher_error);
  wiped<aead_key> key;
  // create is false, so opening never makes a new secret, and a missing secret file fails as
  // secret_io.
  if (auto k = key_for(p, /*create=*/false, key.bytes); !k) return unexpected(k.error());
  const std::size_t n = sealed->size() - nonce_bytes - tag_bytes;
  const auto* nonce = sealed->data();
  const auto* body = nonce + nonce_bytes;
  std::string plain(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The expected tag is set before DecryptFinal, which checks it over the marker and the
  // ciphertext. A changed marker, body, tag or key fails the whole call.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, uc(protected_marker.data()),
                        static_cast<int>(protected_marker.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_bytes,
                          const_cast<std::uint8_t*>(body + n)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    // Plaintext written before the tag check failed is cleansed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return unexpected(cipher_error);
  }
  return plain;
}

}  // namespace cvn::desktop
