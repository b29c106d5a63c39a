/*
 * Checks the hub functions against the code that consumes their output: the key file's creation,
 * mode and size check; the catalog verified under the hub key, with the model hub's download and
 * listing; quantization read from a rewritten tiny model; the update route as the desktop updater
 * and minisign parser read it; and membership with its state file across a restart. Each test
 * works in its own temp_dir, and tests that send HTTP requests read the hub's port from the text
 * after the last ":" in base_url.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cvn/desktop/updates/update_manifest.hpp"
#include "cvn/desktop/updates/update_signature.hpp"
#include "cvn/desktop/updates/updater.hpp"
#include "cvn/identity/base58.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/http_client.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/tracker_api/catalog.hpp"
#include "cvn/tracker_api/hub_records.hpp"
#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/digest.hpp"
#include "local_hub.hpp"

namespace cvn::local_hub {
namespace {

using nlohmann::json;

TEST(LocalHub, KeyIsMadeOnceOwnerOnly) {
  testkit::temp_dir dir;
  // The key sits under a directory that does not exist yet, so the first call also creates the
  // directory.
  const fs::path file = dir / "hub" / "hub.key";
  auto first = load_or_create_hub_key(file);
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call reads the file instead of making a new key, so the public keys match.
  auto again = load_or_create_hub_key(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), first->public_key());

  // Rewriting the file with 5 bytes makes the size check refuse it instead of replacing it.
  std::ofstream(file, std::ios::trunc) << "short";
  auto refused = load_or_create_hub_key(file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("has 5 bytes; expected exactly 32"), std::string::npos);
}

TEST(LocalHub, CatalogVerifiesUnderTheHubKeyAndTheModelHubServesTheFile) {
  testkit::temp_dir dir;
  auto key = load_or_create_hub_key(dir / "hub.key");
  ASSERT_TRUE(key);
  const std::string key_hex = to_hex(key->public_key());
  auto engine = pinned_engine_build();
  ASSERT_TRUE(engine) << engine.error();
  auto model = describe_model(testkit::tiny_model_path(), *engine);
  ASSERT_TRUE(model) << model.error();

  testkit::fake_hub hub(std::nullopt, testkit::fake_hub_options{{}, *key, 0});
  install_catalog_route(hub, {*model});
  install_stats_route(hub, install_membership_routes(hub));
  // For a base url ending in ":41234", the text after the last ":" parses to port 41234.
  const auto port = static_cast<std::uint16_t>(std::stoi(hub.base_url().substr(hub.base_url().rfind(':') + 1)));

  auto answer = testkit::http_request(port, "GET", "/api/v1/catalog");
  ASSERT_EQ(answer.status, 200);
  auto envelope = tracker_api::verify_catalog_envelope(json::parse(answer.body), key_hex);
  ASSERT_TRUE(envelope);
  auto rows = tracker_api::catalog_rows(*envelope);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].profile_id, model->profile_id);
  EXPECT_EQ((*rows)[0].display_name, "tiny");
  // Another key does not verify it.
  EXPECT_FALSE(tracker_api::verify_catalog_envelope(json::parse(answer.body), std::string(64, 'a')));

  // With nothing registered, the statistics show zero peers and an empty model list.
  auto stats = testkit::http_request(port, "GET", "/api/v1/stats");
  EXPECT_EQ(json::parse(stats.body), json::parse(R"({"peersOnline":0,"models":[]})"));

  testkit::fake_model_hub files;
  files.serve(hub_file(*model));
  // file_address gives the resolve path of the served file; its body must match the manifest's
  // digest and byte count.
  auto file = testkit::http_request(files.port(), "GET", testkit::fake_model_hub::file_address(hub_file(*model)));
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(sha256_hex(file.body), model->manifest["artifact_hashes"][0]["sha256"]);
  EXPECT_EQ(file.body.size(), model->bytes);
  // The same repo and path under another revision is not served.
  EXPECT_EQ(testkit::http_request(files.port(), "GET", "/local/tiny/resolve/other/tiny.gguf").status, 404);
  // The listing names the file as the manifest does.
  auto tree = testkit::http_request(files.port(), "GET", "/api/models/local/tiny/tree/" + model->hf_revision);
  // The tree listing for the served revision reports path, size and LFS oid exactly as the
  // manifest records them.
  ASSERT_EQ(tree.status, 200);
  const json entry = json::parse(tree.body).at(0);
  EXPECT_EQ(entry["path"], model->artifact_path);
  EXPECT_EQ(entry["size"], model->bytes);
  EXPECT_EQ(entry["lfs"]["oid"], model->manifest["artifact_hashes"][0]["sha256"]);
}

// The tiny model with its general.file_type (a key every model file of this
// system has) set to `file_type`.
std::string tiny_model_with_file_type(std::uint32_t file_type) {
  std::ifstream in(testkit::tiny_model_path(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "general.file_type";
  // The first occurrence of the key's text is taken as the key, so the key must appear nowhere
  // earlier in the file.
  const auto at = bytes.find(key);
  if (at == std::string::npos) throw std::runtime_error("the tiny model states no file type");
  // After the key: the value's type (uint32, 4 bytes), then the value.
  const std::size_t value_at = at + key.size() + 4;
  // The value is written little-endian: 9999 becomes the bytes 0x0F 0x27 0x00 0x00.
  for (std::size_t i = 0; i < 4; ++i) bytes[value_at + i] = static_cast<char>((file_type >> (8 * i)) & 0xff);
  // The file keeps its length and offsets, so the rest of its metadata still parses.
  return bytes;
}

TEST(LocalHub, QuantizationIsWhatTheFileHolds) {
  struct quant_case {
    std::uint32_t file_type;
    std::string file_name;
    std::string method;
    int bits;
  };
  const std::vector<quant_case> cases = {
      // The file's type wins over a label in its name.
      {0, "tiny-Q4_K_M.gguf", "F32", 8},
      {7, "tiny-Q4_K_M.gguf", "Q8_0", 8},
      {10, "tiny.gguf", "Q2_K", 2},
      {30, "tiny.gguf", "IQ4_XS", 4},
      // A type unknown here: the name's label, else F32.
      {9999, "tiny-iq3_xs.gguf", "IQ3_XS", 3},
      {9999, "tiny.gguf", "F32", 8},
  };
  auto engine = pinned_engine_build();
  ASSERT_TRUE(engine) << engine.error();
  // Each case writes its bytes under its own file name in a fresh directory, since the name is the
  // fallback source of the label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name + " " + std::to_string(c.file_type));
    testkit::temp_dir dir;
    std::ofstream(dir / c.file_name, std::ios::binary) << tiny_model_with_file_type(c.file_type);
    auto model = describe_model(dir / c.file_name, *engine);
    ASSERT_TRUE(model) << model.error();
    // JSON compares numbers by value, so the int bits here equal the uint8_t written by
    // describe_model.
    EXPECT_EQ(model->manifest["quantization"], (json{{"method", c.method}, {"bits", c.bits}}));
  }
}

TEST(LocalHub, UpdateCheckFindsTheRunningVersionCurrentUnderItsUpdateKey) {
  testkit::temp_dir dir;
  // The update key is made by the same function as the hub key, in a separate file.
  auto key = load_or_create_hub_key(dir / "hub.key");
  auto update_key = load_or_create_hub_key(dir / "update.key");
  ASSERT_TRUE(key);
  ASSERT_TRUE(update_key);
  // The key file gives the same built-in text every time.
  EXPECT_EQ(update_public_key_base64(*load_or_create_hub_key(dir / "update.key")), update_public_key_base64(*update_key));
  testkit::fake_hub hub(std::nullopt, testkit::fake_hub_options{{}, *key, 0});
  install_update_route(hub, *update_key);
  const auto port = static_cast<std::uint16_t>(std::stoi(hub.base_url().substr(hub.base_url().rfind(':') + 1)));

  // The program's own updater, built with this update key, finds itself current.
  desktop::linux_updater_settings settings;
  settings.hub_base = hub.base_url();
  settings.public_key_base64 = update_public_key_base64(*update_key);
  // The route echoes whatever version the updater sends as the newest, so check() returns an empty
  // optional: nothing to install.
  settings.current_version = "0.2.42";
  auto updater = desktop::make_linux_updater(settings, [] {});
  ASSERT_TRUE(updater) << desktop::display_text(updater.error());
  auto found = (*updater)->check();
  ASSERT_TRUE(found) << desktop::display_text(found.error());
  EXPECT_EQ(*found, std::nullopt);

  // The answer is signed by the update key and names the asking version.
  auto answer = testkit::http_request(port, "GET",
                                      "/downloads/latest.json?target=linux&arch=x86_64&current_version=1.2.3-rc.1%2Bb7");
  // The query decodes to "1.2.3-rc.1+b7", whose "+" arrives only through the %2B escape.
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto manifest = desktop::parse_update_manifest(answer.body);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "1.2.3-rc.1+b7");
  // The manifest's signature field is the padded base64 of the whole signature file.
  auto signature_file = base64_decode(manifest->signature, base64_alphabet::standard, base64_padding::required);
  ASSERT_TRUE(signature_file);
  auto signature = desktop::parse_minisign_signature(
      std::string_view(reinterpret_cast<const char*>(signature_file->data()), signature_file->size()));
  ASSERT_TRUE(signature) << desktop::display_text(signature.error());
  auto public_key = desktop::parse_minisign_public_key_base64(update_public_key_base64(*update_key));
  ASSERT_TRUE(public_key) << desktop::display_text(public_key.error());
  // Verifying over empty content succeeds because the route signs an empty release.
  auto comment = desktop::verify_minisign({}, *signature, *public_key);
  ASSERT_TRUE(comment) << desktop::display_text(comment.error());
  // The version is read back from the signed trusted comment, not from the manifest field.
  EXPECT_EQ(desktop::signed_version(*comment), "1.2.3-rc.1+b7");
  // A public key built from the hub key differs from the update key in both key and key id, so
  // verification must fail.
  auto other = desktop::parse_minisign_public_key_base64(update_public_key_base64(*key));
  ASSERT_TRUE(other);
  EXPECT_FALSE(desktop::verify_minisign({}, *signature, *other));

  // A check that names no version, or something else, is refused.
  for (const std::string query : {"", "?target=linux", "?current_version=", "?current_version=1.0%0A",
                                  "?current_version=a/b", "?current_version=1.0%2"}) {
    SCOPED_TRACE(query);
    // Each is refused: no query, no such member, an empty value, a decoded newline, a slash, and
    // an escape cut short.
    EXPECT_EQ(testkit::http_request(port, "GET", "/downloads/latest.json" + query).status, 400);
  }
}

// A node's client of `hub`, signing with the seed filled with 9.
tracker_api::tracker_client node_client(const testkit::fake_hub& hub) {
  identity::ed25519_seed seed{};
  // A fixed seed gives every call the same key, so a restarted hub sees the same device signing.
  seed.fill(9);
  // without_proxy keeps requests to the local hub from going through any configured proxy.
  return tracker_api::tracker_client(hub.base_url(),
                                     std::make_shared<const identity::key_pair>(identity::key_pair::from_seed(seed)),
                                     dns::http_client::builder().without_proxy().build());
}

// Reports profile "p", one free slot, not draining, the given lease and an empty queue.
json heartbeat_body(const std::string& lease_id) {
  return {{"activeProfiles", {"p"}}, {"draining", false}, {"freeSlots", 1}, {"leaseId", lease_id}, {"queueMs", 0}};
}

json stats_of(const testkit::fake_hub& hub) {
  const auto port = static_cast<std::uint16_t>(std::stoi(hub.base_url().substr(hub.base_url().rfind(':') + 1)));
  return json::parse(testkit::http_request(port, "GET", "/api/v1/stats").body);
}

TEST(LocalHub, ApprovesDevicesAtOnceCountsRegistrationsAndRemembersThemAcrossARestart) {
  testkit::temp_dir dir;
  const fs::path state_file = dir / "hub" / "hub-state.json";
  auto key = load_or_create_hub_key(dir / "hub" / "hub.key");
  ASSERT_TRUE(key);
  // The session token and lease outlive the block below for the restart cases.
  std::string session, lease_id;
  {
    // This hub lives only in the block, so it is gone before its state file is inspected and
    // reused.
    testkit::fake_hub hub(std::nullopt, testkit::fake_hub_options{{}, *key, 0});
    auto members = install_membership_routes(hub, state_file);
    install_stats_route(hub, members);
    EXPECT_EQ(stats_of(hub), json::parse(R"({"peersOnline":0,"models":[]})"));
    auto client = node_client(hub);
    const auto& pub = client.public_key();

    // The device starts enrollment unsigned, naming its installation id and base58 public key.
    auto started = client.post_unsigned_json(
        "/api/v1/auth/device/start",
        {{"installationId", identity::installation_id_for_key(pub)}, {"pubKey", identity::base58_encode(pub)}});
    ASSERT_TRUE(started) << tracker_api::display_text(started.error());
    // Completing with the returned device code yields a session token at once, since the routes
    // approve every device.
    auto approved =
        client.send_signed_json("POST", "/api/v1/auth/device/complete", {{"deviceCode", (*started)["deviceCode"]}});
    ASSERT_TRUE(approved) << tracker_api::display_text(approved.error());
    session = (*approved)["token"];
    client.set_session_token(session);

    auto registered = client.send_signed_json("POST", "/api/v1/peers/register",
                                              {{"addresses", {"/ip4/0.0.0.0/tcp/0"}},
                                               {"maxSlots", 1},
                                               {"peerId", identity::peer_id_for_key(pub)},
                                               {"profiles", {"p"}},
                                               {"runtime", {{"build", "b"}, {"name", "llama.cpp"}}}});
    ASSERT_TRUE(registered) << tracker_api::display_text(registered.error());
    // The lease from registration is what every later heartbeat names.
    lease_id = (*registered)["leaseId"];
    auto beat = client.send_signed_json("POST", "/api/v1/peers/heartbeat", heartbeat_body(lease_id));
    ASSERT_TRUE(beat) << tracker_api::display_text(beat.error());
    EXPECT_TRUE(tracker_api::read_heartbeat_answer(*beat));
    // Every request must have passed the hub's signature check, with no error recorded.
    for (const auto& r : hub.requests()) EXPECT_EQ(r.verify_error, "") << r.path;
    // The census counts what is registered.
    EXPECT_EQ(stats_of(hub), json::parse(R"({"peersOnline":1,"models":[{"profileId":"p","peers":1}]})"));
  }

  // The state file is the hub's alone and holds no session token that signs in.
  struct stat st {};
  ASSERT_EQ(::stat(state_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(state_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The raw session token must appear nowhere in the state file's text.
  EXPECT_EQ(text.find(session), std::string::npos);

  // A hub started again on the same state knows the device, its session and
  // its registration; one started without it refuses the device's signature.
  struct restart_case {
    const char* name;
    fs::path state_file;
    int heartbeat_status;  // 0: answered
    std::uint64_t peers_online;
  };
  // Same state: the heartbeat is answered and one peer is online; a fresh state file: the device
  // is unknown, so the heartbeat fails with 401 bad_signature and no peer is online.
  for (const auto& c : {restart_case{"same state", state_file, 0, 1}, restart_case{"no state", dir / "fresh.json", 401, 0}}) {
    SCOPED_TRACE(c.name);
    testkit::fake_hub hub(std::nullopt, testkit::fake_hub_options{{}, *key, 0});
    auto members = install_membership_routes(hub, c.state_file);
    install_stats_route(hub, members);
    EXPECT_EQ(stats_of(hub)["peersOnline"], c.peers_online);
    auto client = node_client(hub);
    // The earlier session token is reused, so a success shows the restarted hub accepts it from
    // its state.
    client.set_session_token(session);
    auto beat = client.send_signed_json("POST", "/api/v1/peers/heartbeat", heartbeat_body(lease_id));
    if (c.heartbeat_status == 0) {
      ASSERT_TRUE(beat) << tracker_api::display_text(beat.error());
      EXPECT_TRUE(tracker_api::read_heartbeat_answer(*beat));
    } else {
      ASSERT_FALSE(beat);
      EXPECT_EQ(beat.error().status, c.heartbeat_status);
      EXPECT_EQ(beat.error().code, "bad_signature");
    }
  }

  // A state file that is not the hub's stops the hub rather than being replaced.
  std::ofstream(state_file, std::ios::trunc) << "{\"keys\": 3}";
  // The file is valid JSON, so the throw comes from its content and not from parsing.
  testkit::fake_hub hub(std::nullopt, testkit::fake_hub_options{{}, *key, 0});
  EXPECT_THROW(install_membership_routes(hub, state_file), std::runtime_error);
}

}  // namespace
}  // namespace cvn::local_hub
