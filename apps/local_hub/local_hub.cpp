/*
 * Turns GGUF files and two Ed25519 keys into the routes of a hub run on one machine.
 * describe_model reads a file's metadata, hashes the file, and builds and checks its manifest. The
 * resulting served_model feeds install_catalog_route, which signs one catalog at installation, and
 * hub_file, which tells the model hub what to serve. A caller gets the engine build from
 * pinned_engine_build first, since describe_model writes its tag and hash into every manifest. The
 * update route signs, on each request, a minisign signature file over an empty release naming the
 * asking version, in the form update_public_key_base64 publishes the key in.
 */
#include "local_hub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <span>
#include <stdexcept>

#include <openssl/evp.h>

#include "cvn/identity/timestamp.hpp"
#include "cvn/runtime/engine_pins.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/gguf_reader.hpp"
#include "cvn/types/model_identity.hpp"
#include "cvn/types/model_manifest.hpp"
#include "cvn/types/random.hpp"

namespace cvn::local_hub {
namespace {

using nlohmann::json;

// The manifest's file path characters; anything else in a name becomes "-".
std::string manifest_safe(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    out += ok ? c : '-';
  }
  // Only an empty input gives "model": every other character yields exactly one output character,
  // so "My Model (Q4)" becomes "My-Model--Q4-" at the same length.
  return out.empty() ? std::string("model") : out;
}

// A method name with the bit width written to the manifest's quantization.bits.
struct quant {
  std::string method;
  std::uint8_t bits;
};

// The quantization a file's metadata states (general.file_type, llama.cpp's
// file types), with the bit width of its quantized tensors. Unquantized
// weights (F32, F16, BF16) are wider than the manifest's bit field, which
// holds 1 to 8; they are listed at 8 and their method names their width.
std::optional<quant> file_type_quantization(std::uint32_t file_type) {
  // A code with no case here yields nothing, and quantization_of then falls back to the file name.
  switch (file_type) {
    case 0: return quant{"F32", 8};
    case 1: return quant{"F16", 8};
    case 2: return quant{"Q4_0", 4};
    case 3: return quant{"Q4_1", 4};
    case 7: return quant{"Q8_0", 8};
    case 8: return quant{"Q5_0", 5};
    case 9: return quant{"Q5_1", 5};
    case 10: return quant{"Q2_K", 2};
    case 11: return quant{"Q3_K_S", 3};
    case 12: return quant{"Q3_K_M", 3};
    case 13: return quant{"Q3_K_L", 3};
    case 14: return quant{"Q4_K_S", 4};
    case 15: return quant{"Q4_K_M", 4};
    case 16: return quant{"Q5_K_S", 5};
    case 17: return quant{"Q5_K_M", 5};
    case 18: return quant{"Q6_K", 6};
    case 19: return quant{"IQ2_XXS", 2};
    case 20: return quant{"IQ2_XS", 2};
    case 21: return quant{"Q2_K_S", 2};
    case 22: return quant{"IQ3_XS", 3};
    case 23: return quant{"IQ3_XXS", 3};
    case 24: return quant{"IQ1_S", 1};
    case 25: return quant{"IQ4_NL", 4};
    case 26: return quant{"IQ3_S", 3};
    case 27: return quant{"IQ3_M", 3};
    case 28: return quant{"IQ2_S", 2};
    case 29: return quant{"IQ2_M", 2};
    case 30: return quant{"IQ4_XS", 4};
    case 31: return quant{"IQ1_M", 1};
    case 32: return quant{"BF16", 8};
    case 36: return quant{"TQ1_0", 1};
    case 37: return quant{"TQ2_0", 2};
    default: return std::nullopt;
  }
}

// A label such as "Q4_K_M" or "IQ2_XS" in a file name: an optional "I", "Q",
// one digit 1 to 8, then "_" and letters or digits, in any case; it must not
// continue a word.
std::optional<quant> named_quantization(const std::string& name) {
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  // Each start position is tried in order and the first match wins; a start right after a letter
  // or digit is skipped, so a "q" inside a word is not read as a label.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0 && alnum(name[i - 1])) continue;
    std::size_t q = i;
    if (upper(name[q]) == 'I') ++q;
    // Checking q + 1 first keeps both reads in range, including when a trailing "I" moved q to the
    // end; nothing requires the "_", so a bare "Q8" followed by "." also matches with method "Q8".
    if (q + 1 >= name.size() || upper(name[q]) != 'Q' || name[q + 1] < '1' || name[q + 1] > '8') continue;
    // The label then runs over letters, digits and underscores and stops at "." or "-": in
    // "tiny-iq3_xs.gguf" the start is the "i", q points at the "q", the digit is 3, and end stops
    // at ".", giving "IQ3_XS" with 3 bits.
    std::size_t end = q + 2;
    while (end < name.size() && (alnum(name[end]) || name[end] == '_')) ++end;
    std::string method = name.substr(i, end - i);
    for (auto& c : method) c = upper(c);
    // bits comes from the single digit after Q, so it always lies in 1 to 8.
    return quant{method, static_cast<std::uint8_t>(name[q + 1] - '0')};
  }
  return std::nullopt;
}

