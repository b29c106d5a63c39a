/*
 * Forwards a user's request to add a hub model to the tracker's catalog. request_model_command
 * validates the payload, reads the tracker from settings and stops on any tracker_refusal. It then
 * logs a telemetry event, posts the JSON body on the blocking pool, and returns the tracker's JSON
 * answer unchanged.
 */
#include <algorithm>

#include "cvn/desktop/models/model_fit.hpp"
#include "cvn/desktop/models/model_hub.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/desktop/settings/settings_commands.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;

// Posts using the model hub client's resolver, timeout and redirect limit, and words each failure
// by the step the exchange reached.
struct post_call {
  dns::http_request req;
  body_result operator()() const {
    const dns::http_client client = build_model_hub_client();
    const json_exchange answer = exchange_json(client, req);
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

json model_request_body(const model_request& r) {
  // nlohmann::json objects keep their keys sorted, so dump writes them in alphabetical order.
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
  // Any unreadable payload gets the same fixed message.
  if (!request) co_return unexpected(std::string(request_invalid_text));
  std::string hub;
  {
    auto inner = co_await ctx.state->settings.lock();
    hub = inner->tracker;
  }
  // A refused tracker ends the command before any telemetry or network work.
  if (auto refused = tracker_refusal(hub)) co_return unexpected(std::move(*refused));
  ctx.state->telemetry->record_event(telemetry::telemetry_level::info, model_request_event,
                                     {{"repo", request->hf_repo}, {"artifact", request->artifact_path}});
  post_call call;
  call.req.method = "POST";
  call.req.url = hub + std::string(catalog_requests_path);
  call.req.headers = {{"Content-Type", "application/json"}};
  call.req.body = model_request_body(*request).dump();
  co_return co_await run_blocking(*ctx.blocking, std::move(call));
}

}  // namespace cvn::desktop
