#pragma once
// Stand-ins for what chat reaches beyond the desktop: a verify engine bridge
// and a node engine that follow one fixed "model answer", a recorder on a
// fixed clock, and an HTTP server that writes raw bytes (for answers that
// break off).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cvn/gateway/executor.hpp"
#include "cvn/node/verifydrafts_engine_bridge.hpp"
#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop::test {

using ids = std::vector<std::uint32_t>;

// A recorder whose events all carry 2023-11-14T22:13:20Z.
inline std::pair<std::shared_ptr<telemetry::telemetry>, std::shared_ptr<telemetry::memory_log>> fixed_clock_recorder() {
  return telemetry::new_memory_telemetry(
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); });
}

// What the fake engine and bridge agree the model answers after the prompt:
// byte tokens of `answer`, then the end of generation.
struct model_script {
  ids prompt{1, 2, 3};
  std::string answer = "Paris is the capital.";
  ids answer_ids() const { return ids(answer.begin(), answer.end()); }
};

// The node's engine: tokenize gives the script's prompt, decode_steps
// proposes the script's answer after the prefix, detokenize turns byte ids
// into bytes.
class drafting_runtime final : public runtime::inference_runtime {
 public:
  template <class T>
  using rr = runtime::runtime_result<T>;

  explicit drafting_runtime(model_script s) : script(std::move(s)) {}

  model_script script;
  std::optional<runtime::runtime_error> tokenize_error;
  bool tokenize_empty = false;
  std::optional<std::size_t> propose_fails_at;  // 0-based call
  std::optional<runtime::runtime_error> detokenize_error;
  std::optional<std::string> detokenized;  // replaces the bytes
  std::mutex mutex;
  std::vector<std::uint32_t> asked;  // n of each decode_steps call, guarded by mutex

  runtime::runtime_descriptor descriptor() const override { return {"drafting", "test", std::string(64, '0')}; }
  asio::awaitable<rr<runtime::model_handle>> load(std::string profile_id) override {
    co_return runtime::model_handle{std::move(profile_id), 1};
  }
  asio::awaitable<rr<ids>> tokenize(std::string) override {
    if (tokenize_error) co_return unexpected(*tokenize_error);
    co_return tokenize_empty ? ids{} : script.prompt;
  }
  asio::awaitable<rr<std::string>> detokenize(ids in) override {
    if (detokenize_error) co_return unexpected(*detokenize_error);
    if (detokenized) co_return *detokenized;
    co_return std::string(in.begin(), in.end());
  }
  asio::awaitable<rr<runtime::prefix_span>> prefill(runtime::model_handle, ids) override {
    co_return unexpected(runtime::runtime_error::unsupported("prefill"));
  }
  asio::awaitable<rr<std::uint32_t>> decode_step(runtime::model_handle, ids, runtime::engine_sampling) override {
    co_return unexpected(runtime::runtime_error::unsupported("decode_step"));
  }
  asio::awaitable<rr<ids>> decode(runtime::model_handle, ids, runtime::engine_sampling, std::uint32_t,
                                  std::chrono::nanoseconds) override {
    co_return unexpected(runtime::runtime_error::unsupported("decode"));
  }
  std::unique_ptr<runtime::decode_stream> decode_stream_events(runtime::model_handle, ids, runtime::engine_sampling,
                                                               std::uint32_t, std::chrono::nanoseconds) override {
    return nullptr;
  }
  runtime::measured_throughput throughput() const override { return {}; }
  asio::awaitable<rr<void>> cancel(runtime::task_id) override { co_return rr<void>{}; }
  asio::awaitable<rr<ids>> decode_steps(runtime::model_handle, ids prefix, std::uint32_t n) override {
    std::size_t call = 0;
    {
      std::lock_guard l(mutex);
      call = asked.size();
      asked.push_back(n);
    }
    if (propose_fails_at && *propose_fails_at == call) {
      co_return unexpected(runtime::runtime_error::http("engine busy"));
    }
    const ids answer = script.answer_ids();
    const std::size_t at = prefix.size() - script.prompt.size();
    ids out;
    for (std::size_t i = at; i < answer.size() && out.size() < n; ++i) out.push_back(answer[i]);
    co_return out;
  }
};

