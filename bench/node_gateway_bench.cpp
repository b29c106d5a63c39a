// A streamed chat through the node's gateway (loopback HTTP, local executor,
// engine task) against the same completion asked of llama-server directly,
// on one engine and the tiny model: tokens per second over the whole stream
// and time to the first text. Both clients are plain libcurl readers of
// server-sent events, run in turn within each iteration so that the load of
// a shared machine falls on both alike.
//
// The gateway sends text in pieces of 16 tokens, so its first text comes
// with the 16th token; the direct figure for the same moment is reported
// beside the time of the first token.
// A second benchmark runs 32 streamed clients at once.
// Run: build/bench/bench_node_gateway.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <thread>

#include "cvn/node/node.hpp"
#include "cvn/runtime/engine_supervisor.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "node_bench_host.hpp"

namespace {

using namespace cvn;
using testkit::wait_for;
using clock_type = std::chrono::steady_clock;
// The tiny model answers this prompt greedily with this many tokens before
// the engine would refuse its own output.
constexpr std::uint32_t tokens_per_run = 96;
constexpr std::string_view profile = "bench-profile";
constexpr std::string_view user_text = "Hello there";

// One engine, and a node that uses it as an external engine server, so both
// clients reach the same llama-server process.
struct node_fixture {
  bench::node_host host;
  asio::io_context& ioc = host.ioc;
  testkit::temp_dir dir;
  runtime::supervised_engine engine;
  std::optional<node::node> running;
  std::vector<std::uint32_t> prompt;

  node_fixture() {
    // Before any client thread: curl's global set-up is not thread-safe.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    runtime::engine_settings s;
    s.engine_binary = testkit::engine_server_path();
    s.engine_model = testkit::tiny_model_path();
    s.threads = 2;
    auto started = wait_for(ioc, runtime::start_supervised_engine(s, host.shutdown->subscribe(), {}));
    if (!started) throw std::runtime_error(runtime::display_text(started.error()));
    engine = std::move(*started);
    ::setenv("CVN_LLAMACPP_URL", engine.base_url.c_str(), 1);
    ::setenv("CVN_LLAMACPP_TOKEN", engine.token.c_str(), 1);
    node::node_config c;
    c.data_dir = dir / "data";
    c.profile_id = std::string(profile);
    auto n = host.start(c);
    if (!n) throw std::runtime_error(node::display_text(n.error()));
    running = std::move(*n);
    auto ids = wait_for(ioc, node::node_tokenize(running->runtime, gateway::chatml_prompt({{"user", std::string(user_text)}})));
    if (!ids) throw std::runtime_error(ids.error());
    prompt = std::move(*ids);
  }
  ~node_fixture() { host.stop(std::move(*running)); }
};

node_fixture& fixture() {
  static node_fixture f;
  return f;
}

struct run_figures {
  double seconds = 0;
  double first_chunk_seconds = 0;    // first bytes of the body (gateway: the role chunk)
  double first_text_seconds = 0;     // first non-empty text
  double sixteenth_token_seconds = 0;  // direct only
  std::uint64_t tokens = 0;
};

struct sse_read {
  std::string body;
  std::size_t scanned = 0;
  bool gateway = false;
  std::uint64_t tokens = 0;
  run_figures fig;
  clock_type::time_point start;

  double since_start() const { return std::chrono::duration<double>(clock_type::now() - start).count(); }
};

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto& r = *static_cast<sse_read*>(user);
  if (r.fig.first_chunk_seconds == 0) r.fig.first_chunk_seconds = r.since_start();
  r.body.append(data, n);
  if (r.gateway) {
    // The role chunk carries empty content; the first text follows it.
    constexpr std::string_view marker = "\"delta\":{\"content\":\"";
    for (auto at = r.body.find(marker, r.scanned); at != std::string::npos; at = r.body.find(marker, r.scanned)) {
      r.scanned = at + marker.size();
      if (r.scanned < r.body.size() && r.body[r.scanned] != '"' && r.fig.first_text_seconds == 0) {
        r.fig.first_text_seconds = r.since_start();
      }
    }
    return n;
  }
  // Each generated token arrives as one event with a logprob entry.
  constexpr std::string_view marker = "\"logprobs\":{\"content\":[{";
  for (auto at = r.body.find(marker, r.scanned); at != std::string::npos; at = r.body.find(marker, r.scanned)) {
    ++r.tokens;
    if (r.tokens == 1) r.fig.first_text_seconds = r.since_start();
    if (r.tokens == 16) r.fig.sixteenth_token_seconds = r.since_start();
    r.scanned = at + marker.size();
  }
  return n;
}

run_figures post(const std::string& url, const std::string& body, const std::string& auth, bool gateway) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!auth.empty()) headers = curl_slist_append(headers, auth.c_str());
  sse_read r;
  r.gateway = gateway;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  r.start = clock_type::now();
  const CURLcode rc = curl_easy_perform(h);
  r.fig.seconds = r.since_start();
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  if (gateway) {
    if (r.body.find("data: [DONE]") == std::string::npos) {
      throw std::runtime_error("gateway stream without its end: " + r.body.substr(r.body.rfind("data: ")));
    }
    constexpr std::string_view usage = "\"usage\":{\"completion_tokens\":";
    const auto at = r.body.rfind(usage);
    if (at == std::string::npos) throw std::runtime_error("gateway stream without usage: " + r.body.substr(0, 300));
    r.fig.tokens = std::stoull(r.body.substr(at + usage.size()));
  } else {
    r.fig.tokens = r.tokens;
  }
  return r.fig;
}

