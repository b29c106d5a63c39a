/*
 * Connects the JobReceipt record and its peer entries to the shared record helpers. Compact JSON
 * goes in through read_struct and out through write_struct, and receipt_value's helpers convert to
 * and from nlohmann::json values. The reader and the writer pass the same members in the same
 * order, so a field added to one list must also be added to the other and to job_receipt_fields.
 * Each public decode function fills a fresh value through detail::read_into and returns it, or
 * returns the reader's first error.
 */
#include "cvn/types/job_receipt.hpp"

#include "receipt_value.hpp"
#include "record_io.hpp"

namespace cvn {

namespace {

// The record names in these shapes are the ones job_receipt_from_value passes as well.
constexpr record_shape receipt_shape{"JobReceipt", job_receipt_fields, 0, 0};
constexpr record_shape peer_shape{"JobReceiptPeer", receipt_peer_fields, 0, 0};

}  // namespace

// Finds a field's position by its wire name through receipt_shape, which is built from
// job_receipt_fields.
std::size_t receipt_field_index(std::string_view name) noexcept { return receipt_shape.index_of(name); }

// ---- Compact wire form ---------------------------------------------------------

namespace detail {

read_result read_into(json_reader& r, job_receipt_peer& dst) {
  return read_struct(r, peer_shape, dst, &job_receipt_peer::peer_id, &job_receipt_peer::installation_id,
                     &job_receipt_peer::role);
}

read_result read_into(json_reader& r, job_receipt& dst) {
  using t = job_receipt;
  return read_struct(r, receipt_shape, dst, &t::request_id, &t::profile_id, &t::preset, &t::mode_id,
                     &t::cohort_digest, &t::peers, &t::started_at, &t::ended_at, &t::outcome,
                     &t::accepted_tokens, &t::verified_tokens, &t::endpoint_seconds, &t::usage_digest,
                     &t::budgets, &t::server_signature, &t::requester_signature);
}

void write_value(std::string& out, const job_receipt_peer& v) {
  write_struct(out, receipt_peer_fields, v, &job_receipt_peer::peer_id, &job_receipt_peer::installation_id,
               &job_receipt_peer::role);
}

void write_value(std::string& out, const job_receipt& v) {
  using t = job_receipt;
  write_struct(out, job_receipt_fields, v, &t::request_id, &t::profile_id, &t::preset, &t::mode_id,
               &t::cohort_digest, &t::peers, &t::started_at, &t::ended_at, &t::outcome, &t::accepted_tokens,
               &t::verified_tokens, &t::endpoint_seconds, &t::usage_digest, &t::budgets, &t::server_signature,
               &t::requester_signature);
}

}  // namespace detail

// Appends to out without clearing it, so several records can be written into one buffer.
void append_job_receipt(std::string& out, const job_receipt& receipt) { detail::write_value(out, receipt); }

result<job_receipt, json_error> decode_job_receipt(json_reader& r) {
  job_receipt out;
  // A partly filled receipt is dropped on error; only a fully read one is returned.
  if (auto e = detail::read_into(r, out); !e) return unexpected(std::move(e).error());
  return out;
}

result<std::optional<job_receipt>, json_error> decode_optional_job_receipt(json_reader& r) {
  std::optional<job_receipt> out;
  if (auto e = detail::read_into(r, out); !e) return unexpected(std::move(e).error());
  return out;
}

result<std::vector<job_receipt_peer>, json_error> decode_receipt_peers(json_reader& r) {
  std::vector<job_receipt_peer> out;
  if (auto e = detail::read_into(r, out); !e) return unexpected(std::move(e).error());
  return out;
}

// ---- Value form ------------------------------------------------------------------

nlohmann::json job_receipt_to_value(const job_receipt& receipt) {
  return detail::receipt_to_value(receipt);
}

result<job_receipt, json_error> job_receipt_from_value(const nlohmann::json& v) {
  // Passes the same record names as the two shapes above.
  return detail::receipt_from_value<job_receipt>(v, "JobReceipt", "JobReceiptPeer");
}

}  // namespace cvn
