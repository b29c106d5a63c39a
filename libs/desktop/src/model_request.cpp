/*
 * Validates a model request payload from the UI and posts it as JSON to the tracker's catalog
 * request path. read_model_request reads every field, turning missing ones into empty strings or
 * 0, and accepts the request only when every check passes. request_model_command then copies the
 * tracker URL under the state lock, records a telemetry event and sends the POST on the blocking
 * pool through post_call.
 */
#include <algorithm>

#include "cvn/desktop/model_fit.hpp"
#include "cvn/desktop/model_hub.hpp"
#include "cvn/desktop/model_library.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

constexpr std::size_t revision_bytes = 40;
constexpr std::size_t sha256_bytes = 64;
constexpr std::size_t artifact_path_max_bytes = 200;
constexpr std::size_t quant_method_max_bytes = 24;
constexpr std::size_t display_name_max_bytes = 80;
constexpr std::uint64_t quant_bits_max = 8;

// A missing or non-string member reads as an empty string, which every later length check refuses.
std::string payload_text_member(const json& payload, const char* name) {
  auto it = payload.find(name);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hex_of_length(std::string_view s, std::size_t n) { return s.size() == n && is_hex_text(s); }

// Allows only ASCII letters, digits, '.', '_', '/' and '-', with a length of 1 to
// artifact_path_max_bytes bytes.
bool artifact_path_ok(std::string_view s) {
  return !s.empty() && s.size() <= artifact_path_max_bytes && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '/' || c == '-';
  });
}

bool bytes_between(std::string_view s, std::size_t least, std::size_t most) {
  return s.size() >= least && s.size() <= most;
}

struct post_call {
  dns::http_request req;
  // A transport failure, an HTTP 4xx/5xx refusal and an unreadable answer each get their own text.
  // On success the tracker's JSON answer is returned as it came.
  body_result operator()() const {
    auto client = build_model_hub_client();
    if (!client) return unexpected(client.error());
    const json_exchange answer = exchange_json(*client, req);
    switch (answer.reached) {
      case json_exchange::step::unsent: return unexpected("tracker unreachable: " + answer.failure);
      case json_exchange::step::status: return unexpected("tracker rejected the request: " + answer.failure);
      case json_exchange::step::body: return unexpected(answer.failure);
      case json_exchange::step::done: break;
    }
    return answer.value;
  }
};

}  // namespace

// A non-object payload is read as an empty object, so it simply fails the checks. The limits are:
// revision 40 hex digits, sha256 64 hex digits, artifact_bytes at least 1, quant_bits 1 to 8,
// quant_method 1 to 24 bytes, and display_name 1 to 80 bytes. For example, quant_bits of 0 or 9
// rejects the whole request.
std::optional<model_request> read_model_request(const json& payload) {
  const json empty = json::object();
  const json& p = payload.is_object() ? payload : empty;
  model_request r;
  r.hf_repo = payload_text_member(p, "hf_repo");
  r.hf_revision = payload_text_member(p, "hf_revision");
  r.artifact_path = payload_text_member(p, "artifact_path");
  r.artifact_sha256 = payload_text_member(p, "artifact_sha256");
  r.artifact_bytes = unsigned_member(p, "artifact_bytes").value_or(0);
  r.quant_method = payload_text_member(p, "quant_method");
  r.quant_bits = unsigned_member(p, "quant_bits").value_or(0);
  r.display_name = payload_text_member(p, "display_name");
  const bool ok = valid_hf_repo_id(r.hf_repo) && hex_of_length(r.hf_revision, revision_bytes) &&
                  artifact_path_ok(r.artifact_path) && hex_of_length(r.artifact_sha256, sha256_bytes) &&
                  r.artifact_bytes >= 1 && bytes_between(r.quant_method, 1, quant_method_max_bytes) &&
                  r.quant_bits >= 1 && r.quant_bits <= quant_bits_max &&
                  bytes_between(r.display_name, 1, display_name_max_bytes);
  if (!ok) return std::nullopt;
  return r;
}

json model_request_body(const model_request& r) {
  json body = json::object();
  body["artifact_bytes"] = r.artifact_bytes;
  body["artifact_path"] = r.artifact_path;
  body["artifact_sha256"] = r.artifact_sha256;
  body["display_name"] = r.display_name;
  body["hf_repo"] = r.hf_repo;
  body["hf_revision"] = r.hf_revision;
  body["quant_bits"] = r.quant_bits;
  body["quant_method"] = r.quant_method;
  return body;
}

asio::awaitable<body_result> request_model_command(command_context ctx, json payload) {
  auto request = read_model_request(payload);
  if (!request) co_return unexpected(std::string(request_invalid_text));
  std::string tracker;
  {
    // The lock is held only to copy the tracker URL and is released before the telemetry event and
    // the POST.
    auto inner = co_await ctx.state->lock();
    tracker = inner->tracker;
  }
  ctx.state->telemetry->record_event(telemetry::telemetry_level::info, model_request_event,
                                     {{"repo", request->hf_repo}, {"artifact", request->artifact_path}});
  post_call call;
  call.req.method = "POST";
  call.req.url = tracker + std::string(catalog_requests_path);
  call.req.headers = {{"Content-Type", "application/json"}};
  call.req.body = model_request_body(*request).dump();
  co_return co_await run_blocking(*ctx.blocking, std::move(call));
}

}  // namespace cvn::desktop
