/*
 * Talks to the model hub's HTTP API for model search and GGUF file listing. Requests are built by
 * hub_get and sent through exchange_json on a client from build_model_hub_client. The step each
 * exchange reached (unsent, status, body or done) then decides the error text. Searching sends one
 * request and filters its hits with search_hits. Listing first reads the repo's metadata to pin a
 * 40-hex-digit revision, then reads that revision's tree and keeps only usable GGUF files, sorted
 * by size. The network work runs on the blocking pool through run_blocking.
 */
#include "cvn/desktop/model_hub.hpp"

#include <algorithm>
#include <array>

#include "cvn/dns/doh_resolver.hpp"
#include "cvn/dns/http_failure_text.hpp"
#include "cvn/dns/outbound_url.hpp"
#include "cvn/desktop/model_fit.hpp"
#include "cvn/node/artifact.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

constexpr std::size_t repo_part_max_bytes = 100;
constexpr std::size_t repo_id_max_bytes = 120;
constexpr std::size_t revision_hex_digits = 40;
constexpr std::size_t lfs_oid_bytes = 64;

// Lookup goes in table order, so the first table entry found anywhere in a path wins, even when
// another token appears earlier in the path. For example, "m-q8_0-q4_k_m.gguf" yields q4_k_m with
// 4 bits.
constexpr std::array<quant_token, 13> quant_table = {{
    {"q3_k_s", 3}, {"q3_k_m", 3}, {"q3_k_l", 3}, {"q4_k_s", 4}, {"q4_k_m", 4}, {"q5_k_s", 5}, {"q5_k_m", 5},
    {"q2_k", 2},   {"q4_0", 4},   {"q5_0", 5},   {"q5_1", 5},   {"q6_k", 6},   {"q8_0", 8},
}};

