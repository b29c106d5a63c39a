/*
 * Tests catalog fetching against a fake hub. One test covers a full fetch that verifies the
 * hub-signed envelope and keeps active entries. Another runs a table of envelope refusals, each
 * with its exact message, and a third shows that one bad active entry fails the whole catalog. The
 * helpers build one local model manifest and one cloud manifest, and derive their profile ids
 * through the same functions the catalog checks against.
 */
#include "cvn/tracker_api/catalog.hpp"

#include <gtest/gtest.h>

#include "cvn/testkit/fake_hub.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/canonical_json.hpp"

namespace cvn::tracker_api {
namespace {

using nlohmann::json;
using testkit::fake_hub;
using testkit::hub_request;

// A minimal model manifest whose hash fields are 64-character hex strings.
json model_manifest_json() {
  const std::string a64(64, 'a'), c64(64, 'c');
  return {{"schema_version", 2},
          {"hf_repo", "org/model"},
          {"hf_revision", "0123456789abcdef0123456789abcdef01234567"},
          {"artifact_hashes", json::array({{{"path", "model-Q4_K_M.gguf"}, {"sha256", a64}}})},
          {"tokenizer_hash", std::string(64, '1')},
          {"chat_template_hash", std::string(64, '2')},
          {"architecture_hash", std::string(64, '3')},
          {"quantization", {{"method", "Q4_K_M"}, {"bits", 4}}},
          {"runtime", {{"name", "llama.cpp"}, {"version", "b4500"}, {"build_hash", c64}}},
          {"decoding_abi_version", 1},
          {"speculative_capabilities", json::array({"logprobs"})}};
}

json cloud_manifest_json() {
  return {{"schema_version", 2},      {"family", "cloud"},       {"provider", "openrouter"},
          {"model", "vendor/model"},  {"context_tokens", 131072}, {"max_output_tokens", 8192},
          {"wire", "openai-chat-v1"}};
}

// The ids are derived from the manifests, so entries using them pass the profile_id derivation
// check, and an altered id fails it.
std::string model_id() { return model_profile_id(*read_model_manifest(model_manifest_json())).text(); }
std::string cloud_id() { return cloud_profile_id(*validate_cloud_manifest(*read_cloud_manifest(cloud_manifest_json()))).text(); }

class Catalog : public ::testing::Test {
 protected:
  // A fixed seed gives the same node key on every run; the fake hub gets the verifying half so it
  // can check signed requests.
  identity::key_pair node_ = identity::key_pair::from_seed(identity::ed25519_seed{});
  fake_hub hub_{node_.verifying()};

  // An active model entry without a status field, an inactive entry without a manifest, and an
  // active cloud entry without a display name. The first test expects two rows from these three.
  json good_profiles() const {
    return json::array({{{"profile_id", model_id()}, {"display_name", "Tiny"}, {"manifest", model_manifest_json()}},
                        {{"profile_id", "x"}, {"status", "inactive"}},
                        {{"profile_id", cloud_id()}, {"status", "active"}, {"manifest", cloud_manifest_json()}}});
  }
};

TEST_F(Catalog, FetchesVerifiesAndReadsActiveEntries) {
  json answer = hub_.signed_catalog(7, "2026-12-14T00:00:00Z", good_profiles());
  // An extra member outside the signed fields does not break verification.
  answer["comment"] = "not signed, not read";
  hub_.on("GET", "/api/v1/catalog", [&](const hub_request&) { return fake_hub::json_reply(200, answer); });
  auto id = std::make_shared<const identity::key_pair>(node_);
  auto client = *new_tracker_client(hub_.base_url(), id);
  // A token is set on purpose: the checks below show the catalog GET still carries no
  // Authorization or session header.
  client->set_session_token("secret");

  auto rows = fetch_catalog(*client, hub_.hub_key_hex());
  ASSERT_TRUE(rows) << display_text(rows.error());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].display_name, "Tiny");
  EXPECT_TRUE(std::holds_alternative<model_manifest>((*rows)[0].manifest));
  // The cloud entry has no display_name, so its row shows the profile id.
  EXPECT_EQ((*rows)[1].display_name, cloud_id());
  EXPECT_TRUE(std::holds_alternative<cloud_manifest>((*rows)[1].manifest));
  const auto req = hub_.requests().at(0);
  EXPECT_FALSE(req.has_authorization);
  EXPECT_FALSE(req.has_session_header);
}

