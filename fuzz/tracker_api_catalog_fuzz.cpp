// The signed catalog from arbitrary JSON. The envelope check runs on the
// whole answer (a random one never carries a good signature, so this covers
// its reading and refusal); the entries are read as if the envelope had
// verified, since that is where a hub's answer is read most deeply. Rows
// that come out have the profile id derived from their manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <variant>

#include "cvn/tracker_api/catalog.hpp"

namespace {

// A well-formed key that signed nothing here.
constexpr std::string_view some_hub_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = cvn::parse_json(text);
  if (!value) return 0;
  (void)cvn::tracker_api::verify_catalog_envelope(*value, some_hub_key);
  if (!value->is_array()) return 0;
  cvn::tracker_api::catalog_envelope envelope{1, "2026-01-01T00:00:00Z", *value};
  auto rows = cvn::tracker_api::catalog_rows(envelope);
  if (!rows) return 0;
  for (const auto& row : *rows) {
    const auto derived = std::visit(
        [](const auto& m) {
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, cvn::model_manifest>)
            return cvn::model_profile_id(m).text();
          else
            return cvn::cloud_profile_id(m).text();
        },
        row.manifest);
    if (derived != row.profile_id) std::abort();
  }
  return 0;
}
