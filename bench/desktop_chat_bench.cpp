// A local chat turn through send_chat against the same streamed request
// posted straight to the node's gateway by a plain libcurl reader, on one
// node with the tiny model: time to the first text and tokens per second
// over the whole turn. Both run in turn within each iteration, so that the
// load of a shared machine falls on both alike. Beside them, the composed
// tier's tokens per second for the same greedy turn (the node's engine
// drafting, the in-process family engine verifying).
// Run: build/bench/bench_desktop_chat.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "cvn/desktop/chat/chat_command.hpp"
#include "cvn/desktop/chat/composed_chat.hpp"
#include "cvn/desktop/chat/local_chat_turn.hpp"
#include "cvn/desktop/chat/reply_language_hint.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "node_bench_host.hpp"

namespace {

using namespace cvn;
using clock_type = std::chrono::steady_clock;
// The same cap applies to the direct request and to every send_chat turn, so their token rates
// compare like for like.
constexpr std::uint32_t tokens_per_run = 96;
constexpr std::string_view profile = "bench-profile";
constexpr std::string_view user_text = "Hello there";

// Notes when the first "chat-delta" of a turn reaches the page.
struct timing_shell final : desktop::shell_host {
  // Zero means no delta has arrived in this turn yet; otherwise it holds the steady_clock
  // time_since_epoch count of the first one, which through_send_chat turns back into a time point.
  std::atomic<std::int64_t> first_delta_ns{0};
  void emit_event(std::string_view name, std::string) override {
    if (name != "chat-delta") return;
    std::int64_t none = 0;
    // The exchange succeeds only while the value is still zero, so later deltas of the same turn
    // never move the first-text time; through_send_chat resets it to zero before each turn.
    first_delta_ns.compare_exchange_strong(none, clock_type::now().time_since_epoch().count());
  }
  // Links are never opened; reporting success keeps the shell from failing a turn over one.
  result<void, desktop::link_error> open_url(const std::string&) override { return {}; }
};

// Holds one node on the tiny model, a loaded family engine and the desktop state that send_chat
// works on.
struct chat_fixture {
  bench::node_host host;
  testkit::temp_dir dir;
  desktop::node_identity_cell identity;
  std::shared_ptr<desktop::desktop_state> state;
  std::shared_ptr<timing_shell> shell = std::make_shared<timing_shell>();
  std::string gateway_url;

  chat_fixture() {
    ::unsetenv("CVN_LLAMACPP_URL");
    ::unsetenv("CVN_LLAMACPP_TOKEN");
    node::node_config c = testkit::tiny_model_node_config(dir / "node", std::string(profile));
    auto n = host.start(c);
    if (!n) throw std::runtime_error(node::display_text(n.error()));
    // direct() posts to this URL, the node's own gateway, without going through send_chat.
    gateway_url = "http://" + desktop::gateway_address_text(n->gateway_addr) + "/v1/chat/completions";
    auto hosting = std::make_shared<desktop::hosting_record>();
    hosting->node = std::move(*n);

    runtime::capi_config cc;
    cc.bundle_dir = testkit::engine_dir();
    cc.model_path = testkit::tiny_model_path();
    cc.n_ctx = 1024;
    cc.batch_window_max = 8;
    cc.n_threads = 2;
    // The path callback answers "bench" for any path it is given.
    auto family = node::load_family_engine(
        cc, [](const std::filesystem::path&) -> result<std::string, std::string> { return std::string("bench"); },
        std::string(profile), {1, 2, 3}, engine_backend::cpu, host.blocking);
    if (!family) throw std::runtime_error(runtime::display_text(family.error()));

    desktop::desktop_inner inner;
    inner.data_dir = dir / "desktop";
    inner.profile_id = std::string(profile);
    inner.hosting = std::move(hosting);
    // The family engine becomes the verify source of the family context, which the composed tier
    // of BM_ComposedTierBesideLocalTurn draws on.
    inner.family_context = std::make_shared<desktop::family_context>(desktop::family_context{
        std::make_shared<const node::verify_engine_source>(node::verify_engine_source{std::move(*family)})});
    // Only the recorder is kept; the memory log is dropped.
    auto [recorder, log] = telemetry::new_memory_telemetry();
    state = std::make_shared<desktop::desktop_state>(std::move(inner), recorder, &identity);
  }
  // The hosting record is taken out, and the family context dropped, while the state lock is held;
  // the node is stopped only after that block has released the lock.
  ~chat_fixture() {
    std::shared_ptr<desktop::hosting_record> hosting;
    {
      auto inner = testkit::wait_for(host.ioc, state->lock());
      hosting = std::move(inner->hosting);
      inner->family_context.reset();
    }
    host.stop(std::move(hosting->node));
  }

