#include "local_hub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <optional>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>

#include "cvn/identity/timestamp.hpp"
#include "cvn/runtime/engine_pins.hpp"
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
  return out.empty() ? std::string("model") : out;
}

struct quant {
  std::string method;
  std::uint8_t bits;
};

// The quantization a file name states (as llama.cpp names its outputs), else
// the one its metadata's file type states. The manifest's bit field holds 1
// to 8, so unquantized weights are listed at 8.
// A label such as "Q4_K_M" or "IQ2_XS" in a file name: an optional "I", "Q",
// one digit 1 to 8, then "_" and letters or digits, in any case; it must not
// continue a word.
std::optional<quant> named_quantization(const std::string& name) {
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0 && alnum(name[i - 1])) continue;
    std::size_t q = i;
    if (upper(name[q]) == 'I') ++q;
    if (q + 1 >= name.size() || upper(name[q]) != 'Q' || name[q + 1] < '1' || name[q + 1] > '8') continue;
    std::size_t end = q + 2;
    while (end < name.size() && (alnum(name[end]) || name[end] == '_')) ++end;
    std::string method = name.substr(i, end - i);
    for (auto& c : method) c = upper(c);
    return quant{method, static_cast<std::uint8_t>(name[q + 1] - '0')};
  }
  return std::nullopt;
}

quant quantization_of(const std::string& file_name, const gguf_metadata& md) {
  if (auto named = named_quantization(file_name)) return *named;
  std::uint32_t file_type = 0;
  if (auto it = md.find("general.file_type"); it != md.end()) {
    if (auto* v = std::get_if<std::uint32_t>(&it->second)) file_type = *v;
  }
  switch (file_type) {
    case 1: return {"F16", 8};
    case 2: return {"Q4_0", 4};
    case 3: return {"Q4_1", 4};
    case 7: return {"Q8_0", 8};
    case 8: return {"Q5_0", 5};
    case 9: return {"Q5_1", 5};
    case 15: return {"Q4_K_M", 4};
    case 17: return {"Q5_K_M", 5};
    case 18: return {"Q6_K", 6};
    case 32: return {"BF16", 8};
    default: return {"F32", 8};
  }
}

result<std::string, std::string> sha256_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return unexpected("cannot read " + file.string());
  sha256_hasher h;
  std::array<char, 1 << 16> buf{};
  while (in) {
    in.read(buf.data(), buf.size());
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return unexpected("cannot read " + file.string());
  return to_hex(h.finish());
}

}  // namespace

result<engine_build, std::string> pinned_engine_build() {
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
  auto digest = sha256_of_file(gguf);
  if (!digest) return unexpected(digest.error());

  served_model m;
  m.file = fs::absolute(gguf);
  m.bytes = fs::file_size(gguf);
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
  auto checked = read_model_manifest(m.manifest);
  if (!checked) return unexpected(gguf.string() + ": " + display_text(checked.error()));
  m.profile_id = model_profile_id(*checked).text();
  return m;
}

result<identity::key_pair, std::string> load_or_create_hub_key(const fs::path& file) {
  identity::ed25519_seed seed{};
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != seed.size()) {
      return unexpected(file.string() + " has " + std::to_string(bytes.size()) + " bytes; expected exactly 32");
    }
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return identity::key_pair::from_seed(seed);
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!fill_random(seed)) return unexpected(std::string("the system random source failed"));
  // Owner-only from the first byte; O_EXCL keeps a concurrent first run's
  // key rather than replacing it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return load_or_create_hub_key(file);
    return unexpected("cannot create " + file.string() + ": " + std::strerror(errno));
  }
  const bool written = ::write(fd, seed.data(), seed.size()) == static_cast<ssize_t>(seed.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(file.c_str());
    return unexpected("cannot write " + file.string());
  }
  return identity::key_pair::from_seed(seed);
}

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
  f.sha256 = m.manifest["artifact_hashes"][0]["sha256"].get<std::string>();
  return f;
}

void install_stats_route(testkit::fake_hub& hub, const testkit::hub_membership& members) {
  hub.on("GET", "/api/v1/stats", [members](const testkit::hub_request&) {
    const testkit::hub_census census = members.census();
    json models = json::array();
    for (const auto& [profile, peers] : census.peers_by_profile) models.push_back({{"profileId", profile}, {"peers", peers}});
    return testkit::fake_hub::json_reply(200, {{"peersOnline", census.peers_online}, {"models", models}});
  });
}

testkit::hub_membership install_membership_routes(testkit::fake_hub& hub, fs::path state_file) {
  testkit::hub_membership_options options;
  options.auto_approve = true;
  options.state_file = std::move(state_file);
  return testkit::hub_membership(hub, std::move(options));
}

}  // namespace cvn::local_hub
