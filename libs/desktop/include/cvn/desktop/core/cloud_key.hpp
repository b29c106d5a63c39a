#pragma once
// cloud_key.json: the user's cloud provider and API key (`cloud_key_record`).
//
// `set_cloud_key` checks the page's arguments, then replaces the file whole
// with the record's compact JSON in its protected form (mode 0600; see
// cloud_key_protection.hpp); the key is never written in the clear.
// `clear_cloud_key` deletes the file. `load_cloud_key` reads a protected
// file, or a plain one written by an older version, which that first read
// replaces with its protected form (when the protection can be had; the
// record is given either way). It never fails: every fault gives nothing.
//
// Blocking file I/O. The commands that set or clear the key hold the
// settings part's lock across the call, so no two changes interleave;
// readers take no lock and see the file as it was before or after a write,
// which replaces it whole. Nothing here locks. No function records an
// event, and no error text carries the key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cvn/desktop/core/cloud_key_protection.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view cloud_key_file = "cloud_key.json";
// Characters (Unicode scalar values) of a key after trimming.
inline constexpr std::size_t max_api_key_chars = 400;

struct cloud_key_record {
  std::string provider;  // "deepseek" or "openrouter" as the program writes it
  std::string api_key;

  friend bool operator==(const cloud_key_record&, const cloud_key_record&) = default;
};

// {"provider":…,"api_key":…}: compact, `provider` first.
std::string cloud_key_json(const cloud_key_record& record);

// One JSON object with `provider` and `api_key` strings (other members
// skipped; a repeated member, another type or trailing text refused). The
// texts are kept exactly as stored.
std::optional<cloud_key_record> parse_cloud_key_json(std::string_view text);

enum class cloud_key_errc {
  unknown_provider = 1,  // "provider must be deepseek or openrouter"
  key_length,            // "key must be 1..=400 characters"
  protection_failed,     // the protected form could not be made (`protection`)
  write_failed,          // the file could not be replaced (`io`)
};

struct cloud_key_error {
  cloud_key_errc code = cloud_key_errc::unknown_provider;
  protection_error protection;  // protection_failed
  std::error_code io;           // write_failed
};

// The quoted texts above, the protection's text, or the platform's text of
// the I/O error (io_error_text).
std::string display_text(const cloud_key_error& e);

// The checks of set_cloud_key alone, in its order and with its codes.
result<void, cloud_key_error> check_cloud_key(std::string_view provider, std::string_view key);

// Checks, in this order, touching no file: `provider` is exactly "deepseek"
// or "openrouter" (unknown_provider); `key` trimmed of Unicode white space
// is 1 to 400 characters (key_length). Then writes the provider and the
// trimmed key; without a protection the key is not written (the
// protection's no_location). A failure to protect or write leaves the
// previous file untouched.
result<void, cloud_key_error> set_cloud_key(const std::filesystem::path& data_dir,
                                            std::string_view provider, std::string_view key,
                                            const std::optional<key_protection>& protection);
result<void, cloud_key_error> set_cloud_key(const std::filesystem::path& data_dir,
                                            std::string_view provider, std::string_view key);

// Deletes the file; a missing file or a failed delete is ignored.
void clear_cloud_key(const std::filesystem::path& data_dir);

std::optional<cloud_key_record> load_cloud_key(const std::filesystem::path& data_dir,
                                               const std::optional<key_protection>& protection);
std::optional<cloud_key_record> load_cloud_key(const std::filesystem::path& data_dir);

// load_cloud_key with the default protection; a key read is from then on
// masked by its exact value in every event `log` records.
std::optional<cloud_key_record> load_cloud_key_masked(const std::filesystem::path& data_dir,
                                                      telemetry::telemetry& log);

}  // namespace cvn::desktop
