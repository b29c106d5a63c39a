// The hub client's reading of one exchange: the first two bytes are the HTTP
// status, the rest the body. The envelope reader turns it into the answer or
// a hub error; an answer then goes to the heartbeat, lease, session token and
// registration readers as the membership loop reads them. No crash, a success
// status never comes back as an HTTP refusal, an error's text is never empty,
// and a token or lease id read is the answer's own string member.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cvn/tracker_api/hub_records.hpp"
#include "cvn/tracker_api/tracker_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::tracker_api;
  if (size < 2) return 0;
  cvn::dns::http_response res;
  res.status = 100 + (data[0] << 8 | data[1]) % 500;
  res.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  res.headers = {{"Content-Type", "application/json"}};
  auto answer = decode_hub_response(res, "/api/v1/nodes/heartbeat");
  if (!answer) {
    if (display_text(answer.error()).empty()) __builtin_trap();
    if (res.status >= 200 && res.status < 300 && answer.error().kind == tracker_errc::http) __builtin_trap();
    return 0;
  }
  if (auto beat = read_heartbeat_answer(*answer)) {
    if (beat->lease_expires_at.empty() && !answer->contains("leaseExpiresAt")) __builtin_trap();
  }
  (void)read_lease_issued(*answer);
  const auto same_member = [&](const char* name, const std::optional<std::string>& got) {
    if (!got) return;
    const auto it = answer->find(name);
    if (!answer->is_object() || it == answer->end() || !it->is_string() || *it != *got) __builtin_trap();
  };
  same_member("token", read_session_token(*answer));
  same_member("leaseId", read_registered_lease_id(*answer));
  return 0;
}
