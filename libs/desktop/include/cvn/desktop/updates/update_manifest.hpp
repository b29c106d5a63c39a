#pragma once
// The release manifest the update check fetches, semantic versions and the
// address of the check.
//
// GET {hub}/downloads/latest.json?target=linux&arch=x86_64&current_version=V
// answers one JSON object: `version` (the newest release, a semantic
// version), `url` (where its ZIP is) and `signature` (the base64 of its
// minisign signature file). Other members are skipped. Pure functions.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view update_target = "linux";
inline constexpr std::string_view update_arch = "x86_64";
// The manifest is read into memory this far and no further: three short
// members (a signature file's base64 is under 1 KiB) and whatever else the
// service writes beside them.
inline constexpr std::size_t max_update_manifest_bytes = 64 * 1024;
// A newer release's version becomes the status line the page polls; a
// version is a few dozen bytes, and one longer than this is refused before
// it is read, compared or shown.
inline constexpr std::size_t max_update_version_bytes = 256;

struct update_manifest {
  std::string version;
  std::string url;
  std::string signature;
};

// One JSON object with the three members as strings; a repeated member,
// another type or trailing text is refused with the reader's error.
result<update_manifest, json_error> parse_update_manifest(std::string_view text);

// A semantic version (2.0.0): MAJOR.MINOR.PATCH, an optional pre-release
// after "-" and build metadata after "+". Numbers have no leading zeros.
struct semantic_version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;                     // ignored by ordering

  // Precedence: the numbers, then a version with a pre-release below the
  // same version without one, identifiers compared in order (numeric ones
  // as numbers and below alphanumeric ones; more identifiers rank higher).
  friend std::strong_ordering operator<=>(const semantic_version& a, const semantic_version& b);
  friend bool operator==(const semantic_version& a, const semantic_version& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

std::optional<semantic_version> parse_semantic_version(std::string_view text);

// The check's address: `hub_base` (any trailing "/" dropped) with the path
// "/downloads/latest.json" and the query members target, arch and
// current_version, each percent-encoded. Nothing when the base is no http(s)
// address.
std::optional<std::string> update_manifest_url(std::string_view hub_base, std::string_view current_version);

}  // namespace cvn::desktop
