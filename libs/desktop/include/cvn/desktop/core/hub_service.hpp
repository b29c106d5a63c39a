#pragma once
// The hub this program uses: the address a fresh data directory starts with,
// the Ed25519 key its signatures (catalog, leases) are checked against,
// parsed once when the service is made, and the one way a feature gets a
// client for the hub. Made once at program start, from the settings built
// into the program or, in the headless driver, from its environment, and
// handed to every feature that talks to the hub or checks what the hub
// signed.
//
// The `tracker` setting, which the user may change at run time
// (set_tracker, refused while hosting), names the address each client goes
// to, so the service keeps no client: every operation asks for its own with
// the address it copied when it began, and drops it when it is done; a
// changed address or session token takes effect at the next operation.
//
// Never changed after it is made; any thread may read it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cvn/desktop/core/node_identity_cell.hpp"
#include "cvn/identity/ed25519.hpp"
#include "cvn/node/node_error.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/environment.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

struct command_context;

// The driver's settings that replace the built-in ones when set and not empty.
inline constexpr std::string_view hub_url_env = "CVN_HUB_URL";
inline constexpr std::string_view hub_key_env = "CVN_HUB_KEY_HEX";

// Why the hub cannot be used: its configured key, or a client for it.
enum class hub_errc {
  malformed_key = 1,  // the configured key is no Ed25519 public key (`detail`: why)
  identity_failed,    // the node identity that signs hub requests did not load (`identity`)
  client_refused,     // the hub client refused the address (`detail`: its refusal)
};

struct hub_error {
  hub_errc code = hub_errc::malformed_key;
  std::string detail;
  node::node_error identity;  // identity_failed
};

// The key's or the client's text, or the identity's failure text, unchanged.
std::string display_text(const hub_error& e);

class hub_service {
 public:
  // `key_hex`: 64 hex digits, surrounding ASCII space ignored (and digits
  // after the 64th, as the lease checks read a key); a malformed or empty one
  // leaves key() failing with the reason, and every check under it then fails
  // closed.
  hub_service(std::string default_address, std::string key_hex);

  const std::string& default_address() const noexcept { return default_address_; }
  // The key as it was given (trimmed), for the catalog check.
  const std::string& key_hex() const noexcept { return key_hex_; }
  const result<identity::verifying_key, hub_error>& key() const noexcept { return key_; }

  // A client for the hub at `address` (the caller's copy of the `tracker`
  // setting) that signs with the node identity of `identity` and carries
  // the session token saved in `data_dir`. Fails with identity_failed, or
  // with client_refused (plain http to a host that is not loopback). Sends
  // nothing. Blocks on the file system the first time the identity is
  // loaded and to read session.token: run it on the blocking pool.
  result<std::shared_ptr<tracker_api::tracker_client>, hub_error> open_client(
      const std::string& address, const std::filesystem::path& data_dir,
      telemetry::telemetry& recorder, node_identity_cell& identity) const;

 private:
  std::string default_address_;
  std::string key_hex_;
  result<identity::verifying_key, hub_error> key_;
};

// The hub built into the program (CVN_HUB_URL and CVN_HUB_KEY_HEX at build time).
std::shared_ptr<const hub_service> built_in_hub_service();

// The built-in hub with CVN_HUB_URL and CVN_HUB_KEY_HEX of `env` in place of
// the built-in values where they are set and not empty.
std::shared_ptr<const hub_service> hub_service_from_env(const env_reader& env = process_env);

// The context's hub, else the built-in one.
std::shared_ptr<const hub_service> hub_service_of(const command_context& ctx);

}  // namespace cvn::desktop
