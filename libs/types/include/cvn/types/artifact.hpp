#pragma once
// Rules that turn a model manifest into one local model file, and the model
// file error shared by the routines that fetch, place and verify that file.
//
// Pure functions; they touch no file.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cvn/types/model_manifest.hpp"
#include "cvn/types/result.hpp"

namespace cvn {

enum class artifact_errc {
  network = 1,           // detail: the HTTP client's message
  http,                  // http_status, detail: the response body
  sha256_mismatch,       // expected, got
  gguf_identity_failed,  // detail
  io,                    // detail: the file-system error's text
  unsupported_manifest,  // detail
};

constexpr std::string_view display_text(artifact_errc e) noexcept {
  switch (e) {
    case artifact_errc::network: return "network: ";
    case artifact_errc::http: return "http ";
    case artifact_errc::sha256_mismatch: return "artifact sha256 mismatch: expected ";
    case artifact_errc::gguf_identity_failed: return "gguf identity verification failed: ";
    case artifact_errc::io: return "io: ";
    case artifact_errc::unsupported_manifest: return "unsupported manifest: ";
  }
  return "unknown error";
}

// The failure of the model file routines. Texts held here come from outside
// (a client, a file system, a server's body) and are never secrets.
struct artifact_error {
  artifact_errc code{};
  std::string detail;
  std::uint16_t http_status = 0;  // http only
  std::string expected;           // sha256_mismatch only
  std::string got;                // sha256_mismatch only

  friend bool operator==(const artifact_error&, const artifact_error&) = default;
};

// "network: …", "http 404: …", "artifact sha256 mismatch: expected …, got …",
// "gguf identity verification failed: …", "io: …", "unsupported manifest: …".
std::string display_text(const artifact_error& e);

// Texts of check_artifact_rules' refusals.
inline constexpr std::string_view artifact_count_text =
    "exactly one artifact hash is required (multi-artifact profiles not supported yet)";
inline constexpr std::string_view artifact_no_file_name_text = "artifact path has no file name";
inline constexpr std::string_view artifact_dot_file_name_text =
    "artifact file name must not be \".\" or \"..\"";

// The file name of the manifest's single artifact: the text after the last
// "/" of its path (the whole path when it has none). Refused as an
// unsupported manifest when the list does not hold exactly one artifact, when
// the name is empty, and when it is "." or ".." (which would name the model's
// folder or its parent rather than a file in it).
result<std::string, artifact_error> check_artifact_rules(std::span<const artifact_hash> artifacts);

// One character per input character (Unicode scalar value): ASCII letters,
// digits, "-", "." and "_" stay, every other character becomes "_". A result
// that would be "", "." or ".." is returned as "_", "_" or "__" instead, so
// the result always names an entry inside the folder it is joined to. Never
// fails.
std::string sanitize_path_component(std::string_view text);

}  // namespace cvn
