// The setup assistant's settings file advisory.json as the user may have
// edited it: read as JSON, then its keys checked. No crash, and a refusal
// always has a text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cvn/desktop/assistant/assistant_config.hpp"
#include "cvn/types/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::desktop::assistant;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = cvn::parse_json(text);
  if (!doc) return 0;
  auto config = parse_assistant_config(*doc);
  if (!config && display_text(config.error()).empty()) __builtin_trap();
  return 0;
}
