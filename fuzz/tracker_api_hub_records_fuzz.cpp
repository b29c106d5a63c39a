// The hub's records from arbitrary JSON, as the hub client reads its
// answers: the lease, a roster row, the standing and the notices. None of
// the readers may crash, whatever the value holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cvn/tracker_api/hub_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = cvn::parse_json(text);
  if (!value) return 0;
  (void)cvn::tracker_api::read_lease_issued(*value);
  (void)cvn::tracker_api::read_peer_entry(*value);
  (void)cvn::tracker_api::deserialize_standing(*value);
  (void)cvn::tracker_api::deserialize_notice(*value);
  return 0;
}