bool ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Each repo part may use only ASCII letters, digits, '-', '.' and '_', and may not be "." or "..".
// An empty part passes here, so callers check emptiness themselves.
bool repo_part_ok(std::string_view part) noexcept {
  if (part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// space becomes "+", every other byte "%XX".
std::string form_encode(std::string_view s) {
  // Every other byte is written as its high nibble, then its low nibble. For example, '/' (0x2F)
  // becomes "%2F", and a two-byte UTF-8 character becomes two %XX groups.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_alnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Used only in error text. An origin that does not parse is shown whole.
std::string host_of(const std::string& origin) {
  auto parts = dns::parse_http_url(origin);
  return parts ? parts->host : origin;
}

dns::http_request hub_get(std::string url) {
  dns::http_request req;
  req.url = std::move(url);
  req.headers = {{"user-agent", std::string(model_hub_user_agent)}};
  return req;
}

// Holds its own copy of the request for the blocking pool. A client that cannot be built is
// reported as an unsent exchange with status 0 and no value.
struct exchange_call {
  dns::http_request req;
  json_exchange operator()() const {
    auto client = build_model_hub_client();
    if (!client) return {json_exchange::step::unsent, client.error(), 0, nullptr};
    return exchange_json(*client, req);
  }
};

struct listing_call {
  std::string origin;
  std::string repo;
  body_result operator()() const;
};

// Makes two requests on one client. The metadata answer picks the revision, and the tree is then
// read at exactly that revision. Only the metadata step maps failures to "unreachable" and "repo
// not found" texts; tree failures pass their text through unchanged.
body_result listing_call::operator()() const {
  auto client = build_model_hub_client();
  if (!client) return unexpected(client.error());
  const std::string base = origin + "/api/models/" + repo;
  const json_exchange meta = exchange_json(*client, hub_get(base));
  switch (meta.reached) {
    case json_exchange::step::unsent: return unexpected(host_of(origin) + " unreachable: " + meta.failure);
    case json_exchange::step::status: return unexpected("repo not found: " + meta.failure);
    case json_exchange::step::body: return unexpected(meta.failure);
    case json_exchange::step::done: break;
  }
  auto revision = pinned_revision(meta.value);
  if (!revision) return unexpected(revision.error());
  const json_exchange tree =
      exchange_json(*client, hub_get(base + "/tree/" + *revision + "?limit=" + std::to_string(tree_entries_max)));
  if (tree.reached != json_exchange::step::done) return unexpected(tree.failure);
  if (!tree.value.is_array()) return unexpected(std::string(no_tree_text));
  json listing = json::object();
  listing["files"] = gguf_file_rows(tree.value);
  listing["repo"] = repo;
  listing["revision"] = *revision;
  return listing;
}

}  // namespace

std::string model_hub_origin(const env_reader& env) {
  if (auto set = env(model_hub_url_env)) {
    std::string url(trim_ascii_space(*set));
    while (url.ends_with('/')) url.pop_back();
    if (is_loopback_url(url)) return url;
  }
  std::string builtin(node::default_model_hub_url);
  while (builtin.ends_with('/')) builtin.pop_back();
  return builtin;
}

// An empty string passes, so callers also check the length.
bool is_hex_text(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_loopback_url(const std::string& url) {
  auto parts = dns::parse_http_url(url);
  return parts && dns::is_loopback_address(*parts);
}

// Requires exactly one '/', a non-empty owner of at most repo_part_max_bytes, and a whole id of at
// most repo_id_max_bytes. For example, "org/model-7B" passes, while "org/a/b" and "/model" fail.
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

// Matching is case-insensitive. A token counts only when the characters on both sides of it are
// not ASCII letters or digits, so "q4_0" matches in "x.q4_0.gguf" but not in "q4_01". Every
// occurrence of one token is tried before moving to the next table entry.
std::optional<quant_token> find_quant_token(std::string_view path) {
  std::string lower(path);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const quant_token& token : quant_table) {
    for (std::size_t at = lower.find(token.method); at != std::string::npos; at = lower.find(token.method, at + 1)) {
      const std::size_t end = at + token.method.size();
      const bool clear_before = at == 0 || !ascii_alnum(lower[at - 1]);
      const bool clear_after = end == lower.size() || !ascii_alnum(lower[end]);
      if (clear_before && clear_after) return token;
    }
  }
  return std::nullopt;
}

result<dns::http_client, std::string> build_model_hub_client() {
  // Building a client of these settings cannot fail with this transport.
  return dns::install_doh_resolver(dns::http_client::builder())
      .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(model_hub_timeout))
      .follow_redirects(model_hub_max_redirects)
      .build();
}

// The head sink refuses any 4xx or 5xx answer, so its body is never read. The status is tested
// before the send result, so a refused error answer is reported as a status step rather than as a
// transfer failure. The body sink stops once the body would exceed model_hub_answer_max_bytes, and
// send failures are classed by after_head. A body that does arrive must pass both read_value and
// finish; for duplicate keys, the last value wins.
json_exchange exchange_json(const dns::http_client& client, const dns::http_request& req) {
  json_exchange out;
  std::string body;
  const dns::head_sink head = [&](int status, const dns::http_headers&) {
    out.status = status;
    // An error answer's body is not read.
    return status < 400 || status > 599;
  };
  const dns::body_sink sink = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > model_hub_answer_max_bytes) return false;
    body.append(chunk);
    return true;
  };
  auto sent = client.send(req, head, sink);
  if (out.status >= 400 && out.status <= 599) {
    out.reached = json_exchange::step::status;
    out.failure = dns::http_status_failure_text(out.status, req.url);
    return out;
  }
  if (!sent) {
    out.reached = sent.error().after_head ? json_exchange::step::body : json_exchange::step::unsent;
    out.failure = dns::http_failure_text(sent.error(), req.url);
    return out;
  }
  json_reader reader(body, json_reader::default_max_depth, json_duplicates::keep_last);
  auto value = reader.read_value();
  if (!value || !reader.finish()) {
    out.reached = json_exchange::step::body;
    out.failure = dns::http_failure_text(dns::http_failure_kind::decode, req.url);
    return out;
  }
  out.reached = json_exchange::step::done;
  out.value = std::move(*value);
  return out;
}