// Each case trips exactly one check; for example, an array envelope is reported as missing its
// signature before anything about profiles is looked at.
TEST_F(Catalog, RefusesEnvelopesInOrder) {
  const std::string key = hub_.hub_key_hex();
  const json good = hub_.signed_catalog(7, "g", good_profiles());
  struct refusal {
    const char* name;
    json answer;
    std::string key;
    std::string text;
  };
  auto with = [&](auto change) {
    json a = good;
    change(a);
    return a;
  };
  // Re-signs an altered envelope with the hub key, so the checks after signature verification
  // (version type, profiles type) can be reached. signed_catalog only supplies the skeleton, and
  // its three signed fields are overwritten.
  auto resigned = [&](json profiles, json version = 7, json generated = "g") {
    json a = hub_.signed_catalog(0, "", profiles);
    a["catalogVersion"] = version;
    a["generatedAt"] = generated;
    json signed_part = {{"catalogVersion", version}, {"generatedAt", generated}, {"profiles", profiles}};
    a["signature"] = base64_encode(*hub_.hub_key().sign(*canonical_json(signed_part)), base64_alphabet::standard, true);
    return a;
  };
  // A float anywhere in the profiles, even in an inactive entry, makes canonical serialization
  // fail. Editing an inactive entry still breaks the signature, because the whole profiles array
  // is signed.
  for (const auto& c : std::vector<refusal>{
           {"not_object", json::array(), key, "catalog envelope missing signature"},
           {"signature_number", with([](json& a) { a["signature"] = 1; }), key, "catalog envelope missing signature"},
           {"no_profiles", with([](json& a) { a.erase("profiles"); }), key, "missing profiles"},
           {"float_in_inactive", with([](json& a) { a["profiles"][1]["w"] = 0.5; }), key,
            "canonical serialization rejected a value"},
           {"key_short", good, "abcd", "hub pubkey must be 32 bytes"},
           {"key_not_point", good, "02" + std::string(62, '0'), "hub pubkey: Cannot decompress Edwards point"},
           {"signature_63", with([](json& a) { a["signature"] = base64_encode(std::string(63, 'x'), base64_alphabet::standard, true); }),
            key, "signature must be 64 bytes"},
           {"inactive_entry_changed", with([](json& a) { a["profiles"][1]["profile_id"] = "y"; }), key,
            "catalog signature verification FAILED"},
           {"version_negative", resigned(good["profiles"], -1), key, "catalogVersion not a number"},
           {"profiles_object", resigned(json::object()), key, "profiles not an array"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = verify_catalog_envelope(c.answer, c.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), "invalid response: " + c.text);
  }
  // Only the prefix is fixed; the rest of the text comes from the hex decoder.
  auto not_hex = verify_catalog_envelope(good, "zz");
  ASSERT_FALSE(not_hex);
  EXPECT_TRUE(display_text(not_hex.error()).starts_with("invalid response: hub pubkey hex: "));
}

// Each case puts a single entry through catalog_rows directly, with no signature involved; an
// empty text means accepted. Status is case-sensitive, so "Active" is accepted without a manifest,
// while a null status counts as active and then needs one. Family "Cloud" is read as a model
// manifest and fails on a cloud-only field.
TEST_F(Catalog, OneBadActiveEntryFailsTheWhole) {
  struct entry_case {
    const char* name;
    json entry;
    std::string text;  // "" = accepted
  };
  json wrong_wire = cloud_manifest_json();
  wrong_wire.erase("wire");
  json capital_cloud = cloud_manifest_json();
  capital_cloud["family"] = "Cloud";
  std::string upper = model_id();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& c : std::vector<entry_case>{
           {"status_capital_skipped", {{"status", "Active"}}, ""},
           {"status_null_is_active", {{"status", nullptr}, {"profile_id", "p"}}, "catalog entry p: missing manifest"},
           {"bare_string", "x", "catalog entry <missing-id>: missing manifest"},
           {"upper_case_id", {{"profile_id", upper}, {"manifest", model_manifest_json()}},
            "catalog entry " + upper + ": profile_id does not match the manifest derivation"},
           {"cloud_id_mismatch", {{"profile_id", model_id()}, {"manifest", cloud_manifest_json()}},
            "catalog entry " + model_id() + ": profile_id does not match the cloud manifest derivation"},
           {"cloud_missing_wire", {{"profile_id", "c"}, {"manifest", wrong_wire}}, "catalog entry c: missing field `wire`"},
           {"family_capital_read_as_model", {{"profile_id", "c"}, {"manifest", capital_cloud}},
            "catalog entry c: unknown field `context_tokens`"},
           {"empty_display_name", {{"profile_id", model_id()}, {"display_name", ""}, {"manifest", model_manifest_json()}}, ""},
       }) {
    SCOPED_TRACE(c.name);
    catalog_envelope env{1, "g", json::array({c.entry})};
    auto rows = catalog_rows(env);
    if (c.text.empty()) {
      ASSERT_TRUE(rows) << display_text(rows.error());
    } else {
      ASSERT_FALSE(rows);
      EXPECT_TRUE(display_text(rows.error()).starts_with(c.text)) << display_text(rows.error());
    }
  }
  // An empty profiles array gives no rows, not an error.
  auto empty = catalog_rows({1, "g", json::array()});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace cvn::tracker_api
