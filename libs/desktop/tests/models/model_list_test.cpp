/*
 * Tests list_models_command. It joins the published catalog with artifact records in the state
 * store, files already on disk, remote file sizes from HEAD requests to the model hub, and the
 * cached hardware profile. It then orders the rows and stores them as picker_rows. Remote sizes
 * are cached per profile for 600 seconds and bounded by size_query_limit; an unknown size turns
 * into null hw and fit. A failed catalog fetch is retried once and logged as a catalog.error
 * event, and the last test prints the cached hardware profile through analyze_hardware_command.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "cvn/desktop/models/model_fit.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/artifact_local_path.hpp"
#include "cvn/store/state_store.hpp"
#include "model_fixture.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::catalog_entry;
using test::model_fixture;
using test::model_manifest_json;

// 16000 MB of RAM, 8 cores and no GPU, so local rows can reach ram_only but no GPU tier.
asio::awaitable<resource::hardware_profile> fixed_machine() {
  resource::hardware_profile hw;
  hw.ram_mb = 16000;
  hw.cpu_cores = 8;
  co_return hw;
}

// A made-up local model whose file the model hub serves with `bytes` bytes.
struct made_up {
  std::string name;
  std::string bytes;
  // The sha256 field is the hash of bytes, matching what the fake model hub serves for this model.
  // The quant is Q4_K_M at 4 bits.
  json manifest = model_manifest_json("org/" + name, name + "-Q4_K_M.gguf", sha256_hex(bytes), std::nullopt,
                                      "Q4_K_M", 4);
  // Declared after manifest, so it is initialised from the manifest already built.
  std::string profile_id = test::profile_of(manifest);

  // Describes the file the fake model hub serves for this model: the manifest's repo and file
  // name, at the test revision, with the given bytes.
  testkit::model_hub_file file() const {
    testkit::model_hub_file f;
    f.repo = "org/" + name;
    f.revision = std::string(test::test_revision);
    f.path = name + "-Q4_K_M.gguf";
    f.bytes = bytes;
    return f;
  }
};

struct list_fixture : model_fixture {
  // Seeds the hardware cache with fixed_machine before any listing, so every list sees a known
  // profile.
  list_fixture() { f.run(f.state->hardware.get_or_init([] { return fixed_machine(); })); }

  body_result list() { return f.run(list_models_command(f.ctx(), options)); }
  // Counts HEAD requests to the model hub, which these tests treat as remote size lookups.
  std::size_t heads() const { return model_hub_requests("HEAD").size(); }
  std::vector<json> catalog_errors() {
    std::vector<json> out;
    for (auto& e : f.events())
      if (e["event"] == "catalog.error") out.push_back(e);
    return out;
  }
};

// Returns JSON null when no row has the id.
json row_of(const json& rows, const std::string& profile_id) {
  for (const auto& r : rows)
    if (r["profile_id"] == profile_id) return r;
  return nullptr;
}

TEST(ModelList, UnquantizedWeightsShowTheirOwnWidth) {
  // The manifest's bit field holds 1 to 8: a catalog lists unquantized
  // weights at 8, and the method names their width.
  struct width_case {
    std::string method;
    int manifest_bits;
    std::string shown;
    int bits;
  };
  // Unquantized methods show their true width (F32 as 32, F16 and bf16 as 16) even though the
  // manifest says 8. Quantized methods and the 8-bit F8_E4M3 keep the manifest's bits. The method
  // text keeps its case.
  const std::vector<width_case> cases = {
      {"F32", 8, "F32 (32 bit)", 32}, {"F16", 8, "F16 (16 bit)", 16}, {"bf16", 8, "bf16 (16 bit)", 16},
      {"Q8_0", 8, "Q8_0 (8 bit)", 8}, {"Q4_K_M", 4, "Q4_K_M (4 bit)", 4}, {"F8_E4M3", 8, "F8_E4M3 (8 bit)", 8},
  };
  list_fixture l;
  json entries = json::array();
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const json manifest = model_manifest_json("org/w-" + c.method, "w-" + c.method + ".gguf", std::string(64, 'e'),
                                              std::nullopt, c.method, c.manifest_bits);
    ids.push_back(test::profile_of(manifest));
    entries.push_back(catalog_entry(c.method, manifest));
  }
  l.publish(entries);
  auto got = l.list();
  ASSERT_TRUE(got) << got.error();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    const json row = row_of(*got, ids[i]);
    EXPECT_EQ(row["quantization"], cases[i].shown);
    EXPECT_EQ(row["quant_bits"], cases[i].bits);
    EXPECT_EQ(row["quant_method"], cases[i].method);
  }
}

TEST(ModelList, JoinsTheCatalogWithFilesSizesAndHardware) {
  list_fixture l;
  // Four rows with four size sources. recorded gets an artifact record, on_disk a file at its
  // local path but no record, remote only the hub, and the cloud entry none.
  made_up recorded{"recorded", "x"};
  made_up on_disk{"ondisk", std::string(2'500'000, 'd')};
  made_up remote{"remote", std::string(1'500'000, 'r')};
  l.model_hub.serve(on_disk.file());
  l.model_hub.serve(remote.file());
  l.publish(json::array({catalog_entry("Recorded", recorded.manifest), catalog_entry("On disk", on_disk.manifest),
                         catalog_entry("Remote", remote.manifest),
                         catalog_entry("Cloud chat", test::cloud_manifest_json())}));
  {
    auto store = store::open_state_store(l.f.dir / "state.sqlite", &identity::now_rfc3339);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put_artifact_record(recorded.profile_id, "/x", std::string(64, 'a'), 12'345'678, "verified"));
  }
  const fs::path disk_path = *node::artifact_local_path(l.f.dir.path(), *read_model_manifest(on_disk.manifest));
  fs::create_directories(disk_path.parent_path());
  std::ofstream(disk_path) << "partial or not, it is there";
  // Marks remote as the selected profile, which its row reports as selected: true.
  l.f.lock()->profile_id = remote.profile_id;

  auto got = l.list();
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 4u);

  // The recorded 12,345,678 bytes floor to a 12 MB download.
  const json hw_12 = hardware_fit_explanation(12'345'678);
  EXPECT_EQ(row_of(*got, recorded.profile_id),
            (json{{"census_chip", "census n/a"}, {"display_name", "Recorded"}, {"downloaded", {{"bytes", 12'345'678}}},
                  {"feasible", true}, {"fit", "ram_only"}, {"hw", hw_12}, {"peers", nullptr},
                  {"profile_id", recorded.profile_id}, {"quant_bits", 4}, {"quant_method", "Q4_K_M"},
                  {"quantization", "Q4_K_M (4 bit)"}, {"recommended", true}, {"runtime", "b4500"},
                  {"selected", false}}));
  EXPECT_EQ(row_of(*got, recorded.profile_id)["hw"]["download_mb"], 12);
  // A file on disk without a record: bytes 0, and the size from the hub.
  EXPECT_EQ(row_of(*got, on_disk.profile_id)["downloaded"], (json{{"bytes", 0}}));
  // 2,500,000 bytes from the HEAD answer floor to 2 MB, and remote's 1,500,000 to 1.
  EXPECT_EQ(row_of(*got, on_disk.profile_id)["hw"]["download_mb"], 2);
  // With nothing on disk and no record, downloaded is null rather than zero.
  EXPECT_EQ(row_of(*got, remote.profile_id)["downloaded"], nullptr);
  EXPECT_EQ(row_of(*got, remote.profile_id)["hw"]["download_mb"], 1);
  EXPECT_EQ(row_of(*got, remote.profile_id)["selected"], true);
  const std::string cloud_id = test::profile_of(test::cloud_manifest_json());
  // A cloud row carries provider and model instead of hw, fit and quant fields. It stays feasible
  // and is not recommended.
  EXPECT_EQ(row_of(*got, cloud_id),
            (json{{"census_chip", "census n/a"}, {"display_name", "Cloud chat"}, {"downloaded", {{"bytes", 0}}},
                  {"feasible", true}, {"fit", nullptr}, {"hw", nullptr}, {"is_cloud", true},
                  {"model", "deepseek-chat"}, {"peers", nullptr}, {"profile_id", cloud_id}, {"provider", "deepseek"},
                  {"recommended", false}}));
  // The recorded size costs no request; the others one each; the cloud none.
  const auto heads = l.model_hub_requests("HEAD");
  ASSERT_EQ(heads.size(), 2u);
  // The first HEAD belongs to on_disk, following catalog order, and targets the address the fake
  // hub derives from its file.
  EXPECT_EQ(heads[0].target, testkit::fake_model_hub::file_address(on_disk.file()));
  // The three local rows are recommended and of one tier: by name; the
  // cloud row is not recommended.
  std::vector<std::string> order;
  for (const auto& r : *got) order.push_back(r["display_name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"On disk", "Recorded", "Remote", "Cloud chat"}));
  // The command also stores exactly the returned rows as picker_rows.
  EXPECT_EQ(l.f.lock()->picker_rows, std::vector<json>(got->begin(), got->end()));
}

TEST(ModelList, SizesAreAskedOncePer600Seconds) {
  list_fixture l;
  made_up remote{"remote", std::string(1'500'000, 'r')};
  l.model_hub.serve(remote.file());
  l.publish(json::array({catalog_entry("Remote", remote.manifest)}));
  // Time comes from the fixture's now_ms, so the cache window is tested at its exact edges.
  const std::int64_t start = l.now_ms;

  ASSERT_TRUE(l.list());
  l.now_ms = start + 599'000;
  ASSERT_TRUE(l.list());
  // At 599 s the cached size is still fresh and no second HEAD goes out.
  EXPECT_EQ(l.heads(), 1u);
  l.now_ms = start + 600'000;
  ASSERT_TRUE(l.list());
  // At exactly 600 s the entry is stale, so the window is half-open.
  EXPECT_EQ(l.heads(), 2u);
  // An entry from the future counts as fresh.
  l.now_ms = start;
  ASSERT_TRUE(l.list());
  EXPECT_EQ(l.heads(), 2u);

  // A refresh that fails leaves the size unknown, and the stale entry as it
  // was: the next call asks again.
  auto missing = remote.file();
  missing.status = 404;
  l.model_hub.serve(missing);
  // The 404 at 1,200 s leaves hw and fit null, yet the row stays feasible and unrecommended.
  // checked_at_ms still shows the 600 s lookup.
  l.now_ms = start + 1'200'000;
  auto got = l.list();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0]["hw"], nullptr);
  EXPECT_EQ((*got)[0]["fit"], nullptr);
  EXPECT_EQ((*got)[0]["feasible"], true);
  EXPECT_EQ((*got)[0]["recommended"], false);
  EXPECT_EQ(l.f.lock()->file_check_cache.at(remote.profile_id).checked_at_ms, start + 600'000);
  ASSERT_TRUE(l.list());
  // Four HEADs: the two earlier ones, the failed one, and another on the very next call, since the
  // failure did not renew the entry.
  EXPECT_EQ(l.heads(), 4u);

  // No declared length: unknown too.
  auto unsized = remote.file();
  unsized.declare_length = false;
  l.model_hub.serve(unsized);
  auto no_length = l.list();
  ASSERT_TRUE(no_length);
  EXPECT_EQ((*no_length)[0]["hw"], nullptr);
}

TEST(ModelList, ASilentSizeRequestCostsItsLimit) {
  list_fixture l;
  // A 200 ms limit against a five-minute delay abandons the lookup. The size is unknown and
  // nothing enters the cache.
  l.options.size_query_limit = std::chrono::milliseconds(200);
  made_up remote{"remote", "r"};
  auto silent = remote.file();
  silent.delay = std::chrono::minutes(5);
  l.model_hub.serve(silent);
  l.publish(json::array({catalog_entry("Remote", remote.manifest)}));
  auto got = l.list();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)[0]["hw"], nullptr);
  EXPECT_TRUE(l.f.lock()->file_check_cache.empty());
}

TEST(ModelList, RetriesAFailedCatalogOnce) {
  list_fixture l;
  made_up remote{"remote", "r"};
  l.model_hub.serve(remote.file());
  const json good = l.hub.signed_catalog(1, "2026-01-05T09:00:00Z", json::array({catalog_entry("Remote", remote.manifest)}));
  // Atomic because both the handler and the test body change it. Each catalog GET decrements it
  // and fails while it was positive.
  std::atomic<int> fails_left = 1;
  l.hub.on("GET", "/api/v1/catalog", [&](const testkit::hub_request&) {
    if (fails_left-- > 0) return testkit::fake_hub::error_reply(503, "unavailable", "try later", true);
    return testkit::fake_hub::json_reply(200, good);
  });
  auto once = l.list();
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(once->size(), 1u);
  auto errors = l.catalog_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "warn");
  EXPECT_TRUE(errors[0]["error"].get<std::string>().starts_with("tracker: ")) << errors[0];
  EXPECT_EQ(errors[0]["tracker"], l.hub.base_url());
  // The fields in the order the event gives them.
  const std::string line = l.f.log->lines().back();
  EXPECT_LT(line.find("\"error\""), line.find("\"tracker\""));

  // Two failures use up the single retry. The call fails with the tracker and "retried once"
  // appended.
  fails_left = 2;
  auto twice = l.list();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("tracker: ")) << twice.error();
  EXPECT_TRUE(twice.error().ends_with(" (tracker " + l.hub.base_url() + ", retried once)")) << twice.error();
  EXPECT_EQ(l.catalog_errors().size(), 2u);  // one per call, none for the second failure
  // The last good list stays.
  EXPECT_EQ(l.f.lock()->picker_rows.size(), 1u);
}

TEST(ModelList, ClientThatCannotBeBuiltFailsWithItsText) {
  list_fixture l;
  l.f.lock()->tracker = "http://203.0.113.9";  // plain http off this machine
  // Building the client fails first: an error text, no catalog.error event and no request to the
  // tracker.
  auto got = l.list();
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  EXPECT_TRUE(l.catalog_errors().empty());
  EXPECT_TRUE(l.hub.requests().empty());
}

TEST(ModelList, CensusCountsAndChips) {
  list_fixture l;
  made_up three{"three", "3"};
  made_up five{"five", "5"};
  made_up absent{"absent", "0"};
  for (const auto* m : {&three, &five, &absent}) l.model_hub.serve(m->file());
  // Every row is recommended (1 byte each), the same tier: counts decide.
  l.publish(json::array({catalog_entry("A three", three.manifest), catalog_entry("B absent", absent.manifest),
                         catalog_entry("C five", five.manifest)}));
  auto none = l.list();
  ASSERT_TRUE(none);
  for (const auto& r : *none) {
    EXPECT_EQ(r["peers"], nullptr);
    EXPECT_EQ(r["census_chip"], "census n/a");
  }
  // Once the census is set, each row gets its count (0 for a profile not in the map) and a chip
  // text.
  l.f.lock()->census_counts =
      std::make_shared<const census_map>(census_map{{three.profile_id, 3}, {five.profile_id, 5}});
  auto held = l.list();
  ASSERT_TRUE(held);
  std::vector<std::pair<std::string, json>> seen;
  for (const auto& r : *held) seen.emplace_back(r["census_chip"], r["peers"]);
  // Counts override the name order A, B, C: five (5) first, then three (3), then absent with 0 as
  // "first peer".
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, json>>{{"5 peers", 5}, {"3 peers", 3}, {"first peer", 0}}));
}

TEST(ModelList, EmptyCatalogIsAnEmptyList) {
  list_fixture l;
  // A placeholder row shows that an empty catalog clears picker_rows instead of keeping the last
  // list.
  l.f.lock()->picker_rows = {json::object()};
  l.publish(json::array());
  auto got = l.list();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, json::array());
  EXPECT_TRUE(l.f.lock()->picker_rows.empty());
}

TEST(AnalyzeHardware, WritesTheProbedProfile) {
  test::command_fixture f;
  auto probe = []() -> asio::awaitable<resource::hardware_profile> {
    resource::hardware_profile hw;
    hw.ram_mb = 17179;
    hw.cpu_cores = 12;
    hw.gpu = resource::gpu_device{"Radeon", 12288};
    co_return hw;
  };
  f.run(f.state->hardware.get_or_init(probe));
  auto got = f.run(analyze_hardware_command(f.ctx()));
  ASSERT_TRUE(got);
  // Keys come out sorted, and the GPU nests as name plus vram_mb.
  EXPECT_EQ(got->dump(), R"({"cpu_cores":12,"gpu":{"name":"Radeon","vram_mb":12288},"ram_mb":17179})");

  test::command_fixture bare;
  bare.run(bare.state->hardware.get_or_init([] { return fixed_machine(); }));
  // Without a GPU the key is still present, as null.
  EXPECT_EQ(bare.run(analyze_hardware_command(bare.ctx()))->dump(), R"({"cpu_cores":8,"gpu":null,"ram_mb":16000})");
}

}  // namespace
}  // namespace cvn::desktop
