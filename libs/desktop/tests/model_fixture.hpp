#pragma once
// What the model library's tests share: a command fixture whose identity is
// loaded, a fake hub that knows it and publishes a signed catalog, a fake
// model hub serving files, the options that point the commands at both, and
// catalog entries for the generated tiny model and made-up ones.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "command_fixture.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/fake_model_hub.hpp"
#include "cvn/types/cloud_manifest.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/gguf_reader.hpp"
#include "cvn/types/model_identity.hpp"
#include "cvn/types/model_manifest.hpp"

namespace cvn::desktop::test {

using nlohmann::json;

inline constexpr std::string_view test_revision = "0123456789abcdef0123456789abcdef01234567";

// A model manifest of the given file with made-up identity hashes, unless
// `identity` gives the file's own.
inline json model_manifest_json(const std::string& repo, const std::string& path, const std::string& sha256,
                                const std::optional<gguf_identity>& identity = std::nullopt,
                                const std::string& method = "Q8_0", int bits = 8) {
  return {{"schema_version", 2},
          {"hf_repo", repo},
          {"hf_revision", std::string(test_revision)},
          {"artifact_hashes", json::array({{{"path", path}, {"sha256", sha256}}})},
          {"tokenizer_hash", identity ? identity->tokenizer_hash : std::string(64, '1')},
          {"chat_template_hash", identity ? identity->chat_template_hash : std::string(64, '2')},
          {"architecture_hash", identity ? identity->architecture_hash : std::string(64, '3')},
          {"quantization", {{"method", method}, {"bits", bits}}},
          {"runtime", {{"name", "llama.cpp"}, {"version", "b4500"}, {"build_hash", std::string(64, 'c')}}},
          {"decoding_abi_version", 1},
          {"speculative_capabilities", json::array()}};
}

inline json cloud_manifest_json(const std::string& model = "deepseek-chat") {
  return {{"schema_version", 2},     {"family", "cloud"},        {"provider", "deepseek"},
          {"model", model},          {"context_tokens", 131072}, {"max_output_tokens", 8192},
          {"wire", "openai-chat-v1"}};
}

inline std::string profile_of(const json& manifest) {
  if (manifest.contains("family")) {
    return cloud_profile_id(*validate_cloud_manifest(*read_cloud_manifest(manifest))).text();
  }
  return model_profile_id(*read_model_manifest(manifest)).text();
}

inline json catalog_entry(const std::string& display_name, const json& manifest) {
  return {{"profile_id", profile_of(manifest)}, {"display_name", display_name}, {"status", "active"},
          {"manifest", manifest}};
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tiny model as the catalog lists it and the model hub serves it.
struct tiny_model {
  std::string bytes = file_bytes(testkit::tiny_model_path());
  std::string sha256 = sha256_hex(bytes);
  json manifest = model_manifest_json("org/tiny", "gguf/tiny-Q8_0.gguf", sha256, identity());
  std::string profile_id = profile_of(manifest);

  static gguf_identity identity() {
    return *gguf_identity_hashes(*read_gguf_metadata(testkit::tiny_model_path()));
  }
  testkit::model_hub_file file() const {
    testkit::model_hub_file f;
    f.repo = "org/tiny";
    f.revision = std::string(test_revision);
    f.path = "gguf/tiny-Q8_0.gguf";
    f.source = testkit::tiny_model_path();
    f.sha256 = sha256;
    return f;
  }
};

struct model_fixture {
  command_fixture f;
  node::node_identity id = *f.identity.get_or_init(f.dir.path(), *f.state->telemetry);
  testkit::fake_hub hub{id.keys().verifying()};
  testkit::fake_model_hub model_hub;
  std::int64_t now_ms = 1'700'000'000'000;
  model_library_options options;

  explicit model_fixture(const std::function<void(desktop_inner&)>& setup = {}) {
    {
      auto inner = f.lock();
      inner->tracker = hub.base_url();
      if (setup) setup(*inner);
    }
    f.hub = std::make_shared<const hub_service>(hub.base_url(), hub.hub_key_hex());
    options.model_hub = model_hub.base_url();
    options.wall_clock_ms = [this] { return now_ms; };
    options.catalog_retry_pause = std::chrono::milliseconds(10);
    options.size_query_limit = std::chrono::milliseconds(2000);
  }

  // The catalog the hub publishes from now on, signed with its key.
  void publish(const json& profiles) {
    const json answer = hub.signed_catalog(1, "2026-01-05T09:00:00Z", profiles);
    hub.on("GET", "/api/v1/catalog",
           [answer](const testkit::hub_request&) { return testkit::fake_hub::json_reply(200, answer); });
  }

  // Requests the model hub saw with this method.
  std::vector<testkit::recorded_request> model_hub_requests(const std::string& method) const {
    std::vector<testkit::recorded_request> out;
    for (auto& r : model_hub.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  std::vector<json> download_events() {
    std::vector<json> out;
    for (const auto& e : f.shell->emitted())
      if (e.name == "download") out.push_back(json::parse(e.payload));
    return out;
  }
};

}  // namespace cvn::desktop::test