  // An empty transcript, `preset`, and the composed tier unlocked or not.
  void prepare(cvn::execution_preset preset, bool composed) {
    // Clearing the history makes every turn start from the single user message, so each iteration
    // runs the same conversation.
    auto inner = testkit::wait_for(host.ioc, state->lock());
    inner->chat_history.clear();
    inner->preset = preset;
    inner->composed_unlock = composed;
  }
  nlohmann::json turn() {
    // Waits up to three minutes for the turn; an error reply is thrown, which ends the benchmark
    // run.
    auto reply = testkit::wait_for(
        host.ioc, desktop::send_chat_command(desktop::command_context{state, shell, &host.blocking},
                                             std::string(user_text), tokens_per_run, 0.0, {}),
        std::chrono::minutes(3));
    if (!reply) throw std::runtime_error(reply.error());
    return *reply;
  }
};

chat_fixture& fixture() {
  // Built on first use and shared by both benchmarks, so the node and the family engine load only
  // once per run.
  static chat_fixture f;
  return f;
}

struct sse_read {
  std::string body;
  // Offset just past the last marker found, so each chunk's search resumes there rather than
  // rescanning the whole body.
  std::size_t scanned = 0;
  double first_text_seconds = 0;
  clock_type::time_point start;
};

// libcurl write callback; with the size argument always 1 for body data, n is the byte count, and
// returning n tells libcurl every byte was taken.
std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto& r = *static_cast<sse_read*>(user);
  r.body.append(data, n);
  constexpr std::string_view marker = "\"delta\":{\"content\":\"";
  // A marker split across two chunks is still found on the next call, because scanned only moves
  // past whole markers.
  for (auto at = r.body.find(marker, r.scanned); at != std::string::npos; at = r.body.find(marker, r.scanned)) {
    r.scanned = at + marker.size();
    // First text is a marker followed by anything but a closing quote: `"content":""` carries no
    // text and is passed over, while `"content":"Hi"` stamps the time once.
    if (r.scanned < r.body.size() && r.body[r.scanned] != '"' && r.first_text_seconds == 0) {
      r.first_text_seconds = std::chrono::duration<double>(clock_type::now() - r.start).count();
    }
  }
  return n;
}

struct run_figures {
  double seconds = 0;
  double first_text_seconds = 0;
  std::uint64_t tokens = 0;
};

// The request send_chat makes, posted by a plain reader.
run_figures direct(const std::string& url) {
  // The body comes from the same builder and language hint that send_chat uses, so both paths ask
  // the engine for the same thing.
  desktop::local_turn_inputs in;
  in.profile_id = std::string(profile);
  in.messages = desktop::reply_language_hint({{"user", std::string(user_text)}});
  in.max_tokens = tokens_per_run;
  const std::string body = desktop::local_chat_request_body(in);
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  sse_read r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps any proxy settings in the environment off the loopback request.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  r.start = clock_type::now();
  const CURLcode rc = curl_easy_perform(h);
  run_figures fig;
  fig.seconds = std::chrono::duration<double>(clock_type::now() - r.start).count();
  fig.first_text_seconds = r.first_text_seconds;
  // Both handles are freed before the result is checked, so the throw below leaves nothing behind.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  constexpr std::string_view usage = "\"usage\":{\"completion_tokens\":";
  // The last usage object in the stream carries the count; stoull reads the leading digits, so
  // `"completion_tokens":96,` gives 96.
  const auto at = r.body.rfind(usage);
  if (at == std::string::npos) throw std::runtime_error("gateway stream without usage");
  fig.tokens = std::stoull(r.body.substr(at + usage.size()));
  return fig;
}