// An answer that is not an array yields no hits. Elements that are not objects, or whose "id" is
// not a valid repo id, are dropped. Missing or unreadable counters become 0.
json search_hits(const json& answer) {
  json hits = json::array();
  if (!answer.is_array()) return hits;
  for (const json& element : answer) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || !valid_hf_repo_id(id->get_ref<const std::string&>())) continue;
    json hit = json::object();
    hit["downloads"] = unsigned_member(element, "downloads").value_or(0);
    hit["likes"] = unsigned_member(element, "likes").value_or(0);
    hit["repo"] = *id;
    hits.push_back(std::move(hit));
  }
  return hits;
}

// The revision must be exactly 40 hex digits. A missing or non-string "sha" and a malformed one
// each produce their own error text.
result<std::string, std::string> pinned_revision(const json& answer) {
  auto sha = answer.is_object() ? answer.find("sha") : answer.end();
  if (!answer.is_object() || sha == answer.end() || !sha->is_string()) return unexpected(std::string(no_revision_text));
  const auto& text = sha->get_ref<const std::string&>();
  if (text.size() != revision_hex_digits || !is_hex_text(text)) return unexpected(std::string(malformed_revision_text));
  return text;
}

// A tree entry is kept only when all of these hold: it is a non-empty object; its path is a string
// ending in ".gguf"; it has an unsigned size; it has a non-empty "lfs" object whose "oid" is a
// 64-character string; and its path holds a known quant token. Any other entry is skipped
// silently. Rows are stable-sorted by size, smallest first, so rows of equal size keep the tree's
// order.
json gguf_file_rows(const json& tree) {
  struct file_row {
    std::uint64_t bytes;
    json row;
  };
  std::vector<file_row> rows;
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
    if (oid == lfs->end() || !oid->is_string() || oid->get_ref<const std::string&>().size() != lfs_oid_bytes) continue;
    auto quant = find_quant_token(p);
    if (!quant) continue;
    json row = json::object();
    row["bytes"] = *size;
    row["hw"] = hardware_fit_explanation(*size);
    row["path"] = p;
    row["quant_bits"] = quant->bits;
    row["quant_method"] = quant->method;
    row["sha256"] = *oid;
    rows.push_back({*size, std::move(row)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const file_row& a, const file_row& b) { return a.bytes < b.bytes; });
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r.row));
  return out;
}

// Unicode white space is trimmed first, and the length is counted with char_count rather than in
// bytes. A query of only spaces is therefore refused.
result<std::string, std::string> checked_search_query(std::string_view query) {
  const std::string_view trimmed = trim_unicode_white_space(query);
  const std::size_t chars = char_count(trimmed);
  if (chars == 0 || chars > search_query_max_chars) return unexpected(std::string(search_query_text));
  return std::string(trimmed);
}

// Asks for GGUF models sorted by downloads, most first, with at most search_hits_max results. The
// query is form-encoded so characters such as '&' or ' ' cannot add or split URL fields.
asio::awaitable<body_result> hf_search_models_command(command_context ctx, std::string query, std::string origin) {
  auto checked = checked_search_query(query);
  if (!checked) co_return unexpected(std::move(checked).error());
  exchange_call call{hub_get(origin + "/api/models?library=gguf&search=" + form_encode(*checked) +
                             "&sort=downloads&direction=-1&limit=" + std::to_string(search_hits_max))};
  const json_exchange answer = co_await run_blocking(*ctx.blocking, std::move(call));
  switch (answer.reached) {
    case json_exchange::step::unsent: co_return unexpected(host_of(origin) + " unreachable: " + answer.failure);
    case json_exchange::step::status:
    case json_exchange::step::body: co_return unexpected(answer.failure);
    case json_exchange::step::done: break;
  }
  co_return search_hits(answer.value);
}

// The repo id is checked before any request is made, since it is pasted into URL paths.
asio::awaitable<body_result> hf_list_ggufs_command(command_context ctx, std::string repo, std::string origin) {
  if (!valid_hf_repo_id(repo)) co_return unexpected(std::string(invalid_repo_text));
  listing_call call{std::move(origin), std::move(repo)};
  co_return co_await run_blocking(*ctx.blocking, std::move(call));
}

}  // namespace cvn::desktop
