// The gateway's Host and Origin checks from arbitrary header values: they
// never crash, and whatever they let in names a loopback host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cvn/gateway/request_origin.hpp"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool names_loopback(std::string_view value) {
  const auto v = lower(value);
  return v.find("127.0.0.1") != std::string::npos || v.find("localhost") != std::string::npos ||
         v.find("[::1]") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 11435;
  if (cvn::gateway::host_allowed(value, port) && !names_loopback(value)) std::abort();
  if (cvn::gateway::origin_allowed(value) && !names_loopback(value)) std::abort();
  return 0;
}
