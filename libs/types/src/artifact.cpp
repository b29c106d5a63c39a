/*
 * Renders artifact errors as text, checks that a manifest lists exactly one artifact with a usable
 * file name, and turns arbitrary text into a single folder-safe path component.
 */
#include "cvn/types/artifact.hpp"

#include "cvn/types/text.hpp"

namespace cvn {
namespace {

artifact_error unsupported(std::string_view why) {
  artifact_error e;
  e.code = artifact_errc::unsupported_manifest;
  e.detail = std::string(why);
  return e;
}

}  // namespace

// Starts from the code's fixed text and appends the fields that code fills; for example http with
// status 404 appends "404: " followed by the detail.
std::string display_text(const artifact_error& e) {
  std::string s(display_text(e.code));
  switch (e.code) {
    case artifact_errc::http:
      s += std::to_string(e.http_status);
      s += ": ";
      s += e.detail;
      break;
    case artifact_errc::sha256_mismatch:
      s += e.expected;
      s += ", got ";
      s += e.got;
      break;
    case artifact_errc::network:
    case artifact_errc::gguf_identity_failed:
    case artifact_errc::io:
    case artifact_errc::unsupported_manifest:
      s += e.detail;
      break;
  }
  return s;
}

// The file name is whatever follows the last '/', or the whole path when there is none:
// "models/a.gguf" gives "a.gguf", while "models/" gives "" and is refused.
result<std::string, artifact_error> check_artifact_rules(std::span<const artifact_hash> artifacts) {
  if (artifacts.size() != 1) return unexpected(unsupported(artifact_count_text));
  const std::string& path = artifacts[0].path();
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return unexpected(unsupported(artifact_no_file_name_text));
  if (name == "." || name == "..") return unexpected(unsupported(artifact_dot_file_name_text));
  return name;
}

// Every character outside A-Z, a-z, 0-9, '-', '.' and '_' becomes one '_', so "é" (two bytes)
// gives "_" and "a b" gives "a_b".
std::string sanitize_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
    if (c < 0x80) {
      ++i;
      continue;
    }
    // One "_" per character: pass over the rest of a multi-byte character
    // (its continuation bytes; a stray byte counts as one character).
    const std::size_t len = utf8_sequence_length(text.substr(i));
    // A byte that does not start a well-formed sequence advances by one, so each stray byte yields
    // its own '_'.
    i += len == 0 ? 1 : len;
  }
  // "", "." and ".." would name the folder itself or its parent.
  if (out.empty() || out == ".") return "_";
  if (out == "..") return "__";
  return out;
}

}  // namespace cvn
