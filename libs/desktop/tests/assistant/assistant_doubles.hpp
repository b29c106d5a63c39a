#pragma once
// Test doubles of the setup assistant's neighbours: a transport that answers
// from a script and a shell with a lock, a probe and an event log.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/assistant_fakes.hpp"
#include "cvn/desktop/assistant/assistant_command.hpp"
#include "cvn/desktop/assistant/assistant_transport.hpp"

namespace cvn::desktop::assistant::fakes {

// Answers each send with `answer` (by default a valid reply object echoing
// the request) and records what it was sent. With `hold` set, a send waits
// until release() before it answers, so a test can play a gateway that
// outlives the turn's deadline. Used on one io thread.
class scripted_transport final : public assistant_transport {
 public:
  using answer_fn = std::function<result<std::string, transport_error>(const assistant_request&)>;

  answer_fn answer;
  bool hold = false;
  std::vector<assistant_request> sent;
  std::size_t answered = 0;

  asio::awaitable<result<std::string, transport_error>> send(assistant_request request) override {
    sent.push_back(request);
    if (hold) {
      held_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(1));
      auto timer = held_;
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      held_.reset();  // the timer must not outlive its io_context
    }
    ++answered;
    if (answer) co_return answer(request);
    co_return echo_reply(request, "ok");
  }

  // Lets a held send answer.
  void release() {
    if (held_) held_->cancel();
  }

 private:
  std::shared_ptr<asio::steady_timer> held_;
};

// The shell as a test plays it: its lock, a probe that counts, a view the
// test sets, and the events it was asked to send.
class fake_shell final : public assistant_shell {
 public:
  async_mutex lock;
  assistant_shell_view view;
  int probes = 0;
  bool probed_under_lock = false;
  std::vector<std::pair<std::string, nlohmann::json>> emitted;

  async_mutex& state_lock() override { return lock; }
  asio::awaitable<resource::hardware_profile> probe_hardware() override {
    ++probes;
    probed_under_lock = lock.is_locked();
    resource::hardware_profile p;
    p.cpu_cores = 4;
    p.ram_mb = 8000;
    co_return p;
  }
  asio::awaitable<assistant_shell_view> read_view() override { co_return view; }
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    emitted.emplace_back(std::string(event), payload);
    return false;  // a failed emission changes nothing
  }
};

}  // namespace cvn::desktop::assistant::fakes
