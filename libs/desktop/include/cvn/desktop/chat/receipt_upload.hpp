#pragma once
// Handing the receipt of a swarm chat turn to the hub and recording the job
// in the node's own `job_accounting` table. After a turn that a peer served,
// the chat holds that peer's receipt, countersigned by this node; it starts
// the upload and does not wait for it. Nothing reports back to the chat or
// the page: each phase that fails is recorded as the event "chat.receipt"
// (warn, `peer` then `phase` and `error`), and an accepted upload as
// "chat.receipt" (info, `peer`, `reason`, `grants`).
//
// Phases, in order: the receipt's hub digest and its JSON form (a failure
// of either ends the upload before anything is sent or stored), the upload (POST
// /api/v1/events/job-result), then the local row, which is written whatever
// the hub answered. Nothing is retried. The row goes through a connection of
// its own to state.sqlite, opened for the one statement, so the upload may
// run while the node holds its own connection.

#include <filesystem>
#include <memory>
#include <string>

#include "cvn/telemetry/telemetry.hpp"
#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/job_receipt.hpp"

namespace cvn::desktop {

struct receipt_upload {
  std::shared_ptr<tracker_api::tracker_client> hub;  // the hub client of the turn
  std::shared_ptr<telemetry::telemetry> telemetry;   // the desktop's recorder
  std::filesystem::path data_dir;                    // state.sqlite lies here
  std::string peer;                                  // the peer id of the peer that served
  job_receipt receipt;                               // countersigned by this node
};

// The whole upload, blocking for the hub call and the SQLite statement: run
// it on the blocking pool.
void upload_job_receipt(const receipt_upload& upload);

// The upload as a task: runs upload_job_receipt on `blocking`.
asio::awaitable<void> post_job_receipt(asio::thread_pool* blocking, receipt_upload upload);

// Starts post_job_receipt on `ex` without waiting for it, as a chat turn
// does; a fault that escapes it is recorded as "chat.receipt" (error,
// `phase` "fault").
void spawn_job_receipt_upload(asio::any_io_executor ex, asio::thread_pool* blocking, receipt_upload upload);

// The digest as the upload carries it: without a leading "sha256:".
std::string hub_receipt_digest(std::string digest);

}  // namespace cvn::desktop
