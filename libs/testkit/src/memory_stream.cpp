/*
 * In-memory peer_stream pairs and a stream source that hands queued streams to accept_stream
 * callers. Each duplex and each source keeps its data in a shared object with its own strand.
 * Every read, write, finish and accept runs as a coroutine spawned onto that strand, and every
 * public mutator posts onto it, so the data is only touched from that strand. Waiters loop: they
 * check the data, then wait on an async_signal until notified or until the deadline passes.
 */
#include "cvn/testkit/memory_stream.hpp"

#include <algorithm>
#include <deque>
#include <optional>

#include "cvn/types/async_signal.hpp"

namespace cvn::testkit {

using namespace transport;

namespace {

using strand_t = asio::strand<asio::any_io_executor>;

// One direction: the writer's end appends, the reader's end takes.
struct pipe {
  std::deque<std::byte> bytes;
  bool finished = false;  // the writer ended the direction cleanly
  bool reset = false;     // the writer released its end without finishing
  async_signal readable;
};

struct duplex_state {
  explicit duplex_state(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  strand_t strand;
  pipe dir[2];  // dir[i] is written by end i and read by end 1 - i
};

class memory_end final : public peer_stream {
 public:
  memory_end(std::shared_ptr<duplex_state> s, int side, std::size_t max_read)
      : s_(std::move(s)), side_(side), max_read_(max_read) {}

  ~memory_end() override {
    // The posted task holds its own shared_ptr, so it runs safely after this end is gone.
    // Releasing an unfinished end marks its direction reset, and the peer fails reads with
    // connection_aborted once the buffered bytes are drained.
    asio::post(s_->strand, [s = s_, side = side_] {
      auto& out = s->dir[side];
      if (!out.finished) out.reset = true;
      out.readable.notify_all();
    });
  }

  asio::awaitable<transport_result<std::vector<std::byte>>> read(std::size_t max_bytes,
                                                                 steady_deadline until) override {
    // The read is capped by both the caller's limit and max_read_bytes; for example, 4096 and 100
    // give at most 100 bytes.
    auto op = do_read(s_, side_, std::min(max_bytes, max_read_), until);
    co_return co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
  }

  static asio::awaitable<transport_result<std::vector<std::byte>>> do_read(
      std::shared_ptr<duplex_state> s, int side, std::size_t max, steady_deadline until) {
          auto& in = s->dir[1 - side];
          for (;;) {
            // Buffered bytes are handed out before finish or reset is reported, so the reader
            // always drains data first.
            if (!in.bytes.empty()) {
              const auto n = std::min(max, in.bytes.size());
              std::vector<std::byte> out(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
              in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
              co_return out;
            }
            // An empty vector signals a clean end of the direction.
            if (in.finished) co_return std::vector<std::byte>{};
            if (in.reset) co_return unexpected(io_error(io_kind::connection_aborted, "stream reset by peer"));
            // The deadline is checked only after the data, and after every wake the loop checks
            // everything again.
            if (std::chrono::steady_clock::now() >= until) co_return unexpected(timeout_error());
            co_await in.readable.wait(s->strand, until);
          }
  }

  // The deadline is unused, because a write never waits: the buffer grows without limit.
  asio::awaitable<transport_result<void>> write(std::vector<std::byte> bytes, steady_deadline) override {
    auto op = do_write(s_, side_, std::move(bytes));
    co_return co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
  }

  static asio::awaitable<transport_result<void>> do_write(std::shared_ptr<duplex_state> s, int side,
                                                          std::vector<std::byte> bytes) {
          auto& out = s->dir[side];
          // Writes after finish or after the end's release are refused.
          if (out.finished || out.reset) co_return unexpected(io_error(io_kind::not_connected, "stream is finished"));
          out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
          out.readable.notify_all();
          co_return transport_result<void>{};
  }

  asio::awaitable<transport_result<void>> finish() override {
    auto op = do_finish(s_, side_);
    co_return co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
  }

  static asio::awaitable<transport_result<void>> do_finish(std::shared_ptr<duplex_state> s, int side) {
    auto& out = s->dir[side];
    // Finishing twice has the same effect as once.
    out.finished = true;
    out.readable.notify_all();
    co_return transport_result<void>{};
  }

 private:
  std::shared_ptr<duplex_state> s_;
  int side_;
  std::size_t max_read_;
};

}  // namespace

std::pair<std::unique_ptr<peer_stream>, std::unique_ptr<peer_stream>> make_memory_duplex(
    asio::any_io_executor ex, memory_duplex_options options) {
  // Both ends share one state, with end 0 writing dir[0] and end 1 writing dir[1].
  auto s = std::make_shared<duplex_state>(std::move(ex));
  return {std::make_unique<memory_end>(s, 0, options.max_read_bytes),
          std::make_unique<memory_end>(s, 1, options.max_read_bytes)};
}

struct memory_stream_source::state {
  explicit state(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  strand_t strand;
  std::deque<std::unique_ptr<peer_stream>> streams;
  std::optional<std::string> failure;
  bool stopped = false;
  async_signal arrived;
};

memory_stream_source::memory_stream_source(asio::any_io_executor ex)
    : state_(std::make_shared<state>(std::move(ex))) {}

memory_stream_source::~memory_stream_source() = default;

void memory_stream_source::push(std::unique_ptr<peer_stream> stream) {
  // Pushes are posted in call order, so streams are accepted in the order they were pushed.
  asio::post(state_->strand, [s = state_, p = std::move(stream)]() mutable {
    s->streams.push_back(std::move(p));
    s->arrived.notify_all();
  });
}

void memory_stream_source::fail(std::string text) {
  asio::post(state_->strand, [s = state_, t = std::move(text)]() mutable {
    s->failure = std::move(t);
    s->arrived.notify_all();
  });
}

void memory_stream_source::stop_accepting() {
  asio::post(state_->strand, [s = state_] {
    s->stopped = true;
    // Queued streams are destroyed rather than handed out.
    s->streams.clear();
    s->arrived.notify_all();
  });
}

namespace {
asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> accept_on_strand(
    std::shared_ptr<memory_stream_source::state> s, steady_deadline until) {
  for (;;) {
    // Once stopped, accept fails even though streams might have been queued. A queued stream is
    // still accepted ahead of a recorded failure.
    if (s->stopped) co_return unexpected(session_closed_error());
    if (!s->streams.empty()) {
      auto p = std::move(s->streams.front());
      s->streams.pop_front();
      co_return p;
    }
    // The failure is never cleared, so every accept fails once the queue is empty.
    if (s->failure) co_return unexpected(io_error(io_kind::connection_aborted, *s->failure));
    if (std::chrono::steady_clock::now() >= until) co_return unexpected(timeout_error());
    co_await s->arrived.wait(s->strand, until);
  }
}
}  // namespace

asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> memory_stream_source::accept_stream(
    steady_deadline until) {
  auto op = accept_on_strand(state_, until);
  co_return co_await asio::co_spawn(state_->strand, std::move(op), asio::use_awaitable);
}

}  // namespace cvn::testkit
