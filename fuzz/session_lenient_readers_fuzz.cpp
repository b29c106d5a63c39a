// Feeds arbitrary frame documents, read as the session frames are (a
// repeated member takes the later value), to every lenient session record
// reader. Whatever a reader accepts must write back to a value that reads
// as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cvn/session/opening_records.hpp"
#include "cvn/session/round_records.hpp"
#include "cvn/types/json_reader.hpp"

namespace {

template <class Read, class Write>
void round_trip(const nlohmann::json& v, Read read, Write write) {
  auto got = read(v);
  if (!got) {
    if (got.error().detail.empty()) std::abort();
    return;
  }
  auto again = read(write(*got));
  if (!again || !(*again == *got)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::session;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = cvn::parse_json(text, cvn::json_reader::default_max_depth, cvn::json_duplicates::keep_last);
  if (!v) return 0;
  round_trip(*v, read_session_offer, session_offer_value);
  round_trip(*v, read_session_accept, session_accept_value);
  round_trip(*v, read_session_reject, session_reject_value);
  round_trip(*v, read_session_lease, session_lease_value);
  round_trip(*v, read_pin_carrier, pin_carrier_value);
  round_trip(*v, read_prefix_commit, prefix_commit_value);
  round_trip(*v, read_rejection_frame, rejection_frame_value);
  round_trip(*v, read_cancel_round, cancel_round_value);
  (void)read_session_budget(*v);
  (void)read_engine_disclosure(*v);
  (void)match_pin_field(*v);
  (void)classify_offer_reply(*v);
  return 0;
}