run_figures through_send_chat(chat_fixture& f) {
  // Fast preset with the composed tier locked: a plain local turn.
  f.prepare(cvn::execution_preset::fast, false);
  f.shell->first_delta_ns = 0;
  const auto start = clock_type::now();
  const auto reply = f.turn();
  run_figures fig;
  fig.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  const auto first = clock_type::time_point(clock_type::duration(f.shell->first_delta_ns.load()));
  fig.first_text_seconds = std::chrono::duration<double>(first - start).count();
  // The reply's own token count, like the usage figure the direct reader parses.
  fig.tokens = reply["completion_tokens"];
  return fig;
}

// Takes a copy so sorting leaves the caller's samples alone; an even count averages the two middle
// values, so {3,1,4,2} sorts to 1,2,3,4 and gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Medians over the iterations, each iteration pairing one direct call with
// one turn: a loaded machine slows single runs by tens of milliseconds.
void BM_LocalTurnAgainstDirectGateway(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> direct_first, chat_first, added_first, direct_tps, chat_tps, ratio;
  for (auto _ : state) {
    const run_figures d = direct(f.gateway_url);
    const run_figures c = through_send_chat(f);
    direct_first.push_back(d.first_text_seconds * 1e3);
    chat_first.push_back(c.first_text_seconds * 1e3);
    // The median of per-iteration differences: each difference pairs a direct run and a turn that
    // ran back to back.
    added_first.push_back((c.first_text_seconds - d.first_text_seconds) * 1e3);
    direct_tps.push_back(static_cast<double>(d.tokens) / d.seconds);
    chat_tps.push_back(static_cast<double>(c.tokens) / c.seconds);
    // A ratio below 1 means send_chat streamed slower than the plain reader in that iteration.
    ratio.push_back(chat_tps.back() / direct_tps.back());
  }
  state.counters["direct_first_ms"] = median(direct_first);
  state.counters["chat_first_ms"] = median(chat_first);
  state.counters["added_first_ms"] = median(added_first);
  state.counters["direct_tok_s"] = median(direct_tps);
  state.counters["chat_tok_s"] = median(chat_tps);
  state.counters["tok_s_ratio"] = median(ratio);
}
// Real time is measured because the work runs on the node's and the engine's threads, not on the
// benchmark's.
BENCHMARK(BM_LocalTurnAgainstDirectGateway)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComposedTierBesideLocalTurn(benchmark::State& state) {
  auto& f = fixture();
  double composed_s = 0, local_s = 0;
  std::uint64_t composed_tokens = 0, local_tokens = 0;
  // Each iteration runs a composed turn, then a plain local turn; the rates divide summed tokens
  // by summed seconds rather than taking medians.
  for (auto _ : state) {
    f.prepare(cvn::execution_preset::balanced, true);
    auto start = clock_type::now();
    const auto composed = f.turn();
    composed_s += std::chrono::duration<double>(clock_type::now() - start).count();
    // A reply in any other mode means the composed tier did not serve the turn, and the run stops
    // rather than report its rate as composed.
    if (composed["mode"] != desktop::composed_mode_text) throw std::runtime_error("not composed: " + composed.dump());
    composed_tokens += composed["completion_tokens"].get<std::uint64_t>();
    const run_figures local = through_send_chat(f);
    local_s += local.seconds;
    local_tokens += local.tokens;
  }
  state.counters["composed_tok_s"] = static_cast<double>(composed_tokens) / composed_s;
  state.counters["local_tok_s"] = static_cast<double>(local_tokens) / local_s;
}
BENCHMARK(BM_ComposedTierBesideLocalTurn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
