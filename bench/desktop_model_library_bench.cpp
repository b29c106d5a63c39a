// The model library's two costly paths.
//
// Download: a 256 MiB model file (the tiny model's GGUF with incompressible
// padding after it, so its identity still verifies) fetched from the fake
// model hub over loopback by ensure_local_artifact, with the streamed
// SHA-256, the partial file, a "download" event per received piece (turned
// into JSON and handed to a shell that drops it), the rename and the GGUF
// identity check; against the plain baseline of the same bytes: `curl -o`
// into a file, then `sha256sum` of it. Goal: our time at most 1/0.9 of the
// baseline's.
//
// Model list: list_models over a catalog of 50 local profiles whose sizes
// are cached, as every poll after the first one runs. It holds the state's
// lock for the whole call, so this is also how long every other command
// waits behind it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cvn/desktop/core/desktop_runtime.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/shell_host.hpp"
#include "cvn/desktop/models/model_download.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/artifact_local_path.hpp"
#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/fake_model_hub.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/gguf_reader.hpp"
#include "cvn/types/model_identity.hpp"
#include "cvn/types/model_manifest.hpp"

namespace {

using namespace cvn;
using nlohmann::json;
namespace fs = std::filesystem;

// 256 << 20 is 268,435,456 bytes; both download benchmarks report their throughput as iterations
// times this figure, e.g. 5 × 268,435,456 bytes.
constexpr std::uint64_t model_bytes = 256ull << 20;
// The same revision goes into the manifest, the file the fake hub serves and the baseline's URL,
// so both download paths name one artifact.
const std::string revision = "0123456789abcdef0123456789abcdef01234567";

// Counts each event and discards its payload: the download benchmark still pays for turning
// progress into JSON, but not for delivering it. The count is read once after the loop as
// events_per_run.
struct dropping_shell final : desktop::shell_host {
  std::atomic<std::uint64_t> events{0};
  void emit_event(std::string_view, std::string) override { ++events; }
  result<void, desktop::link_error> open_url(const std::string&) override { return {}; }
};

// Every field except the repo, the artifact path, its digest and the three identity hashes is
// fixed. Taking the hashes from `id` is what lets a manifest match the GGUF identity check of the
// file it names.
json manifest_json(const std::string& repo, const std::string& path, const std::string& sha256,
                   const gguf_identity& id) {
  return {{"schema_version", 2},
          {"hf_repo", repo},
          {"hf_revision", revision},
          {"artifact_hashes", json::array({{{"path", path}, {"sha256", sha256}}})},
          {"tokenizer_hash", id.tokenizer_hash},
          {"chat_template_hash", id.chat_template_hash},
          {"architecture_hash", id.architecture_hash},
          {"quantization", {{"method", "Q8_0"}, {"bits", 8}}},
          {"runtime", {{"name", "llama.cpp"}, {"version", "b4500"}, {"build_hash", std::string(64, 'c')}}},
          {"decoding_abi_version", 1},
          {"speculative_capabilities", json::array()}};
}

// The tiny model followed by padding up to model_bytes; answers its digest.
std::string make_model_file(const fs::path& path) {
  // The tiny model's bytes come first, whole, so the padded file still opens as a GGUF with the
  // tiny model's metadata.
  std::ifstream tiny(CVN_BENCH_TINY_MODEL, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(tiny)), std::istreambuf_iterator<char>());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The hasher sees exactly the bytes written, in order, so the returned digest covers the whole
  // file without reading it back.
  sha256_hasher h;
  h.update(bytes);
  std::string block(1 << 20, '\0');
  // xorshift64 needs a nonzero state, since from zero every shift-xor step stays zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;  // xorshift: incompressible, cheap to make
  for (std::uint64_t written = bytes.size(); written < model_bytes;) {
    // Each step yields one 64-bit value spread over 8 bytes, low byte first, so a 1 MiB block
    // takes 131,072 steps.
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      for (int b = 0; b < 8; ++b) block[i + b] = static_cast<char>(x >> (8 * b));
    }
    // The last write is cut short to land exactly on model_bytes. With a 300,000-byte tiny model,
    // 255 full blocks bring `written` to 267,686,880, and the last write is 748,576 bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), model_bytes - written));
    out.write(block.data(), static_cast<std::streamsize>(n));
    h.update(std::string_view(block.data(), n));
    written += n;
  }
  return to_hex(h.finish());
}

// Members initialize in declaration order. `source` must exist before make_model_file writes it,
// and the file must be written before its metadata and digest feed `id` and `manifest`; reordering
// them would read a file not yet made.
struct download_setup {
  testkit::temp_dir dir;
  fs::path source = dir / "served.gguf";
  std::string digest = make_model_file(source);
  gguf_identity id = *gguf_identity_hashes(*read_gguf_metadata(source));
  model_manifest manifest = *read_model_manifest(manifest_json("org/big", "big-Q8_0.gguf", digest, id));
  testkit::fake_model_hub hub;
  desktop::desktop_runtime runtime{2};

  // Serves the padded file under the manifest's repo, revision and path, with the digest the
  // download is checked against.
  download_setup() {
    testkit::model_hub_file f;
    f.repo = "org/big";
    f.revision = revision;
    f.path = "big-Q8_0.gguf";
    f.source = source;
    f.sha256 = digest;
    hub.serve(f);
  }
  // The resolve path of the served file, which the curl baseline fetches directly.
  std::string url() const { return hub.base_url() + "/org/big/resolve/" + revision + "/big-Q8_0.gguf"; }
};

