#pragma once
// The node's Ed25519 identity, made from the 32-byte seed in
// <data dir>/identity.seed. Every part that signs for the node uses this one
// key pair; its installation id and peer id derive from the public key.

#include <filesystem>
#include <string>
#include <string_view>

#include "cvn/identity/ed25519.hpp"
#include "cvn/node/node_error.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

inline constexpr std::string_view identity_seed_file = "identity.seed";

// An owned value; callers keep their own copy. The seed is wiped when the
// key pair is destroyed.
class node_identity {
 public:
  explicit node_identity(identity::key_pair keys) : keys_(std::move(keys)) {}

  const identity::key_pair& keys() const noexcept { return keys_; }
  const identity::ed25519_public_key& public_key() const noexcept { return keys_.public_key(); }
  std::string installation_id() const;
  std::string peer_id() const;

 private:
  identity::key_pair keys_;
};

// Loads the seed, or creates it when the file does not exist. The seed is
// written to a fresh owner-only (0600) temporary file in the data directory,
// synced, and linked into place only if no seed is there yet, so a crash
// never leaves a short seed and two overlapping first calls end with one
// identity (the later one loads the winner's seed). An existing file of any
// length other than 32 bytes is reported and left untouched. Does not create
// the data directory. Records "identity.created" or "identity.loaded" with
// the field file = "identity.seed"; never the path or the seed. Blocks on
// the file system.
result<node_identity, node_error> load_or_create_identity(const std::filesystem::path& data_dir,
                                                          telemetry::telemetry& telemetry);

}  // namespace cvn::node
