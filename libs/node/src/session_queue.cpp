#include "cvn/node/session_queue.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <vector>

namespace cvn::node {
namespace detail {

// Everything here is touched only on `strand`.
struct session_queue_state {
  session_queue_state(asio::any_io_executor ex, std::size_t cap) : strand(asio::make_strand(ex)), capacity(cap) {}
  asio::strand<asio::any_io_executor> strand;
  std::size_t capacity;
  std::deque<transport::peer_session> items;
  // Counted when a sender is made (at once, so that a receive that starts
  // before any post sees it) and uncounted on the strand.
  std::atomic<std::size_t> senders{0};
  bool receiver_gone = false;
  // Every waiting end parks on a timer of its own; a change cancels them all
  // and each re-checks its condition.
  std::vector<asio::steady_timer*> parked;

  void changed() noexcept {
    for (auto* t : parked) t->cancel();
  }
  asio::awaitable<void> park(std::chrono::steady_clock::time_point until) {
    asio::steady_timer timer(strand, until);
    parked.push_back(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    parked.erase(std::find(parked.begin(), parked.end(), &timer));
  }
};

}  // namespace detail

namespace {

using detail::session_queue_state;

asio::awaitable<bool> send_on_strand(std::shared_ptr<session_queue_state> s, transport::peer_session session) {
  for (;;) {
    if (s->receiver_gone) co_return false;
    if (s->items.size() < s->capacity) {
      s->items.push_back(std::move(session));
      s->changed();
      co_return true;
    }
    co_await s->park(std::chrono::steady_clock::time_point::max());
  }
}

// The session travels in an optional: co_spawn's result must be default
// constructible.
asio::awaitable<transport::transport_result<std::optional<transport::peer_session>>> receive_on_strand(
    std::shared_ptr<session_queue_state> s, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (!s->items.empty()) {
      auto session = std::move(s->items.front());
      s->items.pop_front();
      s->changed();
      co_return session;
    }
    if (s->senders == 0) co_return unexpected(transport::session_closed_error());
    if (std::chrono::steady_clock::now() >= until) co_return unexpected(transport::timeout_error());
    co_await s->park(until);
  }
}

}  // namespace

session_sender::session_sender(std::shared_ptr<session_queue_state> s) : s_(std::move(s)) {
  ++s_->senders;
}
session_sender::session_sender(const session_sender& o) : session_sender(o.s_) {}
session_sender::session_sender(session_sender&&) noexcept = default;
session_sender::~session_sender() {
  if (!s_) return;
  auto& strand = s_->strand;
  asio::post(strand, [s = std::move(s_)] {
    --s->senders;
    s->changed();
  });
}

asio::awaitable<bool> session_sender::send(transport::peer_session session) {
  auto op = send_on_strand(s_, std::move(session));
  co_return co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
}

session_receiver::session_receiver(std::shared_ptr<session_queue_state> s) : s_(std::move(s)) {}
session_receiver::session_receiver(session_receiver&&) noexcept = default;
session_receiver::~session_receiver() {
  if (!s_) return;
  auto& strand = s_->strand;
  asio::post(strand, [s = std::move(s_)] {
    s->receiver_gone = true;
    s->items.clear();  // sessions nobody will serve are dropped
    s->changed();
  });
}

asio::awaitable<transport::transport_result<transport::peer_session>> session_receiver::receive(
    std::chrono::steady_clock::duration timeout) {
  auto op = receive_on_strand(s_, transport::deadline_after(timeout));
  auto got = co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
  if (!got) co_return unexpected(std::move(got).error());
  co_return std::move(**got);
}

std::pair<session_sender, session_receiver> make_session_queue(asio::any_io_executor ex, std::size_t capacity) {
  auto s = std::make_shared<session_queue_state>(std::move(ex), capacity);
  return {session_sender(s), session_receiver(s)};
}

}  // namespace cvn::node
