// Feeds arbitrary bytes to the redactor and the line writer: neither may
// crash, and every line must stay one valid line (no raw line break).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cvn/telemetry/event_sink.hpp"
#include "cvn/telemetry/redactor.hpp"
#include "cvn/telemetry/telemetry.hpp"

namespace {

struct last_line final : cvn::telemetry::event_sink {
  std::string line;
  void write_line(std::string_view l) noexcept override { line.assign(l); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto split = in.find('\0');
  const auto key = split == std::string_view::npos ? std::string_view("value") : in.substr(0, split);
  const auto value = split == std::string_view::npos ? in : in.substr(split + 1);

  (void)cvn::telemetry::redact_text(value);
  static const cvn::telemetry::redactor r;
  (void)r.redact_field(key, value);

  // A fresh recorder per input whose sink keeps only the one line: a shared
  // memory log would copy all of its lines on every input.
  auto sink = std::make_unique<last_line>();
  auto* kept = sink.get();
  auto t = cvn::telemetry::new_telemetry(std::move(sink));
  t->record_event(cvn::telemetry::telemetry_level::info, key, {{key, value}});
  if (kept->line.find('\n') != std::string::npos) std::abort();
  return 0;
}
