// Streamed decode of the engine client against a plain HTTP client (libcurl)
// reading the same server-sent events, on the same engine and tiny model:
// tokens per second over the whole stream and time to the first token.
// Run: build/bench/bench_runtime_decode. The prompt is one from which the
// tiny model generates all 128 tokens without the engine ending the stream.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "cvn/runtime/engine_supervisor.hpp"
#include "cvn/runtime/llama_cpp_client.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/run_until.hpp"

namespace {

using namespace cvn;
using clock_type = std::chrono::steady_clock;
// Upper bound on generated tokens per stream. It is given to the engine client as its token limit
// and to the plain client as `max_tokens`, so both clients ask for the same length.
constexpr std::uint32_t tokens_per_run = 128;

// One engine for the whole run, supervised on its own thread.
struct engine_fixture {
  asio::io_context ioc;
  // Keeps `ioc.run()` on the background thread from returning while no work is queued. The
  // destructor resets it so that `run()` can end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  // Its subscription goes to the supervisor at start. Sending true in the destructor is what asks
  // the supervised engine to stop.
  runtime::shutdown_sender shutdown;
  runtime::supervised_engine engine;
  std::shared_ptr<runtime::inference_runtime> client;
  // Token ids of "def main():", tokenized by the engine itself. The plain client sends these same
  // ids, so both clients decode from an identical prompt.
  std::vector<std::uint32_t> prompt;
  std::thread thread;

