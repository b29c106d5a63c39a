#pragma once
// The model manifest: one servable build of a model (hub repository and
// revision, the SHA-256 of each file, the three GGUF identity hashes, the
// quantization, the engine build, the decoding ABI version and the
// speculative-decoding capabilities), and its profile id, the name of the
// model everywhere else: "cvn1:" and the lowercase hex SHA-256 of the
// manifest's canonical JSON. Two holders of the same manifest always derive
// the same id.
//
// The checked types (model_manifest, artifact_hash, quantization,
// runtime_pin) can only be made by the checks below, so one in memory always
// satisfies its rules. All functions are pure; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/enumerations.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn {

inline constexpr std::uint16_t manifest_schema_version = 2;
inline constexpr std::string_view manifest_runtime_name = "llama.cpp";

// ---- Errors ----------------------------------------------------------------

// A malformed identifier inside a manifest.
enum class identifier_errc {
  hf_revision = 1,  // not 40 lowercase hex digits
  sha256,           // not 64 lowercase hex digits
};

enum class manifest_errc {
  schema_version = 1,           // number: the version received
  invalid_hf_repo,              // value: the repository
  invalid_artifact_path,        // value: the path
  empty_artifact_hashes,
  invalid_quantization_method,  // value: the method
  quantization_bits,            // number: the bits received
  runtime_name,                 // value: the name
  empty_runtime_version,
  decoding_abi_version,         // number: the version received
  invalid_digest,               // identifier: sha256, value: the digest
  invalid_hf_revision,          // identifier: hf_revision, value: the revision
};

// Why a manifest was refused. Values travel as fields; display_text makes the
// text, quoting values so that blanks and control characters show.
struct manifest_error {
  manifest_errc code{};
  std::string value;
  std::uint32_t number = 0;
  identifier_errc identifier = identifier_errc::sha256;

  friend bool operator==(const manifest_error&, const manifest_error&) = default;
};

// E.g. "schema_version must be 2, got 3" or
// "invalid digest: invalid SHA-256: \"ABC\"".
std::string display_text(const manifest_error& e);

// Reading a manifest fails either in the JSON mapping (a missing, unknown or
// mistyped member) or in a check of the values.
using manifest_read_error = std::variant<json_error, manifest_error>;
std::string display_text(const manifest_read_error& e);

// ---- Checked parts -----------------------------------------------------------

struct raw_artifact_hash {
  std::string path;
  std::string sha256;
};

// One file of the model: its path in the repository (1 or more of A-Z a-z
// 0-9 - . / _) and its SHA-256 (64 lowercase hex digits). The path is not
// checked for "..", a leading "/" or the number of files: turning a manifest
// into a local file is check_artifact_rules' job.
class artifact_hash {
 public:
  const std::string& path() const noexcept { return path_; }
  const std::string& sha256() const noexcept { return sha256_; }
  friend bool operator==(const artifact_hash&, const artifact_hash&) = default;

 private:
  friend result<artifact_hash, manifest_error> parse_artifact_hash(raw_artifact_hash raw);
  artifact_hash() = default;
  std::string path_;
  std::string sha256_;
};

// Checks the digest, then the path.
result<artifact_hash, manifest_error> parse_artifact_hash(raw_artifact_hash raw);

struct raw_quantization {
  std::string method;
  std::uint8_t bits = 0;
};

// The quantization: method (1 or more of A-Z a-z 0-9 _) and bit width 1..8.
class quantization {
 public:
  const std::string& method() const noexcept { return method_; }
  std::uint8_t bits() const noexcept { return bits_; }
  friend bool operator==(const quantization&, const quantization&) = default;

 private:
  friend result<quantization, manifest_error> parse_quantization(raw_quantization raw);
  quantization() = default;
  std::string method_;
  std::uint8_t bits_ = 0;
};

result<quantization, manifest_error> parse_quantization(raw_quantization raw);

struct raw_runtime {
  std::string name;
  std::string version;
  std::string build_hash;
};

// The engine build that serves the model: name "llama.cpp", a non-empty
// version and the build's 64-hex-digit hash.
class runtime_pin {
 public:
  const std::string& name() const noexcept { return name_; }
  const std::string& version() const noexcept { return version_; }
  const std::string& build_hash() const noexcept { return build_hash_; }
  friend bool operator==(const runtime_pin&, const runtime_pin&) = default;

 private:
  friend result<runtime_pin, manifest_error> parse_runtime_pin(raw_runtime raw);
  runtime_pin() = default;
  std::string name_;
  std::string version_;
  std::string build_hash_;
};

// Checks the build hash, then the name, then the version.
result<runtime_pin, manifest_error> parse_runtime_pin(raw_runtime raw);

// ---- The manifest ------------------------------------------------------------