// A function-local static, so the 256 MiB file is made and served once, on first use, and shared
// by both download benchmarks until the program exits.
download_setup& download_fixture() {
  static download_setup s;
  return s;
}

void BM_DownloadWithHashAndEvents(benchmark::State& state) {
  auto& s = download_fixture();
  const fs::path data = s.dir / "data";
  fs::create_directories(data);
  // The store takes the RFC 3339 clock for its timestamps; if it cannot be opened, the benchmark
  // is skipped rather than run without it.
  auto store = store::open_state_store(data / "state.sqlite", &cvn::identity::now_rfc3339);
  if (!store) {
    state.SkipWithError("no state store");
    return;
  }
  node::shared_store shared{{}, *store};
  auto shell = std::make_shared<dropping_shell>();
  // Each progress report becomes a "download" event through the same emit path the app uses, so
  // its JSON cost falls inside the timed span.
  desktop::progress_sink sink = [shell](const desktop::download_progress& p) {
    desktop::emit(*shell, desktop::event_download, desktop::progress_json(p));
  };
  const fs::path final_path = *node::artifact_local_path(data, s.manifest);
  for (auto _ : state) {
    // Removing the finished file is untimed, so each timed run starts with no artifact at its
    // local path and must fetch all of it.
    state.PauseTiming();
    fs::remove(final_path);
    state.ResumeTiming();
    auto got = testkit::wait_for(
        s.runtime.io(),
        desktop::ensure_local_artifact(desktop::open_artifact_store(data, s.hub.base_url()), s.manifest, shared,
                                       s.runtime.blocking(), sink));
    // After SkipWithError the library ends the loop, so a failed download is reported once with
    // its text.
    if (!got) state.SkipWithError(display_text(got.error()).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_bytes));
  // Total events over iterations: five runs that each emit N events give N.
  state.counters["events_per_run"] = static_cast<double>(shell->events.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DownloadWithHashAndEvents)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The baseline: curl -sf exits nonzero on an HTTP error, and the && means sha256sum runs only on a
// complete download. Its output is discarded, so only the time counts.
void BM_CurlThenSha256sum(benchmark::State& state) {
  auto& s = download_fixture();
  const fs::path out = s.dir / "curl.gguf";
  const std::string command =
      "curl -sf -o '" + out.string() + "' '" + s.url() + "' && sha256sum '" + out.string() + "' >/dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha256sum failed (are both installed?)");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_bytes));
}
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A fixed 32000 MB, 8-core profile, so the listing does not depend on the machine that runs the
// benchmark.
asio::awaitable<resource::hardware_profile> bench_machine() {
  resource::hardware_profile hw;
  hw.ram_mb = 32000;
  hw.cpu_cores = 8;
  co_return hw;
}

void BM_ListModels50ProfilesSizesCached(benchmark::State& state) {
  testkit::temp_dir dir;
  desktop::desktop_runtime runtime{2};
  desktop::node_identity_cell identity;
  auto [recorder, memory] = telemetry::new_memory_telemetry();
  desktop::desktop_inner inner;
  inner.data_dir = dir.path();
  // The fake hub takes this node's verifying key.
  auto node_id = identity.get_or_init(dir.path(), *recorder);
  testkit::fake_hub hub(node_id->keys().verifying());
  inner.tracker = hub.base_url();

  const gguf_identity id{std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};
  json profiles = json::array();
  // The same instant serves as the cache entries' check time and as the options' wall clock, so
  // every cached size is zero milliseconds old when listed.
  const std::int64_t now_ms = 1'700'000'000'000;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "model-" + std::to_string(i);
    const json m = manifest_json("org/" + name, name + "-Q4_K_M.gguf", std::string(64, 'a'), id);
    const std::string profile = model_profile_id(*read_model_manifest(m)).text();
    profiles.push_back({{"profile_id", profile}, {"display_name", name}, {"status", "active"}, {"manifest", m}});
    // Sizes grow by 250,000,000 bytes per profile: model-0 is 250 MB and model-49 is 12.5 GB.
    inner.file_check_cache[profile] = desktop::file_check{static_cast<std::uint64_t>(i + 1) * 250'000'000, now_ms};
  }
  const json catalog = hub.signed_catalog(1, "2026-01-05T09:00:00Z", profiles);
  hub.on("GET", "/api/v1/catalog", [&](const testkit::hub_request&) { return testkit::fake_hub::json_reply(200, catalog); });

  auto state_ptr = std::make_shared<desktop::desktop_state>(std::move(inner), recorder, &identity);
  // The hardware cell is filled before the loop, so no timed call pays for producing it.
  testkit::wait_for(runtime.io(), state_ptr->hardware.get_or_init([] { return bench_machine(); }));
  desktop::command_context ctx{state_ptr, std::make_shared<dropping_shell>(), &runtime.blocking(), nullptr,
                               std::make_shared<const desktop::hub_service>(hub.base_url(), hub.hub_key_hex())};
  desktop::model_library_options options = desktop::default_model_library_options();
  options.model_hub = "http://127.0.0.1:9";  // never asked: every size is cached
  options.wall_clock_ms = [now_ms] { return now_ms; };

  for (auto _ : state) {
    auto got = testkit::wait_for(runtime.io(), desktop::list_models_command(ctx, options));
    // Fewer or more than 50 rows, or an error, skips the run with the reason.
    if (!got || got->size() != 50) state.SkipWithError(got ? "wrong row count" : got.error().c_str());
  }
}
// No fixed iteration count, so the library picks how many listings to time.
BENCHMARK(BM_ListModels50ProfilesSizesCached)->Unit(benchmark::kMillisecond);

}  // namespace