  // The engine start (up to 120 s) and the tokenize call are both driven by `run_until` on the
  // calling thread. Only after both finish does `ioc` move to its own thread.
  engine_fixture() {
    runtime::engine_settings s;
    s.engine_binary = testkit::engine_server_path();
    s.engine_model = testkit::tiny_model_path();
    s.ctx_size = 4096;
    s.threads = 2;
    std::optional<result<runtime::supervised_engine, runtime::engine_start_error>> started;
    asio::co_spawn(ioc, runtime::start_supervised_engine(s, shutdown.subscribe(), {}),
                   [&](std::exception_ptr e, result<runtime::supervised_engine, runtime::engine_start_error> r) {
                     // An exception from the start coroutine is rethrown here, so it leaves the
                     // `ioc` run inside `run_until` and construction fails with it.
                     if (e) std::rethrow_exception(e);
                     started.emplace(std::move(r));
                   });
    testkit::run_until(ioc, [&] { return started.has_value(); }, std::chrono::seconds(120));
    // `started` stays empty if 120 s passed without a result, and holds an error if the engine
    // refused to start. Either way there is no fixture.
    if (!started || !*started) throw std::runtime_error("engine did not start");
    engine = std::move(**started);
    client = *runtime::new_sidecar_client(runtime::sidecar_client_settings(engine));
    std::optional<runtime::runtime_result<std::vector<std::uint32_t>>> ids;
    asio::co_spawn(ioc, client->tokenize("def main():"), [&](std::exception_ptr, auto r) { ids.emplace(r); });
    testkit::run_until(ioc, [&] { return ids.has_value(); });
    prompt = ids->value();
    // From here on, `ioc` runs only on this thread and serves the engine supervision for the rest
    // of the process.
    thread = std::thread([this] { ioc.run(); });
  }
  ~engine_fixture() {
    // The order matters: ask the engine to stop, drop the guard so `run()` can return once the
    // remaining work drains, then join.
    shutdown.send(true);
    work.reset();
    thread.join();
  }
};

// A function-local static, so the engine starts on the first benchmark that asks for it. All three
// benchmarks share it, and it is destroyed at program exit.
engine_fixture& fixture() {
  static engine_fixture f;
  return f;
}

struct run_figures {
  double server_ms = 0;  // the engine's own predicted_ms
  // Wall time of the whole run, from just before the request is issued until the stream has ended.
  double seconds = 0;
  // Wall time from the same start until the first token arrived.
  double first_token_seconds = 0;
  std::uint64_t tokens = 0;
};

// Rates are pooled, not averaged per run. Runs of 128 tokens in 1 s and 128 tokens in 3 s give
// 256/4 = 64 tokens/s, while the mean of the per-run rates would be about 85.
void report(benchmark::State& state, const std::vector<run_figures>& runs) {
  double seconds = 0, first = 0;
  std::uint64_t tokens = 0;
  for (const auto& r : runs) {
    seconds += r.seconds;
    first += r.first_token_seconds;
    tokens += r.tokens;
  }
  state.counters["tokens_per_s"] = static_cast<double>(tokens) / seconds;
  state.counters["ttft_ms"] = first * 1000.0 / static_cast<double>(runs.size());
  state.counters["tokens_per_run"] = static_cast<double>(tokens) / static_cast<double>(runs.size());
}

// Drives the caller's own `io_context` on the calling thread, apart from the fixture's.
// `restart()` is needed because a previous `run()` leaves the context stopped; without it, `run()`
// would return at once and the run would throw.
run_figures streamed_run(engine_fixture& f, asio::io_context& ioc) {
  run_figures fig;
  bool done = false;
  const auto start = clock_type::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto stream = f.client->decode_stream_events({}, f.prompt, runtime::engine_sampling{}, tokens_per_run,
                                                     std::chrono::seconds(60));
        while (auto item = co_await stream->next()) {
          // An error item ends the run with an exception. The completion handler rethrows it out
          // of `ioc.run()`, and so out of the benchmark.
          if (!*item) throw std::runtime_error(runtime::display_text(item->error()));
          if (const auto* d = std::get_if<runtime::stream_done>(&**item)) fig.server_ms = d->predicted_ms;
          if (std::holds_alternative<runtime::stream_token>(**item)) {
            // The post-increment tests the old count, so the time to first token is stamped only
            // for the first token.
            if (fig.tokens++ == 0) fig.first_token_seconds = std::chrono::duration<double>(clock_type::now() - start).count();
          }
        }
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.restart();
  ioc.run();
  if (!done) throw std::runtime_error("stream did not finish");
  fig.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  return fig;
}

// Each iteration's manual time is the run's own wall seconds, so the engine start inside
// `fixture()` is never counted.
void BM_StreamedDecode(benchmark::State& state) {
  auto& f = fixture();
  asio::io_context ioc;
  std::vector<run_figures> runs;
  for (auto _ : state) {
    runs.push_back(streamed_run(f, ioc));
    state.SetIterationTime(runs.back().seconds);
  }
  report(state, runs);
}

// State handed to `on_body` through `CURLOPT_WRITEDATA`. `body` keeps every byte received, and
// `scanned` is the offset just past the last marker counted.
struct curl_run {
  std::string body;
  std::size_t scanned = 0;
  run_figures fig;
  clock_type::time_point start;
};

// The libcurl write callback. libcurl passes a size of 1, so `n` is the byte count, and returning
// `n` tells libcurl all bytes were taken. Because the whole body is kept and the search restarts
// at `scanned`, a marker split across two chunks is found once its rest arrives, and it is counted
// only once.
std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto& r = *static_cast<curl_run*>(user);
  r.body.append(data, n);
  // Each generated token arrives as one event with a logprob entry.
  constexpr std::string_view marker = "\"logprobs\":{\"content\":[{";
  for (auto at = r.body.find(marker, r.scanned); at != std::string::npos; at = r.body.find(marker, r.scanned)) {
    if (r.fig.tokens++ == 0) r.fig.first_token_seconds = std::chrono::duration<double>(clock_type::now() - r.start).count();
    r.scanned = at + marker.size();
  }
  return n;
}

