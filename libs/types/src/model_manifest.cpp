/*
 * Reads, validates and identifies model manifests. read_model_manifest walks the JSON with
 * read_parsed_record into raw_* structs, checks each nested record as soon as it is read, and then
 * hands the raw manifest to model_manifest_from_raw. That function applies the top-level rules in
 * a fixed order and builds the checked types. display_text renders each error code.
 * manifest_identity_json and model_profile_id turn a checked manifest into canonical text and a
 * profile id derived from its SHA-256, and the remaining functions check repository names and
 * labels.
 */
#include "cvn/types/model_manifest.hpp"

#include <array>

#include "cvn/types/canonical_json.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/parsed_record.hpp"
#include "cvn/types/text.hpp"

namespace cvn {
namespace {

using json = nlohmann::json;

// Requires an exact length and only 0-9 or a-f, so an uppercase digest of the right length is
// rejected.
bool is_lower_hex(std::string_view s, std::size_t len) noexcept {
  if (s.size() != len) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ASCII ranges only; no locale is consulted, so other bytes are never alphanumeric.
bool is_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Non-empty, every byte alphanumeric or one of `extra`.
bool is_word(std::string_view s, std::string_view extra) noexcept {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The identifier field defaults to sha256; only the hf_revision check in model_manifest_from_raw
// sets it otherwise.
manifest_error with_value(manifest_errc code, std::string value) {
  return {code, std::move(value), 0, identifier_errc::sha256};
}
manifest_error with_number(manifest_errc code, std::uint32_t n) {
  return {code, {}, n, identifier_errc::sha256};
}
manifest_error bad_digest(std::string value) {
  return {manifest_errc::invalid_digest, std::move(value), 0, identifier_errc::sha256};
}

// Member names in declaration order: the order of the array form and of the
// missing-member and unknown-member texts.
constexpr std::array<std::string_view, 11> manifest_fields = {
    "schema_version",    "hf_repo",          "hf_revision",          "artifact_hashes",
    "tokenizer_hash",    "chat_template_hash", "architecture_hash",  "quantization",
    "runtime",           "decoding_abi_version", "speculative_capabilities"};
// The index of each name is the i that the reader lambdas below switch on; for example, index 0
// here is written to path.
constexpr std::array<std::string_view, 2> artifact_fields = {"path", "sha256"};
constexpr std::array<std::string_view, 2> quantization_fields = {"method", "bits"};
constexpr std::array<std::string_view, 3> runtime_fields = {"name", "version", "build_hash"};

using read_result = result<void, manifest_read_error>;

// A value that value_string rejects is passed up unchanged, and out is left as it was.
read_result put_string(const json& v, std::string& out) {
  auto s = value_string(v);
  if (!s) return unexpected(std::move(s).error());
  out = std::move(*s);
  return {};
}

// A nested record is checked as soon as it is read, so its refusal comes
// before anything read after it.
template <class Checked>
read_result check_now(const Checked& checked) {
  if (!checked) return unexpected(checked.error());
  return {};
}

read_result read_artifact(const json& v, raw_artifact_hash& out) {
  auto r = read_parsed_record(v, "RawArtifactHash", artifact_fields, true,
                              [&](std::size_t i, const json& m) -> read_result {
                                return put_string(m, i == 0 ? out.path : out.sha256);
                              });
  if (!r) return r;
  // parse_artifact_hash receives a copy and its checked value is discarded; out keeps the raw
  // strings, which model_manifest_from_raw checks again.
  return check_now(parse_artifact_hash(out));
}

read_result read_quantization(const json& v, raw_quantization& out) {
  auto r = read_parsed_record(v, "RawQuantization", quantization_fields, true,
                              [&](std::size_t i, const json& m) -> read_result {
                                if (i == 0) return put_string(m, out.method);
                                return put_unsigned<read_result>(m, 8, out.bits);
                              });
  if (!r) return r;
  return check_now(parse_quantization(out));
}

read_result read_runtime(const json& v, raw_runtime& out) {
  auto r = read_parsed_record(v, "RawRuntime", runtime_fields, true,
                              [&](std::size_t i, const json& m) -> read_result {
                                switch (i) {
                                  case 0: return put_string(m, out.name);
                                  case 1: return put_string(m, out.version);
                                  default: return put_string(m, out.build_hash);
                                }
                              });
  if (!r) return r;
  return check_now(parse_runtime_pin(out));
}

// i is the position in manifest_fields, so cases 0 through 10 must follow that array's order.
read_result read_manifest_field(std::size_t i, const json& v, raw_manifest& m) {
  switch (i) {
    case 0: return put_unsigned<read_result>(v, 16, m.schema_version);
    case 1: return put_string(v, m.hf_repo);
    case 2: return put_string(v, m.hf_revision);
    case 3:
      // The vector is cleared first, and each element is appended before it is read, so a failing
      // element leaves a partly filled entry at the back while the error propagates.
      m.artifact_hashes.clear();
      return read_parsed_sequence(v, [&](const json& e) -> read_result {
        m.artifact_hashes.emplace_back();
        return read_artifact(e, m.artifact_hashes.back());
      });
    case 4: return put_string(v, m.tokenizer_hash);
    case 5: return put_string(v, m.chat_template_hash);
    case 6: return put_string(v, m.architecture_hash);
    case 7: return read_quantization(v, m.quantization);
    case 8: return read_runtime(v, m.runtime);
    case 9: return put_unsigned<read_result>(v, 16, m.decoding_abi_version);
    default:
      // Each element must be a valid speculative capability; the first invalid one ends the read
      // with its error.
      m.speculative_capabilities.clear();
      return read_parsed_sequence(v, [&](const json& e) -> read_result {
        auto c = visit_speculative_capability(e);
        if (!c) return unexpected(std::move(c).error());
        m.speculative_capabilities.push_back(*c);
        return {};
      });
  }
}

}  // namespace

// n is built for every code, but only the numeric messages use it.
std::string display_text(const manifest_error& e) {
  const std::string n = std::to_string(e.number);
  switch (e.code) {
    case manifest_errc::schema_version: return "schema_version must be 2, got " + n;
    case manifest_errc::invalid_hf_repo: return "invalid hf_repo: " + debug_quote(e.value);
    case manifest_errc::invalid_artifact_path: return "invalid artifact path: " + debug_quote(e.value);
    case manifest_errc::empty_artifact_hashes: return "artifact_hashes must not be empty";
    case manifest_errc::invalid_quantization_method:
      return "invalid quantization method: " + debug_quote(e.value);
    case manifest_errc::quantization_bits: return "quantization bits must be 1..=8, got " + n;
    case manifest_errc::runtime_name:
      return "runtime.name must be \"llama.cpp\", got " + debug_quote(e.value);
    case manifest_errc::empty_runtime_version: return "runtime.version must not be empty";
    case manifest_errc::decoding_abi_version: return "decoding_abi_version must be >= 1, got " + n;
    case manifest_errc::invalid_digest:
    // These two codes share a branch: the prefix comes from the code and the middle text from the
    // identifier kind, so invalid_hf_revision with hf_revision gives "invalid hf_revision: invalid
    // HF revision: " followed by the quoted value.
    case manifest_errc::invalid_hf_revision: {
      std::string s = e.code == manifest_errc::invalid_digest ? "invalid digest: " : "invalid hf_revision: ";
      switch (e.identifier) {
        case identifier_errc::hf_revision: s += "invalid HF revision: "; break;
        case identifier_errc::sha256: s += "invalid SHA-256: "; break;
      }
      return s + debug_quote(e.value);
    }
  }
  // Reached only for a code value outside the enumerators.
  return "unknown error";
}

std::string display_text(const manifest_read_error& e) {
  // manifest_read_error holds either a JSON read error or a manifest rule error, and each is
  // rendered by its own text.
  if (const auto* j = std::get_if<json_error>(&e)) return j->text();
  return display_text(std::get<manifest_error>(e));
}

// The digest is checked before the path, so a record in which both are bad reports the digest.
result<artifact_hash, manifest_error> parse_artifact_hash(raw_artifact_hash raw) {
  if (!is_lower_hex(raw.sha256, 64)) return unexpected(bad_digest(std::move(raw.sha256)));
  // A path must be non-empty and use only letters, digits and "-./_"; "models/q4_0.gguf" passes,
  // while "a b" fails on the space.
  if (!is_word(raw.path, "-./_")) {
    return unexpected(with_value(manifest_errc::invalid_artifact_path, std::move(raw.path)));
  }
  artifact_hash out;
  out.path_ = std::move(raw.path);
  out.sha256_ = std::move(raw.sha256);
  return out;
}

result<quantization, manifest_error> parse_quantization(raw_quantization raw) {
  if (!is_word(raw.method, "_")) {
    return unexpected(with_value(manifest_errc::invalid_quantization_method, std::move(raw.method)));
  }
  // Only 1 through 8 are allowed; 0 and 9 are both rejected, and the error carries the number.
  if (raw.bits < 1 || raw.bits > 8) return unexpected(with_number(manifest_errc::quantization_bits, raw.bits));
  quantization out;
  out.method_ = std::move(raw.method);
  out.bits_ = raw.bits;
  return out;
}

result<runtime_pin, manifest_error> parse_runtime_pin(raw_runtime raw) {
  // The checks run as build hash, then name, then version, and the first failure is the one
  // reported.
  if (!is_lower_hex(raw.build_hash, 64)) return unexpected(bad_digest(std::move(raw.build_hash)));
  if (raw.name != manifest_runtime_name) {
    return unexpected(with_value(manifest_errc::runtime_name, std::move(raw.name)));
  }
  // The error carries 0 only to fill the number field, which this code's text does not show.
  if (raw.version.empty()) return unexpected(with_number(manifest_errc::empty_runtime_version, 0));
  runtime_pin out;
  out.name_ = std::move(raw.name);
  out.version_ = std::move(raw.version);
  out.build_hash_ = std::move(raw.build_hash);
  return out;
}

// The checks run in this order: schema version, 40-hex revision, the three 64-hex hashes, repo,
// non-empty artifacts, ABI version at least 1, then each artifact, the quantization and the
// runtime. The first failure is returned.
result<model_manifest, manifest_error> model_manifest_from_raw(raw_manifest raw) {
  if (raw.schema_version != manifest_schema_version) {
    return unexpected(with_number(manifest_errc::schema_version, raw.schema_version));
  }
  if (!is_lower_hex(raw.hf_revision, 40)) {
    return unexpected(manifest_error{manifest_errc::invalid_hf_revision, std::move(raw.hf_revision), 0,
                                     identifier_errc::hf_revision});
  }
  // Pointers let the failing string be moved into the error without a copy.
  for (std::string* h : {&raw.tokenizer_hash, &raw.chat_template_hash, &raw.architecture_hash}) {
    if (!is_lower_hex(*h, 64)) return unexpected(bad_digest(std::move(*h)));
  }
  if (!check_hf_repo(raw.hf_repo)) {
    return unexpected(with_value(manifest_errc::invalid_hf_repo, std::move(raw.hf_repo)));
  }
  if (raw.artifact_hashes.empty()) return unexpected(with_number(manifest_errc::empty_artifact_hashes, 0));
  if (raw.decoding_abi_version < 1) {
    return unexpected(with_number(manifest_errc::decoding_abi_version, raw.decoding_abi_version));
  }

  std::vector<artifact_hash> artifacts;
  artifacts.reserve(raw.artifact_hashes.size());
  for (auto& a : raw.artifact_hashes) {
    auto checked = parse_artifact_hash(std::move(a));
    if (!checked) return unexpected(std::move(checked).error());
    artifacts.push_back(std::move(*checked));
  }
  auto q = parse_quantization(std::move(raw.quantization));
  if (!q) return unexpected(std::move(q).error());
  auto rt = parse_runtime_pin(std::move(raw.runtime));
  if (!rt) return unexpected(std::move(rt).error());

  // Quantization and runtime are passed to the constructor; every other member is filled directly
  // afterward.
  model_manifest m(std::move(*q), std::move(*rt));
  m.schema_version_ = raw.schema_version;
  m.hf_repo_ = std::move(raw.hf_repo);
  m.hf_revision_ = std::move(raw.hf_revision);
  m.artifact_hashes_ = std::move(artifacts);
  m.tokenizer_hash_ = std::move(raw.tokenizer_hash);
  m.chat_template_hash_ = std::move(raw.chat_template_hash);
  m.architecture_hash_ = std::move(raw.architecture_hash);
  m.decoding_abi_version_ = raw.decoding_abi_version;
  m.speculative_capabilities_ = std::move(raw.speculative_capabilities);
  return m;
}

// JSON shape errors come from the reading pass, and rule errors come from model_manifest_from_raw;
// both are returned as manifest_read_error.
result<model_manifest, manifest_read_error> read_model_manifest(const nlohmann::json& value) {
  raw_manifest raw;
  auto r = read_parsed_record(value, "RawManifest", manifest_fields, true,
                              [&](std::size_t i, const json& v) -> read_result {
                                return read_manifest_field(i, v, raw);
                              });
  if (!r) return unexpected(std::move(r).error());
  auto m = model_manifest_from_raw(std::move(raw));
  if (!m) return unexpected(manifest_read_error(std::move(m).error()));
  return std::move(*m);
}

// Splits at the first slash; "org/name" passes, "org/a/b" fails because "/" is not allowed in the
// second part, and "/x" fails because the owner part is empty.
bool check_hf_repo(std::string_view repo) noexcept {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return is_word(repo.substr(0, slash), "-._") && is_word(repo.substr(slash + 1), "-._");
}

// The first character must be a-z or 0-9, and later characters may also be "-" (and "_" when
// allowed); "a-b" passes, while "-a" and "A" fail.
bool is_lower_label(std::string_view text, bool allow_underscore) noexcept {
  if (text.empty()) return false;
  const char first = text[0];
  if (!((first >= '0' && first <= '9') || (first >= 'a' && first <= 'z'))) return false;
  for (const char c : text.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    (allow_underscore && c == '_');
    if (!ok) return false;
  }
  return true;
}

std::optional<profile_id> profile_id::parse(std::string_view text) {
  // Valid text is the prefix followed by exactly 64 lowercase hex characters, with the total equal
  // to length.
  if (text.size() != length || !text.starts_with(prefix)) return std::nullopt;
  if (!is_lower_hex(text.substr(prefix.size()), 64)) return std::nullopt;
  return profile_id(std::string(text));
}

// The hex is not checked here; callers pass a SHA-256 hex digest.
profile_id profile_id::from_sha256_hex(std::string_view hex) {
  return profile_id(std::string(prefix) + std::string(hex));
}

// The members mirror manifest_fields and are serialized with canonical_json_float_free, so equal
// manifests yield the same text regardless of insertion order.
std::string manifest_identity_json(const model_manifest& m) {
  json artifacts = json::array();
  for (const auto& a : m.artifact_hashes()) {
    artifacts.push_back(json{{"path", a.path()}, {"sha256", a.sha256()}});
  }
  json capabilities = json::array();
  for (const auto c : m.speculative_capabilities()) capabilities.push_back(std::string(wire_name(c)));

  json o = json::object();
  o["schema_version"] = m.schema_version();
  o["hf_repo"] = m.hf_repo();
  o["hf_revision"] = m.hf_revision();
  o["artifact_hashes"] = std::move(artifacts);
  o["tokenizer_hash"] = m.tokenizer_hash();
  o["chat_template_hash"] = m.chat_template_hash();
  o["architecture_hash"] = m.architecture_hash();
  o["quantization"] = json{{"method", m.quantization().method()}, {"bits", m.quantization().bits()}};
  o["runtime"] = json{{"name", m.runtime().name()},
                      {"version", m.runtime().version()},
                      {"build_hash", m.runtime().build_hash()}};
  o["decoding_abi_version"] = m.decoding_abi_version();
  o["speculative_capabilities"] = std::move(capabilities);
  return canonical_json_float_free(o);
}

// The same manifest always maps to the same profile id, and any change to an identity member
// changes it.
profile_id model_profile_id(const model_manifest& m) {
  return profile_id::from_sha256_hex(sha256_hex(std::string_view(manifest_identity_json(m))));
}

}  // namespace cvn