// The verify engine: accepts the draft as far as it matches the script and
// corrects with the script's next token (none at its end), unless a scripted
// verdict is queued for the round.
class scripted_bridge final : public node::verify_engine_bridge {
 public:
  scripted_bridge(model_script s, std::uint32_t window) : script_(std::move(s)), window_(window) {}

  std::vector<std::optional<node::window_verdict>> verdicts;  // per round; none: follow the script
  std::optional<std::size_t> fails_at;  // 0-based round
  std::vector<ids> windows;  // what each round was asked
  std::size_t commits = 0;
  std::vector<ids> settled;                     // the tokens of each settle_verdict call
  std::optional<engine_disclosure> disclosed;  // replaces the default disclosure

  asio::awaitable<runtime::runtime_result<node::window_verdict>> verify_window(ids draft,
                                                                              session::generation_params) override {
    const std::size_t round = windows.size();
    windows.push_back(draft);
    if (fails_at && *fails_at == round) co_return unexpected(runtime::runtime_error::http("verify refused"));
    node::window_verdict v;
    if (round < verdicts.size() && verdicts[round]) {
      v = *verdicts[round];
    } else {
      const ids answer = script_.answer_ids();
      std::size_t at = confirmed_;
      while (v.accepted < draft.size() && at < answer.size() && answer[at] == draft[v.accepted]) {
        ++v.accepted;
        ++at;
      }
      if (at < answer.size()) v.correction = answer[at];
    }
    pending_ = v.accepted + (v.correction ? 1 : 0);
    co_return v;
  }
  asio::awaitable<bool> commit_verdict() override {
    ++commits;
    confirmed_ += pending_;
    pending_ = 0;
    co_return true;
  }
  asio::awaitable<void> discard_verdict() override {
    pending_ = 0;
    co_return;
  }
  asio::awaitable<void> settle_verdict(ids committed) override {
    settled.push_back(committed);
    confirmed_ += committed.size();
    pending_ = 0;
    co_return;
  }
  engine_disclosure disclosure() const override {
    return disclosed.value_or(engine_disclosure{engine_backend::vulkan, false, window_});
  }

 private:
  model_script script_;
  std::uint32_t window_;
  std::size_t confirmed_ = 0;  // answer tokens committed
  std::size_t pending_ = 0;
};

// An executor that is never called: the swarm route only hands it on.
struct idle_executor final : gateway::executor {
  asio::awaitable<result<gateway::event_stream, gateway::executor_error>> execute(gateway::execution_request) override {
    co_return unexpected(gateway::executor_error::no_eligible_peer());
  }
};

// An HTTP server on 127.0.0.1 that reads one request per connection,
// records its body and answers with exactly `raw` (status line and headers
// included), then closes the connection.
class raw_http_server {
 public:
  explicit raw_http_server(std::string raw) : raw_(std::move(raw)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~raw_http_server() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::io_context ioc;
    asio::ip::tcp::socket poke(ioc);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::vector<std::string> bodies() {
    std::lock_guard l(mutex_);
    return bodies_;
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      std::string in;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        in.append(buf, n);
        const auto head_end = in.find("\r\n\r\n");
        if (need == std::string::npos && head_end != std::string::npos) {
          const auto cl = in.find("Content-Length: ");
          const std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          need = head_end + 4 + len;
        }
      }
      if (need != std::string::npos && in.size() >= need) {
        std::lock_guard l(mutex_);
        bodies_.push_back(in.substr(in.find("\r\n\r\n") + 4));
      }
      asio::write(s, asio::buffer(raw_), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  std::string raw_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> bodies_;  // guarded by mutex_
};

}  // namespace cvn::desktop::test
