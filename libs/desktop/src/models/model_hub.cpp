/*
 * Talks to the model hub over HTTP, either searching GGUF repositories or listing one repository's
 * GGUF files at a pinned revision. Each command checks its input, then hands a call object to the
 * blocking pool. The call builds a fresh client with DoH resolution, a timeout and a redirect
 * limit, and goes through exchange_json. exchange_json records how far an exchange got (unsent,
 * status, body, done), so callers word each failure by its step.
 */
#include "cvn/desktop/models/model_hub.hpp"

#include "cvn/desktop/models/model_fit.hpp"
#include "cvn/dns/doh_resolver.hpp"
#include "cvn/dns/http_failure_text.hpp"
#include "cvn/dns/outbound_url.hpp"
#include "cvn/node/artifact.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// space becomes "+", every other byte "%XX".
std::string form_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Bytes are read unsigned so UTF-8 encodes correctly: "é" (C3 A9) becomes "%C3%A9", and "llama
    // 3/8b" becomes "llama+3%2F8b".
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

std::string host_of(const std::string& origin) {
  auto parts = dns::parse_http_url(origin);
  // An origin that does not parse is used whole in messages.
  return parts ? parts->host : origin;
}

dns::http_request hub_get(std::string url) {
  dns::http_request req;
  req.url = std::move(url);
  // Every hub request carries the model hub user agent.
  req.headers = {{"user-agent", std::string(model_hub_user_agent)}};
  return req;
}

struct exchange_call {
  dns::http_request req;
  json_exchange operator()() const {
    // The client is built inside the call, so it is created on the blocking thread that runs the
    // call.
    const dns::http_client client = build_model_hub_client();
    return exchange_json(client, req);
  }
};

struct listing_call {
  std::string origin;
  std::string repo;
  body_result operator()() const;
};

// Makes two requests in order: repository metadata, to pin a revision, then the file tree at that
// revision.
body_result listing_call::operator()() const {
  const dns::http_client client = build_model_hub_client();
  const std::string base = origin + "/api/models/" + repo;
  const json_exchange meta = exchange_json(client, hub_get(base));
  switch (meta.reached) {
    case json_exchange::step::unsent: return unexpected(host_of(origin) + " unreachable: " + meta.failure);
    // An error status on the metadata request is reported as an unknown repository.
    case json_exchange::step::status: return unexpected("repo not found: " + meta.failure);
    case json_exchange::step::body: return unexpected(meta.failure);
    case json_exchange::step::done: break;
  }
  auto revision = pinned_revision(meta.value);
  if (!revision) return unexpected(display_text(revision.error()));
  // The query caps the tree at tree_entries_max entries.
  const json_exchange tree = exchange_json(
      client, hub_get(base + "/tree/" + *revision + "?limit=" + std::to_string(tree_entries_max)));
  // A tree failure passes on only its failure text, whatever step it reached.
  if (tree.reached != json_exchange::step::done) return unexpected(tree.failure);
  if (!tree.value.is_array()) return unexpected(std::string(no_tree_text));
  json listing = json::object();
  listing["files"] = gguf_file_rows(tree.value);
  listing["repo"] = repo;
  listing["revision"] = *revision;
  return listing;
}

}  // namespace

// The environment's hub URL wins only if, once trimmed and stripped of trailing slashes, it is a
// loopback URL; otherwise the built-in URL is used. Both lose trailing slashes so callers can
// append paths.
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

bool is_loopback_url(const std::string& url) {
  auto parts = dns::parse_http_url(url);
  return parts && dns::is_loopback_address(*parts);
}

dns::http_client build_model_hub_client() {
  return dns::install_doh_resolver(dns::http_client::builder())
      .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(model_hub_timeout))
      .follow_redirects(model_hub_max_redirects)
      .build();
}

// The status check comes before the send result, so an error status is reported as step status
// whatever send returned. Other failures count as body when they came after the head, and as
// unsent otherwise.
json_exchange exchange_json(const dns::http_client& client, const dns::http_request& req) {
  json_exchange out;
  std::string body;
  const dns::head_sink head = [&](int status, const dns::http_headers&) {
    out.status = status;
    // An error answer's body is not read.
    return status < 400 || status > 599;
  };
  const dns::body_sink sink = [&](std::string_view chunk) {
    // A chunk that would pass model_hub_answer_max_bytes is refused, and nothing of it is kept.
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
  // Duplicate keys keep their last value. A body that is not one JSON value, or that finish
  // rejects, is a decode failure at step body.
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

// Makes one row per file that gguf_files yields, with its fit figures precomputed for the picker.
json gguf_file_rows(const json& tree) {
  json out = json::array();
  for (gguf_file& f : gguf_files(tree)) {
    json row = json::object();
    row["bytes"] = f.bytes;
    row["hw"] = hardware_fit_explanation(f.bytes);
    row["path"] = std::move(f.path);
    row["quant_bits"] = f.quant.bits;
    row["quant_method"] = f.quant.method;
    row["sha256"] = std::move(f.sha256);
    out.push_back(std::move(row));
  }
  return out;
}

asio::awaitable<body_result> hf_search_models_command(command_context ctx, std::string query, std::string origin) {
  // The query is checked before any request. The search asks for GGUF models by descending
  // downloads, at most search_hits_max of them.
  auto checked = checked_search_query(query);
  if (!checked) co_return unexpected(display_text(checked.error()));
  exchange_call call{hub_get(origin + "/api/models?library=gguf&search=" + form_encode(*checked) +
                             "&sort=downloads&direction=-1&limit=" + std::to_string(search_hits_max))};
  const json_exchange answer = co_await run_blocking(*ctx.blocking, std::move(call));
  switch (answer.reached) {
    case json_exchange::step::unsent: co_return unexpected(host_of(origin) + " unreachable: " + answer.failure);
    // HTTP errors and bad bodies keep the exchange's own text.
    case json_exchange::step::status:
    case json_exchange::step::body: co_return unexpected(answer.failure);
    case json_exchange::step::done: break;
  }
  co_return search_hits(answer.value);
}

asio::awaitable<body_result> hf_list_ggufs_command(command_context ctx, std::string repo, std::string origin) {
  // An invalid repo id is refused before any network work.
  if (!valid_hf_repo_id(repo)) co_return unexpected(std::string(invalid_repo_text));
  listing_call call{std::move(origin), std::move(repo)};
  co_return co_await run_blocking(*ctx.blocking, std::move(call));
}

}  // namespace cvn::desktop
