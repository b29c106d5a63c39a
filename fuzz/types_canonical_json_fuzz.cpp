// Reads arbitrary text with the strict reader and renders what it accepts as
// canonical JSON. The canonical bytes must read back as the same value and
// render to the same bytes; a refusal must be the float refusal and happen
// only for values that hold a double.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cvn/types/canonical_json.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/json_writer.hpp"

namespace {

bool holds_float(const nlohmann::json& v) {
  if (v.is_number_float()) return true;
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (holds_float(e)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = cvn::parse_json(text);
  if (!v) return 0;
  auto c = cvn::canonical_json(*v);
  if (!c) {
    if (c.error().code != cvn::canonical_json_errc::float_rejected || !holds_float(*v)) std::abort();
    return 0;
  }
  auto back = cvn::parse_json(*c);
  if (!back || *back != *v) std::abort();
  auto again = cvn::canonical_json(*back);
  if (!again || *again != *c) std::abort();
  if (cvn::compact_json(*v) != *c) std::abort();
  return 0;
}