run_figures gateway_run(node_fixture& f) {
  const nlohmann::json req = {{"model", profile},
                              {"messages", {{{"role", "user"}, {"content", user_text}}}},
                              {"max_tokens", tokens_per_run},
                              {"temperature", 0},
                              {"stream", true}};
  return post("http://127.0.0.1:" + std::to_string(f.running->gateway_addr.port()) + "/v1/chat/completions",
              req.dump(), {}, true);
}

run_figures direct_run(node_fixture& f) {
  const nlohmann::json req = {{"logprobs", true},   {"max_tokens", tokens_per_run}, {"prompt", f.prompt},
                              {"stream", true},     {"temperature", 0.0}};
  return post(f.engine.base_url + "/v1/completions", req.dump(), "Authorization: Bearer " + f.engine.token, false);
}

double rate(const std::vector<run_figures>& runs) {
  double s = 0, t = 0;
  for (const auto& r : runs) {
    s += r.seconds;
    t += static_cast<double>(r.tokens);
  }
  return t / s;
}

template <class F>
double mean_ms(const std::vector<run_figures>& runs, F field) {
  double s = 0;
  for (const auto& r : runs) s += field(r);
  return s * 1000.0 / static_cast<double>(runs.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void BM_GatewayAgainstDirect(benchmark::State& state) {
  auto& f = fixture();
  std::vector<run_figures> ours, direct;
  bool direct_first = true;  // alternates, so neither side always follows the other
  for (auto _ : state) {
    if (direct_first) {
      direct.push_back(direct_run(f));
      ours.push_back(gateway_run(f));
    } else {
      ours.push_back(gateway_run(f));
      direct.push_back(direct_run(f));
    }
    direct_first = !direct_first;
    state.SetIterationTime(direct.back().seconds + ours.back().seconds);
  }
  state.counters["gateway_tokens_per_s"] = rate(ours);
  state.counters["direct_tokens_per_s"] = rate(direct);
  state.counters["ratio"] = rate(ours) / rate(direct);
  state.counters["gateway_tokens_per_run"] =
      static_cast<double>(std::accumulate(ours.begin(), ours.end(), std::uint64_t{0},
                                          [](auto a, const auto& r) { return a + r.tokens; })) /
      static_cast<double>(ours.size());
  state.counters["gateway_first_text_ms"] = mean_ms(ours, [](const auto& r) { return r.first_text_seconds; });
  state.counters["direct_first_token_ms"] = mean_ms(direct, [](const auto& r) { return r.first_text_seconds; });
  state.counters["direct_16th_token_ms"] = mean_ms(direct, [](const auto& r) { return r.sixteenth_token_seconds; });
  // Medians of the pairs run back to back: steadier than the means while
  // other work comes and goes on the machine.
  std::vector<double> ratios, added;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto rate_of = [](const run_figures& r) { return static_cast<double>(r.tokens) / r.seconds; };
    ratios.push_back(rate_of(ours[i]) / rate_of(direct[i]));
    added.push_back((ours[i].first_text_seconds - direct[i].sixteenth_token_seconds) * 1000.0);
  }
  state.counters["median_pair_ratio"] = median(ratios);
  state.counters["median_added_first_text_ms"] = median(added);
}

BENCHMARK(BM_GatewayAgainstDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// 32 clients stream a chat each at the same moment, one round per
// iteration: time to the first chunk (the role chunk, sent before the
// executor is called) and to the first text at p50 and p99, the tokens per
// second of the whole round, and the streams that failed (a transport
// error, a status other than 200, an error frame or no end marker).
void BM_ThirtyTwoConcurrentStreams(benchmark::State& state) {
  constexpr int clients = 32;
  auto& f = fixture();
  std::vector<double> first_chunk_ms, first_text_ms;
  double tokens = 0, seconds = 0;
  std::atomic<int> errors{0};
  for (auto _ : state) {
    std::vector<std::future<std::optional<run_figures>>> runs;
    const auto start = clock_type::now();
    for (int i = 0; i < clients; ++i) {
      runs.push_back(std::async(std::launch::async, [&]() -> std::optional<run_figures> {
        try {
          return gateway_run(f);
        } catch (const std::exception&) {
          ++errors;
          return std::nullopt;
        }
      }));
    }
    for (auto& r : runs) {
      auto fig = r.get();
      if (!fig) continue;
      first_chunk_ms.push_back(fig->first_chunk_seconds * 1000.0);
      first_text_ms.push_back(fig->first_text_seconds * 1000.0);
      tokens += static_cast<double>(fig->tokens);
    }
    const double round = std::chrono::duration<double>(clock_type::now() - start).count();
    seconds += round;
    state.SetIterationTime(round);
  }
  state.counters["first_chunk_p50_ms"] = percentile(first_chunk_ms, 0.50);
  state.counters["first_chunk_p99_ms"] = percentile(first_chunk_ms, 0.99);
  state.counters["first_text_p50_ms"] = percentile(first_text_ms, 0.50);
  state.counters["first_text_p99_ms"] = percentile(first_text_ms, 0.99);
  state.counters["tokens_per_s"] = tokens / seconds;
  state.counters["errors"] = errors.load();
}

BENCHMARK(BM_ThirtyTwoConcurrentStreams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
