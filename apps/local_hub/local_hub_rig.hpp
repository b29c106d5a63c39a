#pragma once
// The stand-in hub inside a test or benchmark process, for nodes run by the
// node harness (cvn/testkit/node_harness.hpp): the catalog of the tiny model
// (and, when a test asks, of the tiny model of another family),
// the public statistics of what is registered, membership with every device
// approved at once, and a model hub that serves the tiny model's file. endpoint() is what the
// harness hands its nodes; registered() reads the hub's roster.
//
// Built on the test thread; the hub's own threads serve the nodes. Compile
// local_hub.cpp into the program that includes this.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cvn/identity/timestamp.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/types/cloud_manifest.hpp"
#include "cvn/testkit/node_harness.hpp"
#include "local_hub.hpp"

namespace cvn::local_hub {

struct hub_rig {
  testkit::fake_hub hub{std::nullopt, testkit::fake_hub_options{}};
  testkit::hub_membership members = install_membership_routes(hub);
  testkit::fake_model_hub files;
  std::string profile_id;  // the tiny model's

  hub_rig() {
    auto engine = pinned_engine_build();
    if (!engine) throw std::runtime_error(engine.error());
    auto model = describe_model(testkit::tiny_model_path(), *engine);
    if (!model) throw std::runtime_error(model.error());
    profile_id = model->profile_id;
    local_ = *model;
    install_catalog_route(hub, {*model});
    install_stats_route(hub, members);
    files.serve(hub_file(*model));
  }

  testkit::hub_endpoint endpoint() const {
    std::string key = hub.hub_key_hex();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return {hub.base_url(), key, files.base_url()};
  }

  // Lists the tiny model of another family (testkit::tiny_other_model_path)
  // after the tiny model, which stays the default entry, and serves its
  // file; returns its profile id.
  std::string add_other_family_model() {
    auto engine = pinned_engine_build();
    if (!engine) throw std::runtime_error(engine.error());
    auto other = describe_model(testkit::tiny_other_model_path(), *engine);
    if (!other) throw std::runtime_error(other.error());
    install_catalog_route(hub, {local_, *other});
    files.serve(hub_file(*other));
    return other->profile_id;
  }

  // Lists a cloud model of `provider` after the tiny model (which stays the
  // default entry); returns its profile id.
  std::string add_cloud_profile(cloud_provider provider, std::string model) {
    cloud_manifest m;
    m.schema_version = 2;
    m.provider = provider;
    m.model = std::move(model);
    m.context_tokens = 8192;
    m.max_output_tokens = 1024;
    const std::string id = cloud_profile_id(m).text();
    nlohmann::json profiles = nlohmann::json::array(
        {{{"profile_id", local_.profile_id}, {"display_name", local_.display_name}, {"status", "active"},
          {"manifest", local_.manifest}},
         {{"profile_id", id}, {"display_name", m.model}, {"status", "active"},
          {"manifest", nlohmann::json::parse(cloud_manifest_json(m))}}});
    const nlohmann::json catalog = hub.signed_catalog(2, identity::now_rfc3339(), profiles);
    hub.on("GET", "/api/v1/catalog",
           [catalog](const testkit::hub_request&) { return testkit::fake_hub::json_reply(200, catalog); });
    return id;
  }

  // The addresses of the latest registration of `installation`, if any.
  std::optional<std::vector<std::string>> registered(const std::string& installation) const {
    std::optional<std::vector<std::string>> out;
    for (const auto& r : members.registrations()) {
      if (r.installation_id == installation) out = r.body.at("addresses").get<std::vector<std::string>>();
    }
    return out;
  }
  // The peer id `installation` registered with; "" before its registration.
  std::string peer_id_of(const std::string& installation) const {
    for (const auto& r : members.registrations())
      if (r.installation_id == installation) return r.body.at("peerId").get<std::string>();
    return {};
  }

 private:
  served_model local_;
};

}  // namespace cvn::local_hub
