#pragma once
// What the model library reads of the model hub's answers and of the page's
// search arguments: the numbers of answers and rows, the repository-id
// check, the quantisation a file path names, the hits of a search answer,
// the GGUF files of a tree answer, the pinned revision of a metadata answer
// and the search query. Pure
// functions of their arguments; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::size_t search_query_max_chars = 100;

inline constexpr std::string_view search_query_text = "search query must be 1\u2013100 characters";
inline constexpr std::string_view no_revision_text = "hub returned no pinned revision";
inline constexpr std::string_view malformed_revision_text = "hub returned a malformed revision sha";

// An ASCII letter or digit.
constexpr bool ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The member `name` of a JSON object when it is a non-negative integer that
// fits 64 bits unsigned (written without fraction or exponent); nothing for
// anything else, absent included. How the model library reads the numbers
// of answers and rows.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view name);

// A repository id "owner/name": exactly one "/", an owner of 1 to 100 and a
// name of 0 to 100 bytes of ASCII letters, digits, "-", "." and "_", at most
// 120 bytes in all; neither part may be "." or "..", which would climb out
// of the hub's paths where the id is inserted unescaped.
bool valid_hf_repo_id(std::string_view id) noexcept;

// Whether every byte is an ASCII hexadecimal digit, of either case.
bool is_hex_text(std::string_view s) noexcept;

// A quantisation named in a file path: the first token of the fixed table
// (q3_k_s … q8_0, in table order, not position) found in the path's ASCII
// lower-case copy with no ASCII letter or digit directly before or after it.
struct quant_token {
  std::string_view method;
  int bits = 0;
  bool operator==(const quant_token&) const = default;
};
std::optional<quant_token> find_quant_token(std::string_view path);

// The readers of the hub's answers; pure. A non-negative integer is a JSON
// integer that fits 64 bits unsigned.
//
// The hits of a search answer, in its order: elements that are objects with
// a text `id` that passes valid_hf_repo_id; `downloads` and `likes` are 0
// unless non-negative integers. An answer that is not an array has none.
nlohmann::json search_hits(const nlohmann::json& answer);
// A quantised GGUF file of a tree answer, as its file row shows it besides
// the hardware-fit estimate.
struct gguf_file {
  std::string path;
  std::uint64_t bytes = 0;
  quant_token quant;
  std::string sha256;  // the LFS oid, unchanged
};
// The GGUF files of a tree answer (an array), smallest first, ties in the
// answer's order: entries whose `path` ends in ".gguf", with a non-negative
// integer `size`, an `lfs` object with a 64-byte text `oid`, and a path that
// names a quantisation.
std::vector<gguf_file> gguf_files(const nlohmann::json& tree);
enum class model_hub_answer_errc {
  no_revision = 1,     // no_revision_text
  malformed_revision,  // malformed_revision_text
  bad_search_query,    // search_query_text
};

struct model_hub_answer_error {
  model_hub_answer_errc code = model_hub_answer_errc::no_revision;
};

// The text named beside each code.
std::string display_text(const model_hub_answer_error& e);

// The 40 hex digits of a metadata answer's `sha`, unchanged: no_revision
// without a text `sha`, malformed_revision for any other text.
result<std::string, model_hub_answer_error> pinned_revision(const nlohmann::json& answer);

// The query with Unicode white space trimmed, or bad_search_query when it
// is then empty or longer than 100 characters.
result<std::string, model_hub_answer_error> checked_search_query(std::string_view query);

}  // namespace cvn::desktop
