// What the gateway itself adds to a streamed chat: an executor that has
// every piece ready at once, so the figures are the gateway's own cost per
// token (SSE framing, chunked writes on loopback, the client's parse) and its
// time to the first text frame. The comparison with a direct engine call
// needs the local engine executor and lives beside it.

#include <benchmark/benchmark.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "cvn/gateway/gateway_server.hpp"

namespace {

namespace gw = cvn::gateway;
namespace asio = cvn::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The text of every piece as the stream's frames carry it.
constexpr std::string_view text_marker = "\" token\"";

class instant_executor final : public gw::executor {
 public:
  explicit instant_executor(int pieces) : pieces_(pieces) {}
  asio::awaitable<cvn::result<gw::event_stream, gw::executor_error>> execute(gw::execution_request) override {
    auto [tx, rx] = gw::make_event_channel();
    tx.push(gw::events::accepted{});
    for (int i = 0; i < pieces_; ++i) tx.push(gw::events::text_delta{" token", static_cast<std::uint32_t>(i)});
    tx.push(gw::events::usage{8, static_cast<std::uint32_t>(pieces_), 0, 0});
    tx.push(gw::events::done{gw::finish_reason::stop});
    co_return std::move(rx);
  }

 private:
  int pieces_;
};

void BM_GatewayStream(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  auto server = gw::gateway_server::bind(
      ioc, {asio::ip::make_address("127.0.0.1"), 0},
      {std::make_shared<instant_executor>(pieces),
       std::make_shared<gw::fixed_model_list>(std::vector<gw::served_model>{{"m", 2048}})});
  if (!server) {
    state.SkipWithError("bind failed");
    return;
  }
  (*server)->start();
  std::thread io([&] { ioc.run(); });
  const auto port = (*server)->local_endpoint().port();
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";

  double first_ms_total = 0;
  for (auto _ : state) {
    asio::io_context client;
    beast::tcp_stream s(client);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{http::verb::post, "/v1/chat/completions", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = body;
    req.prepare_payload();
    const auto start = std::chrono::steady_clock::now();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    http::read_header(s, buf, parser);
    // read_some hands over what has arrived so far, so the first text frame
    // is seen (and the clock read) as soon as it is on the socket, not once
    // the chunk buffer is full or the stream has ended.
    char chunk[65536];
    std::string received;
    std::size_t scanned = 0;
    bool first_seen = false;
    std::size_t text_frames = 0;
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      beast::error_code ec;
      http::read_some(s, buf, parser, ec);
      if (ec && ec != http::error::need_buffer) break;
      received.append(chunk, sizeof chunk - parser.get().body().size);
      // A frame may be split between two reads: scanning resumes where a
      // match could still begin.
      for (auto at = received.find(text_marker, scanned); at != std::string::npos;
           at = received.find(text_marker, at + 1)) {
        if (!first_seen) {
          first_seen = true;
          first_ms_total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        ++text_frames;
        scanned = at + 1;
      }
      if (received.size() >= text_marker.size()) scanned = std::max(scanned, received.size() - text_marker.size() + 1);
    }
    benchmark::DoNotOptimize(text_frames);
  }
  state.SetItemsProcessed(state.iterations() * pieces);
  state.counters["first_token_ms"] = first_ms_total / static_cast<double>(state.iterations());
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * pieces), benchmark::Counter::kIsRate);

  (*server)->stop();
  work.reset();
  ioc.stop();
  io.join();
}
BENCHMARK(BM_GatewayStream)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
