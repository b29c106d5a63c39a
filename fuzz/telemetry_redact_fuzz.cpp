// Feeds arbitrary bytes to the redactor and the line writer: neither may
// crash, and every line must stay one valid line (no raw line break).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cvn/telemetry/redactor.hpp"
#include "cvn/telemetry/telemetry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto split = in.find('\0');
  const auto key = split == std::string_view::npos ? std::string_view("value") : in.substr(0, split);
  const auto value = split == std::string_view::npos ? in : in.substr(split + 1);

  (void)cvn::telemetry::redact_text(value);
  static const cvn::telemetry::redactor r;
  (void)r.redact_field(key, value);

  static auto [t, log] = cvn::telemetry::new_memory_telemetry();
  t->record_event(cvn::telemetry::telemetry_level::info, key, {{key, value}});
  const auto lines = log->lines();
  if (lines.back().find('\n') != std::string::npos) std::abort();
  return 0;
}
