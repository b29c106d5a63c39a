/*
 * Holds a hub's address and verifying key, and opens tracker clients against that hub under the
 * node identity. The constructor trims the key text and parses it once, keeping either the key or
 * a malformed_key error. A single shared built-in service is made from the configured hub URL and
 * key; an environment reader or a command context can supply another. open_client loads the
 * identity first, then builds the client with a source that hands over the loaded key pair.
 */
#include "cvn/desktop/core/hub_service.hpp"

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/node/admission.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

result<identity::verifying_key, hub_error> checked_hub_key(std::string_view key_hex) {
  auto key = node::parse_hub_key(key_hex);
  if (!key) return unexpected(hub_error{hub_errc::malformed_key, std::move(key).error(), {}});
  return *key;
}

}  // namespace

std::string display_text(const hub_error& e) {
  switch (e.code) {
    case hub_errc::malformed_key:
    case hub_errc::client_refused:
      return e.detail;
    case hub_errc::identity_failed:
      return node::display_text(e.identity);
  }
  return e.detail;
}

// A bad key does not stop construction; it is stored as the error result in key_.
hub_service::hub_service(std::string default_address, std::string key_hex)
    : default_address_(std::move(default_address)),
      key_hex_(trim_ascii_space(key_hex)),
      key_(checked_hub_key(key_hex_)) {}

result<std::shared_ptr<tracker_api::tracker_client>, hub_error> hub_service::open_client(
    const std::string& address, const std::filesystem::path& data_dir,
    telemetry::telemetry& recorder, node_identity_cell& identity) const {
  // The identity is loaded before the client is built, as open_hub_client
  // does with its source; its failure keeps its type.
  auto id = identity.get_or_init(data_dir, recorder);
  if (!id) return unexpected(hub_error{hub_errc::identity_failed, {}, std::move(id).error()});
  auto keys = std::make_shared<const identity::key_pair>(id->keys());
  // The source captures keys by reference, so it may be called only while this function runs. Each
  // call returns the same key pair.
  auto source = [&]() -> result<tracker_api::node_identity, std::string> { return keys; };
  auto client = tracker_api::open_hub_client(address, data_dir, source);
  if (!client)
    return unexpected(hub_error{hub_errc::client_refused, std::move(client).error(), {}});
  return std::move(*client);
}

std::shared_ptr<const hub_service> built_in_hub_service() {
  // A function-local static is built on the first call, and every later call returns that same
  // instance.
  static const auto built_in =
      std::make_shared<const hub_service>(std::string(builtin_hub_url()), std::string(built_in_hub_key_hex()));
  return built_in;
}

std::shared_ptr<const hub_service> hub_service_from_env(const env_reader& env) {
  auto url = env(hub_url_env);
  auto key = env(hub_key_env);
  // An unset or empty variable counts as absent. If only one variable is set, the other keeps its
  // built-in value, for example a custom URL with the built-in key.
  const bool own_url = url && !url->empty();
  const bool own_key = key && !key->empty();
  if (!own_url && !own_key) return built_in_hub_service();
  return std::make_shared<const hub_service>(own_url ? *url : std::string(builtin_hub_url()),
                                             own_key ? *key : std::string(built_in_hub_key_hex()));
}

std::shared_ptr<const hub_service> hub_service_of(const command_context& ctx) {
  return ctx.hub ? ctx.hub : built_in_hub_service();
}

}  // namespace cvn::desktop
