#pragma once
// Protection of the cloud API key at rest: only this user on this machine
// can read it back.
//
// A random 32-byte secret kept outside the data directory, in the user's
// configuration folder ($XDG_CONFIG_HOME/corvandel, else
// $HOME/.config/corvandel; folder 0700, file 0600), is combined with the
// machine's id (/etc/machine-id) into an AES-256-GCM key (HKDF-SHA256). A
// copy of the data directory alone therefore reads nothing, and neither does
// the secret on another machine. The stored form is one line of text: the
// marker "cvn-protected/1", a line feed, the base64 of nonce, ciphertext and
// tag, and a line feed, so a protected file is told apart from the plain
// JSON object older versions wrote.
//
// Blocking file I/O; no state and no lock. The secret is created on the
// first protect, exclusively, so two processes agree on one secret.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cvn/types/environment.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view protected_marker = "cvn-protected/1\n";
inline constexpr std::size_t protection_secret_bytes = 32;

struct key_protection {
  std::filesystem::path secret_file;
  // Read in order; the first that holds an id is used.
  std::vector<std::filesystem::path> machine_id_files;
};

// The per-user secret's place from the environment, with the machine id at
// /etc/machine-id (or the D-Bus copy). Nothing when neither XDG_CONFIG_HOME
// (which must be absolute) nor HOME gives a folder.
std::optional<key_protection> default_key_protection(const env_reader& env = process_env);

enum class protection_errc {
  no_location = 1,  // no per-user folder for the secret
  machine_id,       // no machine id could be read
  secret_io,        // the secret could not be read or created
  bad_secret,       // the secret file has the wrong size
  random_source,    // the system random source failed
  cipher,           // the cipher refused, or the content is not ours to open
};

constexpr std::string_view display_text(protection_errc e) noexcept {
  switch (e) {
    case protection_errc::no_location: return "no per-user folder for the key protection secret (HOME is not set)";
    case protection_errc::machine_id: return "the machine id cannot be read (/etc/machine-id)";
    case protection_errc::secret_io: return "the key protection secret cannot be read or created";
    case protection_errc::bad_secret: return "the key protection secret is damaged";
    case protection_errc::random_source: return "the system random source failed";
    case protection_errc::cipher: return "the protected content cannot be opened";
  }
  return "unknown error";
}

struct protection_error {
  protection_errc code = protection_errc::cipher;
  std::error_code io;  // for secret_io
};

// The code's text, followed by ": " and the I/O error's text when one is set.
std::string display_text(const protection_error& e);

bool is_protected(std::string_view stored) noexcept;

// The protected form of `plain`; creates the secret when it does not exist.
result<std::string, protection_error> protect(std::string_view plain, const key_protection& p);

// The plain bytes of a protected form; never creates the secret. Fails when
// the secret, the machine id or the content differ from those it was made
// with.
result<std::string, protection_error> unprotect(std::string_view stored, const key_protection& p);

}  // namespace cvn::desktop
