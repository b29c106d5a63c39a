#pragma once
// The local stand-in hub: the test fake hub made into a program, so that the
// run command works on one machine with nothing outside it. It signs its
// documents with a key of its own, publishes a catalog of the GGUF files it
// was given, answers the public statistics, and serves those files on a
// second port through the tests' model hub (downloads at
// /<repo>/resolve/<revision>/<path>, search and file listing), which the
// program reaches when its model hub address is set to it.
//
// Each group of hub routes (catalog, statistics, membership with leases and
// receipts) is installed by its own function.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/identity/ed25519.hpp"
#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/fake_model_hub.hpp"
#include "cvn/testkit/hub_membership.hpp"
#include "cvn/types/result.hpp"

namespace cvn::local_hub {

namespace fs = std::filesystem;

// One GGUF file as the hub lists and serves it.
struct served_model {
  fs::path file;
  std::uint64_t bytes = 0;
  std::string display_name;
  std::string hf_repo;        // "local/<name>"
  std::string hf_revision;    // the first 40 hex digits of the file's SHA-256
  std::string artifact_path;  // the file name, limited to the manifest's characters
  nlohmann::json manifest;
  std::string profile_id;
};

// The engine build the catalog names: the pinned tag and build hash.
struct engine_build {
  std::string tag;
  std::string build_hash;
};
result<engine_build, std::string> pinned_engine_build();

// Reads the file's metadata and hashes it (blocks for the whole file).
result<served_model, std::string> describe_model(const fs::path& gguf, const engine_build& engine);

// The hub's Ed25519 key from `file` (32 raw seed bytes), made once from the
// system random source and written owner-only (0600) when the file is absent.
result<identity::key_pair, std::string> load_or_create_hub_key(const fs::path& file);

// GET /api/v1/catalog: the signed catalog of `models`.
void install_catalog_route(testkit::fake_hub& hub, const std::vector<served_model>& models);
// GET /api/v1/stats: the public statistics, counted from the registrations
// `members` holds (hub_membership::census).
void install_stats_route(testkit::fake_hub& hub, const testkit::hub_membership& members);
// Device enrollment (every device approved as soon as it asks: the user of
// the run command owns this hub), registration and heartbeat, the capacity
// challenge, leases and job results. The routes keep their own state, and
// with a `state_file` keep in it what they must remember across a restart
// (hub_membership.hpp); the handle returned may be dropped.
testkit::hub_membership install_membership_routes(testkit::fake_hub& hub, fs::path state_file = {});

// The update-signing public key as the desktop program is built with it
// (CVN_UPDATE_PUBKEY): the base64 of a minisign public-key file. Its key id
// is the first 8 bytes of the public key's SHA-256, so one key file always
// gives the same text.
std::string update_public_key_base64(const identity::key_pair& update_key);

// GET /downloads/latest.json: the stand-in hub publishes no releases, so the
// newest release it announces is the one the asking program runs
// (`current_version`, which must read as a version): the update check finds
// it current. Its url names a file the hub does not serve; its signature is
// the update key's, in the form the updater reads, over that empty release.
void install_update_route(testkit::fake_hub& hub, const identity::key_pair& update_key);

// The model's file as the model hub serves and lists it.
testkit::model_hub_file hub_file(const served_model& m);

}  // namespace cvn::local_hub