// What the file holds, as its metadata states it; the file name's label
// only for a file that states no known type; F32 (what llama.cpp assumes)
// for one with neither.
quant quantization_of(const std::string& file_name, const gguf_metadata& md) {
  // Only a uint32 value is read as the type; a missing key, a value of another type, or an
  // unlisted code all fall through to the name.
  if (auto it = md.find("general.file_type"); it != md.end()) {
    if (auto* v = std::get_if<std::uint32_t>(&it->second)) {
      if (auto q = file_type_quantization(*v)) return *q;
    }
  }
  if (auto named = named_quantization(file_name)) return *named;
  return {"F32", 8};
}

result<std::string, std::string> sha256_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return unexpected("cannot read " + file.string());
  sha256_hasher h;
  std::array<char, 1 << 16> buf{};
  // The last read usually comes up short and sets failbit, which ends the loop, but gcount still
  // counts its bytes, so the tail is hashed; an empty file hashes as empty input.
  while (in) {
    in.read(buf.data(), buf.size());
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Only bad() marks a real read error, because reaching the end already sets failbit and eofbit.
  if (in.bad()) return unexpected("cannot read " + file.string());
  return to_hex(h.finish());
}

}  // namespace

result<engine_build, std::string> pinned_engine_build() {
  // With exceptions off, malformed text parses to a discarded value, which fails is_object and is
  // reported like missing keys; a tag or hash present but not a string still makes get throw.
  json pins = json::parse(runtime::builtin_runtime_pins(), nullptr, false);
  if (!pins.is_object() || !pins.contains("tag") || !pins.contains("canonical_build_hash")) {
    return unexpected(std::string("the built-in engine pins name no build"));
  }
  return engine_build{pins["tag"].get<std::string>(), pins["canonical_build_hash"].get<std::string>()};
}

result<served_model, std::string> describe_model(const fs::path& gguf, const engine_build& engine) {
  auto md = read_gguf_metadata(gguf);
  if (!md) return unexpected(gguf.string() + ": " + display_text(md.error()));
  auto ids = gguf_identity_hashes(*md);
  if (!ids) return unexpected(gguf.string() + ": " + display_text(ids.error()));
  // The whole file is hashed only after its metadata reads cleanly, so a file that is not GGUF
  // fails before the long read.
  auto digest = sha256_of_file(gguf);
  if (!digest) return unexpected(digest.error());

  served_model m;
  // The throwing overloads of fs::absolute and fs::file_size are used, so a file that disappears
  // after hashing surfaces as an exception rather than an error result.
  m.file = fs::absolute(gguf);
  m.bytes = fs::file_size(gguf);
  // The repo name uses the sanitized stem while display_name keeps the stem as written; since
  // hf_revision is cut from the digest, any change to the file's bytes gives it a new revision.
  const std::string stem = manifest_safe(gguf.stem().string());
  m.display_name = gguf.stem().string();
  m.hf_repo = "local/" + stem;
  m.hf_revision = digest->substr(0, 40);
  m.artifact_path = manifest_safe(gguf.filename().string());
  const quant q = quantization_of(gguf.filename().string(), *md);
  m.manifest = {{"schema_version", manifest_schema_version},
                {"hf_repo", m.hf_repo},
                {"hf_revision", m.hf_revision},
                {"artifact_hashes", json::array({{{"path", m.artifact_path}, {"sha256", *digest}}})},
                {"tokenizer_hash", ids->tokenizer_hash},
                {"chat_template_hash", ids->chat_template_hash},
                {"architecture_hash", ids->architecture_hash},
                {"quantization", {{"method", q.method}, {"bits", q.bits}}},
                {"runtime", {{"name", manifest_runtime_name}, {"version", engine.tag}, {"build_hash", engine.build_hash}}},
                {"decoding_abi_version", 1},
                {"speculative_capabilities", json::array()}};
  // The manifest is read back through read_model_manifest, so one it rejects fails here instead of
  // being published, and the profile id is taken from the parsed form.
  auto checked = read_model_manifest(m.manifest);
  if (!checked) return unexpected(gguf.string() + ": " + display_text(checked.error()));
  m.profile_id = model_profile_id(*checked).text();
  return m;
}

