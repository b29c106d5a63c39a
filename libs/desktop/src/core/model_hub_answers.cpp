/*
 * Reads and checks model hub answers: search results, a repository tree of GGUF files, a pinned
 * commit revision and a user's search query. Each reader skips or refuses anything outside its
 * expected shape. They share helpers for unsigned members, hex text and owner/name repository ids.
 * gguf_files keeps only entries with a size, a 64-character LFS oid and a recognized quantization
 * token, and orders them by size.
 */
#include "cvn/desktop/core/model_hub_answers.hpp"

#include <algorithm>
#include <array>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

constexpr std::size_t repo_part_max_bytes = 100;
constexpr std::size_t repo_id_max_bytes = 120;
constexpr std::size_t revision_hex_digits = 40;
constexpr std::size_t lfs_oid_bytes = 64;

// The table is scanned in this order, so when a path holds several tokens, the one listed first
// wins rather than the one that comes first in the path. For example, "m-q8_0-q4_k_m.gguf" gives
// q4_k_m.
constexpr std::array<quant_token, 13> quant_table = {{
    {"q3_k_s", 3}, {"q3_k_m", 3}, {"q3_k_l", 3}, {"q4_k_s", 4}, {"q4_k_m", 4}, {"q5_k_s", 5}, {"q5_k_m", 5},
    {"q2_k", 2},   {"q4_0", 4},   {"q5_0", 5},   {"q5_1", 5},   {"q6_k", 6},   {"q8_0", 8},
}};

bool repo_part_ok(std::string_view part) noexcept {
  // The dot-only names . and .. are refused, even though dots are otherwise allowed.
  if (part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  // A member whose value value_unsigned refuses is treated like a missing member.
  auto value = value_unsigned(*it, 64);
  if (!value) return std::nullopt;
  return *value;
}

// An empty string counts as hex, so callers check the length separately.
bool is_hex_text(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// There must be exactly one slash between owner and name. For example, org/model-7b passes, while
// org/a/b and text without a slash fail. Lengths are counted in bytes.
bool valid_hf_repo_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > repo_id_max_bytes) return false;
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = id.substr(0, slash);
  const std::string_view name = id.substr(slash + 1);
  if (name.find('/') != std::string_view::npos) return false;
  if (owner.empty() || owner.size() > repo_part_max_bytes || name.size() > repo_part_max_bytes) return false;
  return repo_part_ok(owner) && repo_part_ok(name);
}

std::optional<quant_token> find_quant_token(std::string_view path) {
  std::string lower(path);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const quant_token& token : quant_table) {
    // Every occurrence is tried, because an early one may be joined to letters or digits. In
    // "xq4_0-q4_0.gguf", the hit after x is rejected and the hit after - is accepted.
    for (std::size_t at = lower.find(token.method); at != std::string::npos; at = lower.find(token.method, at + 1)) {
      const std::size_t end = at + token.method.size();
      const bool clear_before = at == 0 || !ascii_alnum(lower[at - 1]);
      const bool clear_after = end == lower.size() || !ascii_alnum(lower[end]);
      if (clear_before && clear_after) return token;
    }
  }
  return std::nullopt;
}

json search_hits(const json& answer) {
  json hits = json::array();
  if (!answer.is_array()) return hits;
  for (const json& element : answer) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || !valid_hf_repo_id(id->get_ref<const std::string&>())) continue;
    json hit = json::object();
    // Missing or unreadable counts become 0, so only the repository id decides whether a hit is
    // kept.
    hit["downloads"] = unsigned_member(element, "downloads").value_or(0);
    hit["likes"] = unsigned_member(element, "likes").value_or(0);
    hit["repo"] = *id;
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<gguf_file> gguf_files(const json& tree) {
  std::vector<gguf_file> files;
  for (const json& entry : tree) {
    if (!entry.is_object() || entry.empty()) continue;
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    const auto& p = path->get_ref<const std::string&>();
    if (p.size() < 5 || !p.ends_with(".gguf")) continue;
    auto size = unsigned_member(entry, "size");
    if (!size) continue;
    auto lfs = entry.find("lfs");
    if (lfs == entry.end() || !lfs->is_object() || lfs->empty()) continue;
    auto oid = lfs->find("oid");
    // The oid must be exactly 64 characters long; its characters are not checked here.
    if (oid == lfs->end() || !oid->is_string() || oid->get_ref<const std::string&>().size() != lfs_oid_bytes) continue;
    auto quant = find_quant_token(p);
    if (!quant) continue;
    files.push_back({p, *size, *quant, oid->get<std::string>()});
  }
  // Files are ordered smallest first. stable_sort keeps tree order among files of equal size.
  std::stable_sort(files.begin(), files.end(),
                   [](const gguf_file& a, const gguf_file& b) { return a.bytes < b.bytes; });
  return files;
}

std::string display_text(const model_hub_answer_error& e) {
  switch (e.code) {
    case model_hub_answer_errc::no_revision:
      return std::string(no_revision_text);
    case model_hub_answer_errc::malformed_revision:
      return std::string(malformed_revision_text);
    case model_hub_answer_errc::bad_search_query:
      return std::string(search_query_text);
  }
  return "unknown error";
}

result<std::string, model_hub_answer_error> pinned_revision(const json& answer) {
  auto sha = answer.is_object() ? answer.find("sha") : answer.end();
  if (!answer.is_object() || sha == answer.end() || !sha->is_string()) {
    return unexpected(model_hub_answer_error{model_hub_answer_errc::no_revision});
  }
  const auto& text = sha->get_ref<const std::string&>();
  // A revision must be exactly 40 hex digits, in either case.
  if (text.size() != revision_hex_digits || !is_hex_text(text)) {
    return unexpected(model_hub_answer_error{model_hub_answer_errc::malformed_revision});
  }
  return text;
}

result<std::string, model_hub_answer_error> checked_search_query(std::string_view query) {
  const std::string_view trimmed = trim_unicode_white_space(query);
  // The limit applies to the count char_count gives for the trimmed text, not to bytes. Input that
  // is all white space trims to zero and is refused.
  const std::size_t chars = char_count(trimmed);
  if (chars == 0 || chars > search_query_max_chars) {
    return unexpected(model_hub_answer_error{model_hub_answer_errc::bad_search_query});
  }
  return std::string(trimmed);
}

}  // namespace cvn::desktop
