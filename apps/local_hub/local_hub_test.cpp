#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/http_client.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/tracker_api/catalog.hpp"
#include "cvn/types/digest.hpp"
#include "local_hub.hpp"

namespace cvn::local_hub {
namespace {

using nlohmann::json;

TEST(LocalHub, KeyIsMadeOnceOwnerOnly) {
  testkit::temp_dir dir;
  const fs::path file = dir / "hub" / "hub.key";
  auto first = load_or_create_hub_key(file);
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = load_or_create_hub_key(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), first->public_key());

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
  install_stats_route(hub);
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

  auto stats = testkit::http_request(port, "GET", "/api/v1/stats");
  EXPECT_EQ(json::parse(stats.body), json::parse(R"({"peersOnline":0,"models":[]})"));

  testkit::fake_model_hub files;
  files.serve(hub_file(*model));
  auto file = testkit::http_request(files.port(), "GET", testkit::fake_model_hub::file_address(hub_file(*model)));
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(sha256_hex(file.body), model->manifest["artifact_hashes"][0]["sha256"]);
  EXPECT_EQ(file.body.size(), model->bytes);
  EXPECT_EQ(testkit::http_request(files.port(), "GET", "/local/tiny/resolve/other/tiny.gguf").status, 404);
  // The listing names the file as the manifest does.
  auto tree = testkit::http_request(files.port(), "GET", "/api/models/local/tiny/tree/" + model->hf_revision);
  ASSERT_EQ(tree.status, 200);
  const json entry = json::parse(tree.body).at(0);
  EXPECT_EQ(entry["path"], model->artifact_path);
  EXPECT_EQ(entry["size"], model->bytes);
  EXPECT_EQ(entry["lfs"]["oid"], model->manifest["artifact_hashes"][0]["sha256"]);
}

}  // namespace
}  // namespace cvn::local_hub
