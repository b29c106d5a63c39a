/*
 * Converts between receipt_v2, its JSON value and job_receipt. Each conversion goes through the
 * JSON value form, so every direction reuses the shared reader's checks and error texts.
 */
#include "cvn/types/receipt_v2.hpp"

#include "receipt_value.hpp"

namespace cvn {

nlohmann::json receipt_v2_to_value(const receipt_v2& receipt) { return detail::receipt_to_value(receipt); }

result<receipt_v2, json_error> decode_receipt_v2(const nlohmann::json& v) {
  return detail::receipt_from_value<receipt_v2>(v, "ReceiptV2", "ReceiptPeer");
}

result<receipt_v2, json_error> to_receipt_v2(const job_receipt& receipt) {
  return decode_receipt_v2(job_receipt_to_value(receipt));
}

result<job_receipt, json_error> to_job_receipt(const receipt_v2& receipt) {
  return job_receipt_from_value(receipt_v2_to_value(receipt));
}

}  // namespace cvn