run_figures plain_run(engine_fixture& f) {
  // `logprobs` makes every token event carry the marker that `on_body` counts. Temperature 0
  // matches the default sampling the engine client uses.
  nlohmann::json req = {{"logprobs", true}, {"max_tokens", tokens_per_run}, {"prompt", f.prompt},
                        {"stream", true},   {"temperature", 0.0}};
  const std::string body = req.dump();
  const std::string url = f.engine.base_url + "/v1/completions";
  const std::string auth = "Authorization: Bearer " + f.engine.token;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_run r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Bypasses any proxy set in the environment, so the request goes straight to the local engine.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  r.start = clock_type::now();
  const CURLcode rc = curl_easy_perform(h);
  r.fig.seconds = std::chrono::duration<double>(clock_type::now() - r.start).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  // The last `predicted_ms` in the body is the one taken. 15 is the length of `"predicted_ms":`,
  // and `stod` reads the number after it, stopping at the next non-numeric character. If the key
  // is absent, `server_ms` stays 0.
  if (const auto at = r.body.rfind("\"predicted_ms\":"); at != std::string::npos) {
    r.fig.server_ms = std::stod(r.body.substr(at + 15));
  }
  return r.fig;
}

void BM_PlainHttpClient(benchmark::State& state) {
  auto& f = fixture();
  std::vector<run_figures> runs;
  for (auto _ : state) {
    runs.push_back(plain_run(f));
    state.SetIterationTime(runs.back().seconds);
  }
  report(state, runs);
}

// Both clients in turn within each iteration, so load changes on a shared
// machine affect both alike; reports the ratio of our rate to the plain one.
void BM_AlternatingRatio(benchmark::State& state) {
  // Each iteration runs one plain stream, then one stream of ours, and its time is the sum of the
  // two runs.
  auto& f = fixture();
  asio::io_context ioc;
  std::vector<run_figures> ours, plain;
  for (auto _ : state) {
    plain.push_back(plain_run(f));
    ours.push_back(streamed_run(f, ioc));
    state.SetIterationTime(plain.back().seconds + ours.back().seconds);
  }
  auto rate = [](const std::vector<run_figures>& runs) {
    double s = 0, t = 0;
    for (const auto& r : runs) {
      s += r.seconds;
      t += static_cast<double>(r.tokens);
    }
    return t / s;
  };
  auto ttft = [](const std::vector<run_figures>& runs) {
    double s = 0;
    for (const auto& r : runs) s += r.first_token_seconds;
    return s * 1000.0 / static_cast<double>(runs.size());
  };
  state.counters["ours_tokens_per_s"] = rate(ours);
  state.counters["plain_tokens_per_s"] = rate(plain);
  // A value above 1 means our client is faster. At 120 tokens/s for ours and 100 tokens/s for
  // plain, the ratio is 1.2.
  state.counters["ratio"] = rate(ours) / rate(plain);
  state.counters["ours_ttft_ms"] = ttft(ours);
  state.counters["plain_ttft_ms"] = ttft(plain);
  auto server = [](const std::vector<run_figures>& runs) {
    double s = 0;
    for (const auto& r : runs) s += r.server_ms;
    return s / static_cast<double>(runs.size());
  };
  // Wall time per run beyond the engine's own generation time: what each
  // client adds, less sensitive to the load of a shared machine.
  auto overhead = [](const std::vector<run_figures>& runs) {
    double s = 0;
    // Seconds are turned into milliseconds before `predicted_ms` is subtracted. A 1.25 s run with
    // `predicted_ms` 1100 adds 150 ms.
    for (const auto& r : runs) s += r.seconds * 1000.0 - r.server_ms;
    return s / static_cast<double>(runs.size());
  };
  state.counters["ours_server_ms"] = server(ours);
  state.counters["plain_server_ms"] = server(plain);
  state.counters["ours_overhead_ms"] = overhead(ours);
  state.counters["plain_overhead_ms"] = overhead(plain);
}

// Alternating registration order would not remove drift; both run on the
// same warm engine, the plain client first.
BENCHMARK(BM_PlainHttpClient)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_StreamedDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
// A fixed count of iterations, each running two streams, instead of a minimum time.
BENCHMARK(BM_AlternatingRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