result<identity::key_pair, std::string> load_or_create_hub_key(const fs::path& file) {
  identity::ed25519_seed seed{};
  std::ifstream in(file, std::ios::binary);
  // An existing file must hold exactly the seed's 32 bytes; any other size is refused rather than
  // overwritten.
  if (in) {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != seed.size()) {
      return unexpected(file.string() + " has " + std::to_string(bytes.size()) + " bytes; expected exactly 32");
    }
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return identity::key_pair::from_seed(seed);
  }
  std::error_code ec;
  // A failure to create the directory is not reported here; the open below then fails and reports
  // it.
  fs::create_directories(file.parent_path(), ec);
  if (!fill_random(seed)) return unexpected(std::string("the system random source failed"));
  // Owner-only from the first byte; O_EXCL keeps a concurrent first run's
  // key rather than replacing it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another process created the file after the read attempt failed, so the function starts over
    // and loads that key.
    if (errno == EEXIST) return load_or_create_hub_key(file);
    return unexpected("cannot create " + file.string() + ": " + std::strerror(errno));
  }
  // The write must be complete and fsynced before the key is returned; on failure the file is
  // removed so that a later run does not find a short seed and refuse it.
  const bool written = ::write(fd, seed.data(), seed.size()) == static_cast<ssize_t>(seed.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(file.c_str());
    return unexpected("cannot write " + file.string());
  }
  return identity::key_pair::from_seed(seed);
}

// Every model is listed as active with its manifest; the catalog is signed once here, so
// generated_at is the installation time and each request gets the same captured document.
void install_catalog_route(testkit::fake_hub& hub, const std::vector<served_model>& models) {
  json profiles = json::array();
  for (const auto& m : models) {
    profiles.push_back(
        {{"profile_id", m.profile_id}, {"display_name", m.display_name}, {"status", "active"}, {"manifest", m.manifest}});
  }
  const std::string generated_at = identity::now_rfc3339();
  const json catalog = hub.signed_catalog(1, generated_at, profiles);
  hub.on("GET", "/api/v1/catalog",
         [catalog](const testkit::hub_request&) { return testkit::fake_hub::json_reply(200, catalog); });
}

testkit::model_hub_file hub_file(const served_model& m) {
  testkit::model_hub_file f;
  f.repo = m.hf_repo;
  f.revision = m.hf_revision;
  f.path = m.artifact_path;
  f.source = m.file;
  // The hash comes from the manifest's first artifact entry, which describe_model filled with the
  // file's digest, so the served file and the catalog agree.
  f.sha256 = m.manifest["artifact_hashes"][0]["sha256"].get<std::string>();
  return f;
}

