/*
 * Checks how a model artifact is fetched, verified and recorded locally, then how the download
 * command picks and selects a catalog model. download_fixture serves the tiny model from a fake
 * model hub and opens a state store in the fixture directory. Its ensure() runs
 * ensure_local_artifact with a progress sink, so the tests can inspect the GET count, progress,
 * the partial file and the artifact record. The command tests use model_fixture, which publishes a
 * signed catalog, and they inspect the emitted download events and the in-memory selection.
 */
#include "cvn/desktop/models/model_download.hpp"
#include "cvn/identity/timestamp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "cvn/node/artifact_local_path.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/store/state_store.hpp"
#include "model_fixture.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::model_fixture;
using test::tiny_model;

// The name's extension is swapped for ".part", and ".part" is appended when there is none.
// ".hidden" counts as having no extension, so it becomes ".hidden.part". "trailing." loses its
// lone dot and becomes "trailing.part".
TEST(ModelDownload, PartialFileNames) {
  struct name_case {
    const char* name;
    const char* part;
  };
  const std::vector<name_case> cases = {
      {"Model-Q4_K_M.gguf", "Model-Q4_K_M.part"},
      {"a.b.gguf", "a.b.part"},
      {"model", "model.part"},
      {".hidden", ".hidden.part"},
      {"trailing.", "trailing.part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(partial_path_of(fs::path("/d/models/p") / c.name), fs::path("/d/models/p") / c.part);
  }
}

struct download_fixture : model_fixture {
  tiny_model tiny;
  model_manifest manifest = *read_model_manifest(tiny.manifest);
  // This is where a verified artifact lands for this manifest; the partial file sits beside it.
  fs::path final_path = *node::artifact_local_path(f.dir.path(), manifest);
  store::state_store store = *store::open_state_store(f.dir / "state.sqlite", &identity::now_rfc3339);
  // The store is shared with the download code, which writes the artifact record into it.
  node::shared_store shared{{}, store};
  std::vector<download_progress> progress;
  // The sink may be called off the test thread, so pushes into progress are serialised.
  std::mutex progress_mutex;

  download_fixture() { model_hub.serve(tiny.file()); }

  // Each call opens the artifact store afresh, so state carries over between calls only through
  // the files and the state store.
  result<local_artifact, artifact_error> ensure() {
    progress_sink sink = [this](const download_progress& p) {
      std::lock_guard l(progress_mutex);
      progress.push_back(p);
    };
    return f.run(ensure_local_artifact(open_artifact_store(f.dir.path(), model_hub.base_url()), manifest, shared,
                                       f.runtime.blocking(), sink));
  }
  std::size_t gets() const { return model_hub_requests("GET").size(); }
  // A partial file left after a run, whether it succeeded or failed, means a cleanup step was
  // skipped.
  bool part_exists() const { return fs::exists(partial_path_of(final_path)); }
};

TEST(ModelDownload, FetchesHashesAndVerifiesWithProgress) {
  download_fixture d;
  auto got = d.ensure();
  ASSERT_TRUE(got) << display_text(got.error());
  // The artifact's folders are not reproduced: the file lies in the profile's folder.
  std::string folder = d.tiny.profile_id;
  std::replace(folder.begin(), folder.end(), ':', '_');
  EXPECT_EQ(got->path, d.f.dir / "models" / folder / "tiny-Q8_0.gguf");
  EXPECT_EQ(got->bytes, d.tiny.bytes.size());
  EXPECT_EQ(test::file_bytes(got->path), d.tiny.bytes);
  EXPECT_FALSE(d.part_exists());
  // The address keeps the whole artifact path.
  EXPECT_EQ(d.model_hub_requests("GET").at(0).target,
            "/org/tiny/resolve/" + std::string(test::test_revision) + "/gguf/tiny-Q8_0.gguf");

  ASSERT_FALSE(d.progress.empty());
  std::uint64_t last = 0;
  // Each report must move strictly forward with the declared total, ending at the full file size.
  for (const auto& p : d.progress) {
    EXPECT_GT(p.done, last);
    EXPECT_EQ(p.total, d.tiny.bytes.size());
    last = p.done;
  }
  EXPECT_EQ(last, d.tiny.bytes.size());

  // A successful fetch leaves a "verified" record whose size and path match the file.
  auto row = d.store.get_artifact_record(d.tiny.profile_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, "verified");
  EXPECT_EQ((*row)->bytes, static_cast<std::int64_t>(d.tiny.bytes.size()));
  EXPECT_EQ((*row)->path, got->path.string());
}

TEST(ModelDownload, KeepsAFileWithTheRightDigestAndReplacesAWrongOne) {
  download_fixture d;
  fs::create_directories(d.final_path.parent_path());
  // A file already in place with the right digest is kept without any request or progress. It
  // still gets a record.
  fs::copy_file(testkit::tiny_model_path(), d.final_path);
  auto kept = d.ensure();
  ASSERT_TRUE(kept) << display_text(kept.error());
  EXPECT_EQ(d.model_hub.requests().size(), 0u);
  EXPECT_TRUE(d.progress.empty());
  EXPECT_TRUE(d.store.get_artifact_record(d.tiny.profile_id)->has_value());

  // Overwriting the file with other bytes makes the digest differ, so the next run fetches again,
  // exactly once.
  std::ofstream(d.final_path, std::ios::trunc) << "damaged";
  auto replaced = d.ensure();
  ASSERT_TRUE(replaced) << display_text(replaced.error());
  EXPECT_EQ(d.gets(), 1u);
  EXPECT_EQ(test::file_bytes(d.final_path), d.tiny.bytes);
}

TEST(ModelDownload, AnswerWithoutALengthGivesNoTotal) {
  download_fixture d;
  auto file = d.tiny.file();
  // Without a Content-Length there is no total, and progress_json writes it as null.
  file.declare_length = false;
  d.model_hub.serve(file);
  auto got = d.ensure();
  ASSERT_TRUE(got) << display_text(got.error());
  ASSERT_FALSE(d.progress.empty());
  for (const auto& p : d.progress) EXPECT_EQ(p.total, std::nullopt);
  EXPECT_EQ(progress_json(d.progress.back()), (json{{"done", d.tiny.bytes.size()}, {"total", nullptr}}));
}

TEST(ModelDownload, LeftoverPartialFileIsTruncated) {
  download_fixture d;
  fs::create_directories(d.final_path.parent_path());
  // The leftover is 4096 bytes longer than the real file. If it were appended to, or only
  // overwritten, the extra bytes would remain and the digest would differ.
  std::ofstream(partial_path_of(d.final_path)) << std::string(d.tiny.bytes.size() + 4096, 'x');
  auto got = d.ensure();
  ASSERT_TRUE(got) << display_text(got.error());
  EXPECT_EQ(test::file_bytes(d.final_path), d.tiny.bytes);
  EXPECT_FALSE(d.part_exists());
}

TEST(ModelDownload, FailuresLeaveNoPartialFile) {
  struct failure_case {
    const char* name;
    std::function<void(testkit::model_hub_file&)> fault;
    // Each case produces its own text, because two depend on the fixture's URL and digest.
    std::function<std::string(const download_fixture&)> want;  // the whole text, or a prefix ending in "…"
  };
  const std::string body(1000, 'e');
  const std::vector<failure_case> cases = {
      {"not_found_keeps_200_characters",
       [&](testkit::model_hub_file& f) {
         f.status = 404;
         // The body is 1001 characters in 1002 bytes, and the error keeps the first 200
         // characters: "é" plus 199 "e".
         f.error_body = "\u00E9" + body;  // a two-byte character first: 200 characters, not bytes
       },
       [&](const download_fixture&) { return "http 404: \u00E9" + body.substr(0, 199); }},
      {"cut_short", [](testkit::model_hub_file& f) { f.cut_after = 100'000; },
       [](const download_fixture& d) {
         return "network: request or response body error for url (" + d.model_hub.base_url() +
                testkit::fake_model_hub::file_address(d.tiny.file()) + ")";
       }},
      {"wrong_bytes", [](testkit::model_hub_file& f) { f.wrong_bytes = true; },
       [](const download_fixture& d) {
         // wrong_bytes is expected to flip the low bit of the last byte, so the "got" digest is
         // that of the flipped copy.
         std::string bad = d.tiny.bytes;
         bad.back() = static_cast<char>(bad.back() ^ 0x01);
         return "artifact sha256 mismatch: expected " + d.tiny.sha256 + ", got " + sha256_hex(bad);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download_fixture d;
    auto file = d.tiny.file();
    c.fault(file);
    d.model_hub.serve(file);
    auto got = d.ensure();
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), c.want(d));
    // Every failure removes the partial file, creates no final file and writes no record.
    EXPECT_FALSE(d.part_exists());
    EXPECT_FALSE(fs::exists(d.final_path));
    EXPECT_FALSE(d.store.get_artifact_record(d.tiny.profile_id)->has_value());
  }
}

TEST(ModelDownload, IdentityFailureKeepsTheFileAndIsNotFetchedAgain) {
  download_fixture d;
  json other = d.tiny.manifest;
  // Changing the tokenizer hash alters the profile id, and so the local path recomputed below. The
  // digest still matches, so only the GGUF identity check fails.
  other["tokenizer_hash"] = std::string(64, '9');
  d.manifest = *read_model_manifest(other);
  d.final_path = *node::artifact_local_path(d.f.dir.path(), d.manifest);
  // The file stays after the first failure, so the second run finds it and fails identity again
  // without downloading.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto got = d.ensure();
    ASSERT_FALSE(got);
    EXPECT_TRUE(display_text(got.error()).starts_with("gguf identity verification failed: re-derived ("))
        << display_text(got.error());
    EXPECT_TRUE(fs::exists(d.final_path));
  }
  EXPECT_EQ(d.gets(), 1u);
}

// Two runs for one file take turns: the second finds the first's file.
TEST(ModelDownload, ConcurrentRunsForOneFileFetchOnce) {
  download_fixture d;
  auto file = d.tiny.file();
  // The delay keeps the first download in flight while the second run starts, so the two really
  // overlap.
  file.delay = std::chrono::milliseconds(300);
  d.model_hub.serve(file);
  auto run = [&] {
    return ensure_local_artifact(open_artifact_store(d.f.dir.path(), d.model_hub.base_url()), d.manifest, d.shared,
                                 d.f.runtime.blocking(), {});
  };
  auto first = std::async(std::launch::async, [&] { return d.f.run(run()); });
  auto second = std::async(std::launch::async, [&] { return d.f.run(run()); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << display_text(a.error());
  ASSERT_TRUE(b) << display_text(b.error());
  // One GET across both runs shows the second waited for the first and reused its file.
  EXPECT_EQ(d.gets(), 1u);
  EXPECT_EQ(test::file_bytes(d.final_path), d.tiny.bytes);
}

TEST(DownloadModelCommand, PreparesTheCatalogsFirstModelAndSelectsItInMemory) {
  // A profile selected earlier is replaced by the one the command downloads.
  model_fixture m([](desktop_inner& s) { s.profile_id = "cvn1:earlier"; });
  tiny_model tiny;
  m.model_hub.serve(tiny.file());
  // The local model comes first, and the command takes it. The cloud entry after it is never
  // reached.
  m.publish(json::array({test::catalog_entry("Tiny", tiny.manifest),
                         test::catalog_entry("Cloud", test::cloud_manifest_json())}));
  auto got = m.f.run(download_model_command(m.f.ctx(), m.options));
  ASSERT_TRUE(got) << got.error();
  std::string folder = tiny.profile_id;
  std::replace(folder.begin(), folder.end(), ':', '_');
  const fs::path path = m.f.dir / "models" / folder / "tiny-Q8_0.gguf";
  EXPECT_EQ(*got, (json{{"bytes", tiny.bytes.size()},
                        {"display_name", "Tiny"},
                        {"path", path.string()},
                        {"profile_id", tiny.profile_id}}));
  EXPECT_FALSE(m.download_events().empty());
  // The last download event carries the full size as both done and total.
  EXPECT_EQ(m.download_events().back(), (json{{"done", tiny.bytes.size()}, {"total", tiny.bytes.size()}}));
  {
    auto inner = m.f.lock();
    EXPECT_EQ(inner->profile_id, tiny.profile_id);
    ASSERT_TRUE(inner->artifact);
    EXPECT_EQ(inner->artifact->path, path.string());
    EXPECT_EQ(inner->artifact->bytes, tiny.bytes.size());
  }
  // In memory only: no settings file is written.
  EXPECT_FALSE(fs::exists(m.f.dir / "config.json"));
}

TEST(DownloadModelCommand, Refusals) {
  model_fixture m;
  // A catalog whose first entry is a cloud model is refused with the cloud text, using the entry's
  // display name.
  m.publish(json::array({test::catalog_entry("Cloud Chat", test::cloud_manifest_json())}));
  auto cloud = m.f.run(download_model_command(m.f.ctx(), m.options));
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error(),
            "Cloud Chat is a cloud model \u2014 it has no local download; join it from the model picker (it serves "
            "through your cloud API key)");
  // Republishing replaces the hub's catalog handler, so the next run sees an empty catalog.
  m.publish(json::array());
  auto empty = m.f.run(download_model_command(m.f.ctx(), m.options));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "catalog has no active profile");
  // Neither refusal selects an artifact or emits download progress.
  EXPECT_FALSE(m.f.lock()->artifact);
  EXPECT_TRUE(m.download_events().empty());
}

}  // namespace
}  // namespace cvn::desktop