// The manifest as it arrives: the eleven members in declaration order, the
// order of the array form and of missing-member texts.
struct raw_manifest {
  std::uint16_t schema_version = 0;
  std::string hf_repo;
  std::string hf_revision;
  std::vector<raw_artifact_hash> artifact_hashes;
  std::string tokenizer_hash;
  std::string chat_template_hash;
  std::string architecture_hash;
  raw_quantization quantization;
  raw_runtime runtime;
  std::uint16_t decoding_abi_version = 0;
  std::vector<speculative_capability> speculative_capabilities;
};

// A checked manifest: schema version 2, a valid repository and revision, at
// least one artifact (order as published, no de-duplication), three 64-digit
// identity hashes, decoding ABI version >= 1, capabilities in the published
// order with duplicates kept. Owns its texts; copied by value.
class model_manifest {
 public:
  std::uint16_t schema_version() const noexcept { return schema_version_; }
  const std::string& hf_repo() const noexcept { return hf_repo_; }
  const std::string& hf_revision() const noexcept { return hf_revision_; }
  const std::vector<artifact_hash>& artifact_hashes() const noexcept { return artifact_hashes_; }
  const std::string& tokenizer_hash() const noexcept { return tokenizer_hash_; }
  const std::string& chat_template_hash() const noexcept { return chat_template_hash_; }
  const std::string& architecture_hash() const noexcept { return architecture_hash_; }
  const cvn::quantization& quantization() const noexcept { return quantization_; }
  const runtime_pin& runtime() const noexcept { return runtime_; }
  std::uint16_t decoding_abi_version() const noexcept { return decoding_abi_version_; }
  const std::vector<speculative_capability>& speculative_capabilities() const noexcept {
    return speculative_capabilities_;
  }
  friend bool operator==(const model_manifest&, const model_manifest&) = default;

 private:
  friend result<model_manifest, manifest_error> model_manifest_from_raw(raw_manifest raw);
  model_manifest(cvn::quantization q, runtime_pin rt)
      : quantization_(std::move(q)), runtime_(std::move(rt)) {}

  std::uint16_t schema_version_ = 0;
  std::string hf_repo_;
  std::string hf_revision_;
  std::vector<artifact_hash> artifact_hashes_;
  std::string tokenizer_hash_;
  std::string chat_template_hash_;
  std::string architecture_hash_;
  cvn::quantization quantization_;
  runtime_pin runtime_;
  std::uint16_t decoding_abi_version_ = 0;
  std::vector<speculative_capability> speculative_capabilities_;
};

// The top-level checks, in this order, first failure only: schema version,
// revision, tokenizer/chat-template/architecture hashes, repository,
// non-empty artifacts, decoding ABI version; then the nested records with
// parse_artifact_hash (in list order), parse_quantization and
// parse_runtime_pin. read_model_manifest checks the nested records while it
// reads, so for a manifest read from JSON they are already known good here.
result<model_manifest, manifest_error> model_manifest_from_raw(raw_manifest raw);

// Reads a manifest from a parsed JSON value: an object with exactly the
// eleven members (an unknown one refused at once, the first absent one in
// declaration order refused) or an array of the eleven values in declaration
// order. Nested records are checked as they are read, so a bad artifact path
// is reported before a bad schema version. Then model_manifest_from_raw.
result<model_manifest, manifest_read_error> read_model_manifest(const nlohmann::json& value);

// owner "/" name, both non-empty, every byte A-Z a-z 0-9 - . _ (so exactly
// one "/"); no length limit.
bool check_hf_repo(std::string_view repo) noexcept;

// A non-empty label whose first character is 0-9 or a-z and whose others are
// a-z, 0-9, "-" (and "_" when allowed). Any non-ASCII character fails.
bool is_lower_label(std::string_view text, bool allow_underscore) noexcept;

// ---- Profile id --------------------------------------------------------------

// "cvn1:" followed by 64 lowercase hex digits (69 characters): the name of a
// model or cloud model everywhere. Nothing in it tells the two apart.
class profile_id {
 public:
  static constexpr std::string_view prefix = "cvn1:";
  static constexpr std::size_t length = 69;

  // The id if `text` has the form above.
  static std::optional<profile_id> parse(std::string_view text);
  // The id of a SHA-256 digest given as 64 lowercase hex digits.
  static profile_id from_sha256_hex(std::string_view hex);

  const std::string& text() const noexcept { return text_; }
  friend auto operator<=>(const profile_id&, const profile_id&) = default;

 private:
  explicit profile_id(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The canonical JSON of all eleven members, lists in the order held: the
// bytes the profile id hashes.
std::string manifest_identity_json(const model_manifest& m);

profile_id model_profile_id(const model_manifest& m);

}  // namespace cvn
