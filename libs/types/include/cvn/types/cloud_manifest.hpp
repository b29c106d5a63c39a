#pragma once
// The cloud manifest: a model reached through an outside provider's
// OpenAI-style chat service instead of being hosted. Its profile id has the
// same form as a hosted model's ("cvn1:" and the SHA-256 of its canonical
// JSON). Reading fills the fields without range checks; only a manifest that
// passed validate_cloud_manifest is used further.
//
// Pure functions; any thread may call them.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/types/enumerations.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/model_manifest.hpp"
#include "cvn/types/result.hpp"

namespace cvn {

inline constexpr std::size_t cloud_model_id_max_bytes = 100;
inline constexpr std::uint32_t cloud_context_tokens_min = 1024;
inline constexpr std::uint32_t cloud_context_tokens_max = 2'000'000;
inline constexpr std::uint32_t cloud_max_output_tokens_min = 1;
inline constexpr std::uint32_t cloud_max_output_tokens_max = 1'000'000;

// Seven members in declaration order. `family` and `wire` have one possible
// value each and are written as "cloud" and "openai-chat-v1".
struct cloud_manifest {
  std::uint16_t schema_version = 0;
  engine_kind family = engine_kind::cloud;
  cloud_provider provider = cloud_provider::deepseek;
  std::string model;  // the provider's model id
  std::uint32_t context_tokens = 0;
  std::uint32_t max_output_tokens = 0;
  cloud_wire wire = cloud_wire::openai_chat_v1;

  friend bool operator==(const cloud_manifest&, const cloud_manifest&) = default;
};

enum class cloud_manifest_error {
  schema_version = 1,
  model_id,
  context_tokens,
  max_output_tokens,
};

// The texts name no value.
constexpr std::string_view display_text(cloud_manifest_error e) noexcept {
  switch (e) {
    case cloud_manifest_error::schema_version: return "schema_version must be 2";
    case cloud_manifest_error::model_id:
      return "model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum";
    case cloud_manifest_error::context_tokens:
      return "context_tokens out of range (1024..=2_000_000)";
    case cloud_manifest_error::max_output_tokens:
      return "max_output_tokens out of range (1..=1_000_000)";
  }
  return "unknown error";
}

// Reads the seven members from a parsed JSON object (no array form): an
// unknown member refused at once, the first absent one in declaration order
// refused, values by the integer and enumeration readers.
result<cloud_manifest, json_error> read_cloud_manifest(const nlohmann::json& value);

// Schema version 2, then the model id (1..100 bytes of A-Z a-z 0-9 . _ / -,
// the first alphanumeric), then context tokens 1024..2,000,000, then maximum
// output tokens 1..1,000,000; first failure only. Returns `m` unchanged.
result<cloud_manifest, cloud_manifest_error> validate_cloud_manifest(cloud_manifest m);

// The canonical JSON of all seven members: the bytes the profile id hashes.
std::string cloud_manifest_json(const cloud_manifest& m);

profile_id cloud_profile_id(const cloud_manifest& m);

}  // namespace cvn
