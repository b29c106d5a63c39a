#pragma once
// The nested records that the cooperative session records and the status
// report share, with the texts of the session-record and generation-params
// errors. The outer records and the checks that raise these errors belong
// to their own areas.

#include <cstdint>
#include <string>
#include <string_view>

#include "cvn/types/canonical_json.hpp"
#include "cvn/types/enumerations.hpp"

namespace cvn {

// The limits a cooperative session runs under; every member is at least 1
// in a valid session.
struct session_budget {
  std::uint32_t max_endpoints = 0;
  std::uint64_t max_endpoint_seconds = 0;
  std::uint32_t max_output_tokens = 0;

  friend bool operator==(const session_budget&, const session_budget&) = default;
};

// What a verifier discloses of its engine. `batch_window_max` lies within
// 1..32 in a valid disclosure.
struct engine_disclosure {
  engine_backend backend = engine_backend::cpu;
  bool batch_verify = false;
  std::uint32_t batch_window_max = 0;

  friend bool operator==(const engine_disclosure&, const engine_disclosure&) = default;
};

// The pinned verification prompt of a model family.
struct pin_provenance {
  std::string provenance;
  std::string version;
  std::uint64_t token_count = 0;
  std::string pin_hash;

  friend bool operator==(const pin_provenance&, const pin_provenance&) = default;
};

// Whether content carriage is on, with the disclosure text shown for it.
struct carriage_disclosure {
  bool enabled = false;
  std::string disclosure;

  friend bool operator==(const carriage_disclosure&, const carriage_disclosure&) = default;
};

enum class session_record_errc {
  prefix_hash_not_hex = 1,    // the committed prefix hash is not 64 lowercase hex digits
  engine_disclosure_invalid,  // batch_window_max outside 1..32
  budget_zero,                // a member of the session budget is 0
};

struct session_record_error {
  session_record_errc code{};
  std::string hash;  // the hash as received, for prefix_hash_not_hex
};

std::string session_error_text(const session_record_error& e);

enum class generation_params_errc {
  not_integral = 1,  // temperature or top_p not finite, fractional or beyond i64
  canonical,         // canonical JSON refused the preimage
};

struct generation_params_error {
  generation_params_errc code{};
  canonical_json_error canonical{};  // for `canonical`
};

std::string params_error_text(const generation_params_error& e);

}  // namespace cvn
