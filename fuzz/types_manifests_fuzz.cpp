// Model and cloud manifests from arbitrary JSON, as the catalog and the
// model library read them: the readers never crash, and a manifest they
// accept writes to canonical JSON that reads back as the same manifest, so
// its profile id is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cvn/types/cloud_manifest.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/model_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = cvn::parse_json(text);
  if (!value) return 0;

  if (auto m = cvn::read_model_manifest(*value)) {
    const auto written = cvn::manifest_identity_json(*m);
    auto reread = cvn::parse_json(written);
    if (!reread) std::abort();
    auto again = cvn::read_model_manifest(*reread);
    if (!again || !(*again == *m) || cvn::manifest_identity_json(*again) != written) std::abort();
    (void)cvn::model_profile_id(*m);
  }

  if (auto c = cvn::read_cloud_manifest(*value)) {
    (void)cvn::validate_cloud_manifest(*c);
    const auto written = cvn::cloud_manifest_json(*c);
    auto reread = cvn::parse_json(written);
    if (!reread) std::abort();
    auto again = cvn::read_cloud_manifest(*reread);
    if (!again || !(*again == *c)) std::abort();
    (void)cvn::cloud_profile_id(*c);
  }
  return 0;
}
