/*
 * Checks arguments that come from the page: a model request payload, an approval page URL under
 * the hub base, and a tracker URL. read_model_request copies every member with an empty or zero
 * default, then accepts the request only if every field passes. One bad field discards the whole
 * request. The URL helpers trim white space and report failures as page_argument_error.
 */
#include "cvn/desktop/core/page_arguments.hpp"

#include <algorithm>

#include "cvn/desktop/core/model_hub_answers.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

constexpr std::size_t revision_bytes = 40;
constexpr std::size_t sha256_bytes = 64;
constexpr std::size_t artifact_path_max_bytes = 200;
constexpr std::size_t quant_method_max_bytes = 24;
constexpr std::size_t display_name_max_bytes = 80;
constexpr std::uint64_t quant_bits_max = 8;

std::string text_member(const json& payload, const char* name) {
  auto it = payload.find(name);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hex_of_length(std::string_view s, std::size_t n) { return s.size() == n && is_hex_text(s); }

bool artifact_path_ok(std::string_view s) {
  // Allows only ASCII letters, digits and the characters . _ / -, up to 200 bytes.
  return !s.empty() && s.size() <= artifact_path_max_bytes && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '/' || c == '-';
  });
}

bool bytes_between(std::string_view s, std::size_t least, std::size_t most) {
  return s.size() >= least && s.size() <= most;
}

}  // namespace

std::optional<model_request> read_model_request(const json& payload) {
  const json empty = json::object();
  // A payload that is not an object is read as an empty object. Every member then takes its
  // default, and the checks below refuse the request.
  const json& p = payload.is_object() ? payload : empty;
  model_request r;
  r.hf_repo = text_member(p, "hf_repo");
  r.hf_revision = text_member(p, "hf_revision");
  r.artifact_path = text_member(p, "artifact_path");
  r.artifact_sha256 = text_member(p, "artifact_sha256");
  // A missing or unreadable count becomes 0, which the later artifact_bytes >= 1 test refuses.
  r.artifact_bytes = unsigned_member(p, "artifact_bytes").value_or(0);
  r.quant_method = text_member(p, "quant_method");
  r.quant_bits = unsigned_member(p, "quant_bits").value_or(0);
  r.display_name = text_member(p, "display_name");
  // For example, quant_bits 4 with quant_method q4_k_m passes, while quant_bits 0 or 9, or a
  // revision of 39 digits, refuses the request.
  const bool ok = valid_hf_repo_id(r.hf_repo) && hex_of_length(r.hf_revision, revision_bytes) &&
                  artifact_path_ok(r.artifact_path) && hex_of_length(r.artifact_sha256, sha256_bytes) &&
                  r.artifact_bytes >= 1 && bytes_between(r.quant_method, 1, quant_method_max_bytes) &&
                  r.quant_bits >= 1 && r.quant_bits <= quant_bits_max &&
                  bytes_between(r.display_name, 1, display_name_max_bytes);
  if (!ok) return std::nullopt;
  return r;
}

std::string display_text(const page_argument_error& e) {
  switch (e.code) {
    case page_argument_errc::tracker_scheme:
      return std::string(tracker_scheme_text);
    case page_argument_errc::not_approval_page:
      return std::string(refused_approval_prefix) + e.url;
  }
  return "unknown error";
}

result<std::string, page_argument_error> approval_page_url(std::string_view url,
                                                           std::string_view hub_base) {
  const std::string_view candidate = trim_unicode_white_space(url);
  // The URL only has to start with the hub base plus approval_path. Unlike link_in_scope, no slash
  // is required after the prefix.
  const std::string prefix = std::string(hub_base) + std::string(approval_path);
  if (!candidate.starts_with(prefix)) {
    return unexpected(
        page_argument_error{page_argument_errc::not_approval_page, std::string(candidate)});
  }
  return std::string(candidate);
}

result<std::string, page_argument_error> normalize_tracker_url(std::string_view url) {
  std::string_view t = trim_unicode_white_space(url);
  while (t.ends_with('/')) t.remove_suffix(1);
  if (!t.starts_with("http://") && !t.starts_with("https://")) {
    return unexpected(page_argument_error{page_argument_errc::tracker_scheme, {}});
  }
  return std::string(t);
}

}  // namespace cvn::desktop
