#include "cvn/tracker_api/catalog.hpp"

#include "cvn/identity/ed25519.hpp"
#include "cvn/types/text.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/canonical_json.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::tracker_api {
namespace {

using nlohmann::json;

constexpr std::string_view missing_id = "<missing-id>";

tracker_error invalid(std::string text) { return tracker_error::invalid_response(std::move(text)); }

catalog_error entry_error(std::string id, std::string message) {
  catalog_error e;
  e.which = catalog_error::kind::entry;
  e.id = std::move(id);
  e.message = std::move(message);
  return e;
}

}  // namespace

std::string display_text(const catalog_error& e) {
  if (e.which == catalog_error::kind::tracker) return "tracker: " + display_text(e.tracker);
  return "catalog entry " + e.id + ": " + e.message;
}

result<catalog_envelope, tracker_error> verify_catalog_envelope(const json& answer,
                                                                std::string_view hub_key_hex) {
  if (!answer.is_object() || !answer.contains("signature") || !answer["signature"].is_string()) {
    return unexpected(invalid("catalog envelope missing signature"));
  }
  json signed_object = json::object();
  for (const char* member : {"catalogVersion", "generatedAt", "profiles"}) {
    if (!answer.contains(member)) return unexpected(invalid(std::string("missing ") + member));
    signed_object[member] = answer[member];
  }
  auto message = canonical_json(signed_object);
  if (!message) return unexpected(invalid("canonical serialization rejected a value"));

  std::size_t at = 0;
  auto key_bytes = from_hex(cvn::trim_ascii_space(hub_key_hex), &at);
  if (!key_bytes) {
    return unexpected(invalid("hub pubkey hex: " + std::string(display_text(key_bytes.error())) +
                              " at offset " + std::to_string(at)));
  }
  if (key_bytes->size() != identity::ed25519_public_key_size) {
    return unexpected(invalid("hub pubkey must be 32 bytes"));
  }
  auto key = identity::verifying_key::from_bytes(
      std::span<const std::uint8_t, identity::ed25519_public_key_size>(key_bytes->data(), 32));
  if (!key) return unexpected(invalid("hub pubkey: " + std::string(identity::display_text(key.error()))));

  auto signature = base64_decode(answer["signature"].get<std::string>(), base64_alphabet::standard,
                                 base64_padding::required);
  if (!signature) return unexpected(invalid("signature base64: " + describe(signature.error())));
  if (signature->size() != identity::ed25519_signature_size) {
    return unexpected(invalid("signature must be 64 bytes"));
  }
  if (!key->verify(*message, *signature)) return unexpected(invalid("catalog signature verification FAILED"));

  const json& version = answer["catalogVersion"];
  const bool non_negative_integer =
      version.is_number_unsigned() || (version.is_number_integer() && version.get<std::int64_t>() >= 0);
  if (!non_negative_integer) return unexpected(invalid("catalogVersion not a number"));
  if (!answer["generatedAt"].is_string()) return unexpected(invalid("generatedAt not a string"));
  if (!answer["profiles"].is_array()) return unexpected(invalid("profiles not an array"));
  return catalog_envelope{version.get<std::uint64_t>(), answer["generatedAt"].get<std::string>(),
                          answer["profiles"]};
}

result<std::vector<catalog_profile>, catalog_error> catalog_rows(const catalog_envelope& envelope) {
  std::vector<catalog_profile> rows;
  for (const json& entry : envelope.profiles) {
    const bool is_object = entry.is_object();
    auto text_member = [&](const char* name) -> const json* {
      if (!is_object) return nullptr;
      auto it = entry.find(name);
      return it != entry.end() && it->is_string() ? &*it : nullptr;
    };
    // Inactive entries are signed but never read.
    if (const json* status = text_member("status"); status && status->get<std::string>() != "active") continue;
    const json* id_member = text_member("profile_id");
    std::string id = id_member ? id_member->get<std::string>() : std::string(missing_id);
    const json* name_member = text_member("display_name");
    std::string display_name = name_member ? name_member->get<std::string>() : id;
    if (!is_object || !entry.contains("manifest")) return unexpected(entry_error(id, "missing manifest"));
    const json& manifest = entry["manifest"];

    const bool cloud = manifest.is_object() && manifest.contains("family") && manifest["family"].is_string() &&
                       manifest["family"].get<std::string>() == "cloud";
    if (cloud) {
      auto m = read_cloud_manifest(manifest);
      if (!m) return unexpected(entry_error(id, m.error().text()));
      auto checked = validate_cloud_manifest(*m);
      if (!checked) return unexpected(entry_error(id, std::string(display_text(checked.error()))));
      if (cloud_profile_id(*checked).text() != id) {
        return unexpected(entry_error(id, "profile_id does not match the cloud manifest derivation"));
      }
      rows.push_back({std::move(*checked), std::move(id), std::move(display_name)});
    } else {
      auto m = read_model_manifest(manifest);
      if (!m) return unexpected(entry_error(id, display_text(m.error())));
      if (model_profile_id(*m).text() != id) {
        return unexpected(entry_error(id, "profile_id does not match the manifest derivation"));
      }
      rows.push_back({std::move(*m), std::move(id), std::move(display_name)});
    }
  }
  return rows;
}

result<std::vector<catalog_profile>, catalog_error> fetch_catalog(const tracker_client& client,
                                                                  std::string_view hub_key_hex) {
  auto answer = client.get_signed_json(std::string(api_prefix) + "/catalog", std::nullopt);
  if (!answer) return unexpected(catalog_error{catalog_error::kind::tracker, std::move(answer).error(), {}, {}});
  auto envelope = verify_catalog_envelope(*answer, hub_key_hex);
  if (!envelope) return unexpected(catalog_error{catalog_error::kind::tracker, std::move(envelope).error(), {}, {}});
  return catalog_rows(*envelope);
}

}  // namespace cvn::tracker_api