namespace {

// Algorithm tags placed before the key id, as minisign reads them: "Ed" in a public key, "ED" in a
// signature over the file's BLAKE2b-512 digest.
constexpr std::string_view minisign_public_key_algorithm = "Ed";
constexpr std::string_view minisign_prehashed_algorithm = "ED";
// Upper bound on the length of a version the update route accepts.
constexpr std::size_t max_version_chars = 64;

std::string bytes_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string base64_of(std::string_view bytes) { return base64_encode(bytes, base64_alphabet::standard, true); }

std::string update_key_id(const identity::key_pair& key) {
  return bytes_text(std::span(sha256(std::span<const std::uint8_t>(key.public_key())).data(), 8));
}

std::string blake2b512_of(std::string_view bytes) {
  std::array<unsigned char, 64> out{};
  unsigned int len = 0;
  // EVP_Digest reports success with 1; a failure or a digest of any length but 64 throws.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != out.size()) {
    throw std::runtime_error("BLAKE2b-512 failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Turns a signing failure into an exception, like blake2b512_of, so that callers build text
// without checking results.
std::string sign_text(const identity::key_pair& key, std::string_view message) {
  auto sig = key.sign(message);
  if (!sig) throw std::runtime_error("the update key cannot sign");
  return bytes_text(*sig);
}

// The minisign signature file of `release` (prehashed), whose trusted
// comment names `version`.
std::string release_signature_file(const identity::key_pair& key, std::string_view release, const std::string& version) {
  // The file signature covers the BLAKE2b-512 digest of the release, not the release itself; the
  // global signature below covers the raw signature bytes followed by the trusted comment, so the
  // comment cannot change without breaking it.
  const std::string signature = sign_text(key, blake2b512_of(release));
  // Trusted-comment fields are tab separated: seconds since the epoch, a fixed file name, and the
  // version, which reads_as_version has limited to characters that cannot start a new field.
  const std::string trusted = "timestamp:" +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()) +
                              "\tfile:corvandel.zip\tversion:" + version;
  // Four newline-ended lines: untrusted comment, base64 of tag plus key id plus signature, trusted
  // comment, and base64 of the global signature.
  return "untrusted comment: signature from the local stand-in hub's update key\n" +
         base64_of(std::string(minisign_prehashed_algorithm) + update_key_id(key) + signature) +
         "\ntrusted comment: " + trusted + "\n" + base64_of(sign_text(key, signature + trusted)) + "\n";
}

// The query member `name`, percent-decoded; nothing when absent or malformed.
std::optional<std::string> query_member(std::string_view query, std::string_view name) {
  // Pairs are taken in order and the first whose name matches exactly is decoded; later duplicates
  // are ignored, and a pair with no "=" never matches.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.substr(0, pair.find('=')) != name || pair.find('=') == std::string_view::npos) continue;
    const std::string_view raw = pair.substr(pair.find('=') + 1);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Only %XX escapes are decoded and "+" stays a plus, so "1.2.3-rc.1%2Bb7" decodes to
      // "1.2.3-rc.1+b7".
      if (raw[i] != '%') {
        out += raw[i];
        continue;
      }
      // An escape needs two characters after "%": for "1.0%2" (size 5) at i = 3, 3 + 2 >= 5
      // refuses it.
      if (i + 2 >= raw.size()) return std::nullopt;
      auto byte = from_hex(raw.substr(i + 1, 2));
      // from_hex must give exactly one byte, so an escape with non-hex digits is refused.
      if (!byte || byte->size() != 1) return std::nullopt;
      out += static_cast<char>((*byte)[0]);
      i += 2;
    }
    return out;
  }
  return std::nullopt;
}

bool reads_as_version(std::string_view v) {
  // Accepts 1 to 64 letters, digits, ".", "-" and "+"; "/", whitespace and tabs are excluded, so
  // the version cannot add path segments to the download url or fields to the trusted comment.
  if (v.empty() || v.size() > max_version_chars) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

}  // namespace

std::string update_public_key_base64(const identity::key_pair& update_key) {
  // Key line: "Ed", the key id and the raw public key, base64 encoded; the two-line key file
  // holding it is then base64 encoded as a whole.
  const std::string key_line = base64_of(std::string(minisign_public_key_algorithm) + update_key_id(update_key) +
                                         bytes_text(update_key.public_key()));
  return base64_of("untrusted comment: local stand-in hub update key\n" + key_line + "\n");
}

void install_update_route(testkit::fake_hub& hub, const identity::key_pair& update_key) {
  // The handler holds its own copies of the key and base url; each request checks current_version,
  // then answers with that same version and a fresh signature, so the trusted comment's timestamp
  // is the request time.
  hub.on("GET", "/downloads/latest.json", [update_key, base = hub.base_url()](const testkit::hub_request& r) {
    const auto version = query_member(r.query, "current_version");
    if (!version || !reads_as_version(*version)) {
      return testkit::fake_hub::error_reply(400, "bad_request", "current_version must name a version", false);
    }
    const std::string url = base + "/downloads/corvandel-" + *version + "-linux-x86_64.zip";
    return testkit::fake_hub::json_reply(
        200, {{"version", *version}, {"url", url}, {"signature", base64_of(release_signature_file(update_key, "", *version))}});
  });
}

void install_stats_route(testkit::fake_hub& hub, const testkit::hub_membership& members) {
  // census() is taken on each request, so the counts follow registrations made after installation;
  // each profile becomes one {profileId, peers} entry.
  hub.on("GET", "/api/v1/stats", [members](const testkit::hub_request&) {
    const testkit::hub_census census = members.census();
    json models = json::array();
    for (const auto& [profile, peers] : census.peers_by_profile) models.push_back({{"profileId", profile}, {"peers", peers}});
    return testkit::fake_hub::json_reply(200, {{"peersOnline", census.peers_online}, {"models", models}});
  });
}

testkit::hub_membership install_membership_routes(testkit::fake_hub& hub, fs::path state_file) {
  testkit::hub_membership_options options;
  // With auto_approve, a device's enrollment completes without any separate approval step.
  options.auto_approve = true;
  options.state_file = std::move(state_file);
  return testkit::hub_membership(hub, std::move(options));
}

}  // namespace cvn::local_hub
