/*
 * Uploads a finished job's receipt to the hub and records it in the local state store, in phases
 * run in order on the blocking pool: digest, encode, post, local record. A failure in digest or
 * encode stops the upload, and nothing is stored locally. A failed post is only recorded as a
 * warning, and the local row is still written. Each failure is a warning event named chat.receipt
 * that carries the peer and the phase. spawn_job_receipt_upload reports an exception escaping the
 * whole upload as a fault event.
 */
#include "cvn/desktop/chat/receipt_upload.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/hub_answers.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/node/receipt_wire.hpp"
#include "cvn/store/state_store.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using telemetry::telemetry_level;

constexpr std::string_view event_name = "chat.receipt";
constexpr std::string_view job_result_path = "/events/job-result";
constexpr std::string_view digest_prefix = "sha256:";

void record_phase_failure(const receipt_upload& u, std::string_view phase, std::string_view error) {
  u.telemetry->record_event(telemetry_level::warn, event_name,
                            {{"peer", u.peer}, {"phase", phase}, {"error", error}});
}

// The upload body, or none when it cannot be written as JSON (a text of the
// receipt that is not UTF-8), which is recorded as the "encode" phase.
std::optional<json> encode(const receipt_upload& u, std::string digest) {
  json body = {{"outcome", u.receipt.outcome},
               {"receipt", job_receipt_to_value(u.receipt)},
               {"receiptDigest", std::move(digest)}};
  // A trial dump, since nlohmann's dump throws on text that is not valid UTF-8.
  try {
    (void)body.dump();
  } catch (const json::exception& e) {
    record_phase_failure(u, "encode", e.what());
    return std::nullopt;
  }
  return body;
}

void post(const receipt_upload& u, const json& body) {
  // The path is the tracker API prefix followed by /events/job-result, sent as signed JSON.
  auto answer = u.hub->send_signed_json("POST", std::string(tracker_api::api_prefix) + std::string(job_result_path), body);
  if (!answer) {
    record_phase_failure(u, "post", tracker_api::display_text(answer.error()));
    return;
  }
  // On success, the hub's reason and grants are recorded at info level.
  const auto said = read_receipt_upload_answer(*answer);
  u.telemetry->record_event(telemetry_level::info, event_name,
                            {{"peer", u.peer}, {"reason", said.reason}, {"grants", said.grants}});
}

void record_locally(const receipt_upload& u) {
  // The store is opened afresh for each upload, in the data directory.
  auto store = store::open_state_store(u.data_dir / node::state_store_file, &identity::now_rfc3339);
  // A store that cannot be opened would otherwise lose the row without a
  // trace; its error is recorded like a failed statement's.
  if (!store) {
    record_phase_failure(u, "local_record", store::display_text(store.error()));
    return;
  }
  const store::job_accounting_row row{u.receipt.request_id, u.peer,          u.receipt.profile_id,
                                      u.receipt.outcome,    u.receipt.started_at, u.receipt.ended_at,
                                      u.receipt.usage_digest};
  if (auto written = store->record_job_accounting(row); !written) {
    record_phase_failure(u, "local_record", store::display_text(written.error()));
  }
}

}  // namespace

std::string hub_receipt_digest(std::string digest) {
  // Only a leading prefix is removed: "sha256:ab12" becomes "ab12", and a digest without the
  // prefix passes unchanged.
  if (digest.starts_with(digest_prefix)) digest.erase(0, digest_prefix.size());
  return digest;
}

void upload_job_receipt(const receipt_upload& u) {
  auto digest = node::receipt_for_hub(u.receipt);
  if (!digest) {
    record_phase_failure(u, "digest", node::display_text(digest.error()));
    return;
  }
  auto body = encode(u, hub_receipt_digest(std::move(*digest)));
  if (!body) return;
  post(u, *body);
  record_locally(u);
}

asio::awaitable<void> post_job_receipt(asio::thread_pool* blocking, receipt_upload upload) {
  // The upload is moved into the lambda, so it lives for as long as the call runs on the pool.
  auto call = [u = std::move(upload)] {
    upload_job_receipt(u);
    return true;
  };
  co_await run_blocking(*blocking, std::move(call));
}

void spawn_job_receipt_upload(asio::any_io_executor ex, asio::thread_pool* blocking, receipt_upload upload) {
  // Telemetry and peer are copied before upload is moved away, so the completion handler can still
  // name the peer.
  auto recorder = upload.telemetry;
  auto peer = upload.peer;
  asio::co_spawn(std::move(ex), post_job_receipt(blocking, std::move(upload)),
                 [recorder = std::move(recorder), peer = std::move(peer)](std::exception_ptr e) {
                   // A clean finish passes a null exception and records nothing. With no recorder,
                   // a fault is not recorded either.
                   if (!e || !recorder) return;
                   recorder->record_event(telemetry_level::error, event_name, {{"peer", peer}, {"phase", "fault"}});
                 });
}

}  // namespace cvn::desktop
