#pragma once
// The hub's signed model catalog: fetched with one unsigned GET, trusted only
// once its Ed25519 signature verifies under the hub key, then read entry by
// entry into validated manifests whose profile ids are derived again. One
// bad active entry fails the whole catalog.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/cloud_manifest.hpp"
#include "cvn/types/model_manifest.hpp"

namespace cvn::tracker_api {

struct catalog_envelope {
  std::uint64_t catalog_version = 0;
  std::string generated_at;
  nlohmann::json profiles;  // an array
};

using catalog_manifest = std::variant<model_manifest, cloud_manifest>;

struct catalog_profile {
  catalog_manifest manifest;
  std::string profile_id;  // as the hub sent it; equal to the derived id
  std::string display_name;
};

struct catalog_error {
  enum class kind { tracker, entry } which = kind::tracker;
  tracker_error tracker;
  std::string id;       // entry: its profile id, or "<missing-id>"
  std::string message;  // entry
};

// "tracker: …" or "catalog entry {id}: {message}".
std::string display_text(const catalog_error& e);

// Checks the signature over the canonical JSON of catalogVersion,
// generatedAt and profiles (other members are neither signed nor read), then
// the members' types. `hub_key_hex`: the hub's Ed25519 key as 64 hex digits,
// white space around it allowed. Failures are invalid_response errors.
result<catalog_envelope, tracker_error> verify_catalog_envelope(const nlohmann::json& answer,
                                                                std::string_view hub_key_hex);

// The active entries of a verified envelope as rows, in the hub's order.
result<std::vector<catalog_profile>, catalog_error> catalog_rows(const catalog_envelope& envelope);

// GET /catalog (neither authorization nor session header), verify, rows.
result<std::vector<catalog_profile>, catalog_error> fetch_catalog(const tracker_client& client,
                                                                  std::string_view hub_key_hex);

}  // namespace cvn::tracker_api
