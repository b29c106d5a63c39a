#include "cvn/node/engine_queue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace cvn::node {

namespace {

using std::chrono::steady_clock;
using telemetry::telemetry_level;

constexpr std::string_view outcome_engine = "engine";
constexpr std::string_view outcome_deadline = "deadline";
constexpr std::string_view outcome_gone = "requester_gone";

std::string whole_ms_text(steady_clock::duration d) {
  return std::to_string(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

// A request at the engine: what the estimates of those behind it read.
struct engine_turn::running {
  explicit running(std::uint32_t max) : max_tokens(max) {}
  const std::uint32_t max_tokens;
  std::atomic<std::uint32_t> generated{0};  // written by the engine task, read under the queue's lock
};

// A request waiting for its turn. Its flags are the queue's, under the
// queue's lock; its strand and timer belong to its waiting coroutine, on the
// caller's executor, so nothing of it outlives that executor's io_context
// but for a moment.
struct engine_queue::waiter : std::enable_shared_from_this<waiter> {
  waiter(engine_job j, const asio::any_io_executor& ex)
      : job(std::move(j)), strand(asio::make_strand(ex)), timer(strand) {}
  engine_job job;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // on `strand`: its wait, cancelled to make it look again
  bool granted = false;      // it has a sequence: `run`
  bool taken = false;        // its coroutine took the turn over
  bool gone = false;         // its receiver went
  std::shared_ptr<engine_turn::running> run;

  // Makes the waiter look again. The cancel runs on its strand, where its
  // look at the queue and the start of its wait are one step: a change made
  // before the look is seen by it, one made after ends the wait.
  void wake() {
    asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
  }
};

// The waiter's hold on its place, whatever ends its coroutine (its own end
// or the coroutine's destruction with its io_context): the place is given
// up, a sequence granted but never taken over goes back, and the receiver
// no longer calls it.
class engine_queue::place {
 public:
  place(engine_queue& q, std::shared_ptr<waiter> w, gateway::event_sender& events)
      : queue_(q), waiter_(std::move(w)), events_(events) {}
  place(const place&) = delete;
  place& operator=(const place&) = delete;
  ~place() {
    events_.on_receiver_gone({});
    queue_.leave(waiter_);
  }

 private:
  engine_queue& queue_;
  std::shared_ptr<waiter> waiter_;
  gateway::event_sender& events_;
};

// ---- engine_turn ----------------------------------------------------------------------

engine_turn& engine_turn::operator=(engine_turn&& o) noexcept {
  if (this != &o) {
    release();
    queue_ = std::move(o.queue_);
    job_ = std::move(o.job_);
  }
  return *this;
}

engine_turn::~engine_turn() { release(); }

void engine_turn::note_generated(std::uint32_t tokens) noexcept {
  if (job_) job_->generated.store(tokens, std::memory_order_relaxed);
}

void engine_turn::release() noexcept {
  if (!queue_) return;
  auto queue = std::move(queue_);
  auto job = std::move(job_);
  try {
    queue->finished(job);
  } catch (...) {
    // Only an allocation can fail on the way (a wake is posted); the next
    // waiter then looks again at its next notice.
  }
}

// ---- engine_queue ---------------------------------------------------------------------

engine_queue::engine_queue(std::uint32_t sequences, std::function<double()> decode_rate,
                           std::shared_ptr<telemetry::telemetry> telemetry, std::chrono::milliseconds notice_interval)
    : sequences_(std::max<std::uint32_t>(sequences, 1)),
      decode_rate_(std::move(decode_rate)),
      telemetry_(std::move(telemetry)),
      notice_interval_(notice_interval) {}

std::shared_ptr<engine_queue> engine_queue::create(std::uint32_t sequences, std::function<double()> decode_rate,
                                                   std::shared_ptr<telemetry::telemetry> telemetry,
                                                   std::chrono::milliseconds notice_interval) {
  return std::shared_ptr<engine_queue>(
      new engine_queue(sequences, std::move(decode_rate), std::move(telemetry), notice_interval));
}

asio::awaitable<queue_wait> engine_queue::wait_turn(engine_job job, steady_clock::time_point deadline,
                                                    gateway::event_sender events) {
  auto self = shared_from_this();
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<waiter> w;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty() && running_.size() < sequences_) {
      auto run = std::make_shared<engine_turn::running>(job.max_tokens);
      running_.push_back(run);
      update_counts();
      co_return queue_wait{std::move(events), engine_turn(self, std::move(run))};
    }
    w = std::make_shared<waiter>(std::move(job), ex);
    waiting_.push_back(w);
    update_counts();
  }
  auto strand = w->strand;
  auto waiting = self->wait_on(std::move(w), deadline, std::move(events));
  co_return co_await asio::co_spawn(strand, std::move(waiting), asio::use_awaitable);
}

asio::awaitable<queue_wait> engine_queue::wait_on(std::shared_ptr<waiter> w, steady_clock::time_point deadline,
                                                  gateway::event_sender events) {
  auto self = shared_from_this();
  const place held(*this, w, events);
  const auto entered = steady_clock::now();
  // The receiver may go on any thread while the request waits on its timer.
  events.on_receiver_gone([queue = weak_from_this(), weak = std::weak_ptr<waiter>(w)] {
    auto q = queue.lock();
    auto gone = weak.lock();
    if (!q || !gone) return;
    {
      std::lock_guard lock(q->mutex_);
      gone->gone = true;
    }
    gone->wake();
  });
  gateway::events::accepted entry;
  {
    std::lock_guard lock(mutex_);
    entry = place_of(*w);
  }
  if (telemetry_) {
    telemetry_->record_event(telemetry_level::info, "executor.queued",
                             {{"request", w->job.request_id},
                              {"position", std::to_string(entry.queue_position)},
                              {"eta_ms", std::to_string(entry.eta_ms)}});
  }

  std::optional<std::uint32_t> told;  // the position last told
  auto next_notice = entered;
  queue_exit exit = queue_exit::deadline;
  std::shared_ptr<engine_turn::running> turn;
  for (;;) {
    gateway::events::accepted where;
    {
      std::lock_guard lock(mutex_);
      if (w->granted) {
        w->taken = true;
        turn = w->run;
        break;
      }
      if (w->gone) {
        exit = queue_exit::requester_gone;
        break;
      }
      where = place_of(*w);
    }
    const auto now = steady_clock::now();
    if (now >= deadline) break;
    if (told != where.queue_position || now >= next_notice) {
      gateway::executor_event note = where;
      if (!events.push(std::move(note))) {
        exit = queue_exit::requester_gone;
        break;
      }
      told = where.queue_position;
      next_notice = now + notice_interval_;
    }
    w->timer.expires_at(std::min(deadline, next_notice));
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  events.on_receiver_gone({});

  const std::string_view outcome = turn                                 ? outcome_engine
                                   : exit == queue_exit::requester_gone ? outcome_gone
                                                                        : outcome_deadline;
  if (telemetry_) {
    telemetry_->record_event(telemetry_level::info, "executor.queue_ended",
                             {{"request", w->job.request_id},
                              {"outcome", outcome},
                              {"waited_ms", whole_ms_text(steady_clock::now() - entered)}});
  }
  if (turn) co_return queue_wait{std::move(events), engine_turn(self, std::move(turn))};
  co_return queue_wait{std::move(events), std::nullopt, exit};
}

void engine_queue::leave(const std::shared_ptr<waiter>& w) {
  std::lock_guard lock(mutex_);
  if (auto it = std::find(waiting_.begin(), waiting_.end(), w); it != waiting_.end()) {
    waiting_.erase(it);
  } else if (w->granted && !w->taken) {
    if (auto r = std::find(running_.begin(), running_.end(), w->run); r != running_.end()) running_.erase(r);
  } else {
    return;
  }
  hand_out();
}

void engine_queue::hand_out() {
  while (running_.size() < sequences_ && !waiting_.empty()) {
    auto w = std::move(waiting_.front());
    waiting_.pop_front();
    w->wake();
    if (w->gone) continue;  // it leaves by itself
    w->run = std::make_shared<engine_turn::running>(w->job.max_tokens);
    w->granted = true;
    running_.push_back(w->run);
  }
  // Every place behind may have changed.
  for (auto& w : waiting_) w->wake();
  update_counts();
}

void engine_queue::finished(const std::shared_ptr<engine_turn::running>& job) {
  std::lock_guard lock(mutex_);
  if (auto it = std::find(running_.begin(), running_.end(), job); it != running_.end()) running_.erase(it);
  hand_out();
}

gateway::events::accepted engine_queue::place_of(const waiter& w) const {
  // Those ahead: every request at the engine and every live one queued
  // before this one. The estimate counts what each may still generate.
  std::uint64_t position = running_.size();
  double tokens = 0;
  for (const auto& r : running_) {
    const auto done = r->generated.load(std::memory_order_relaxed);
    tokens += done < r->max_tokens ? r->max_tokens - done : 0;
  }
  for (const auto& o : waiting_) {
    if (o.get() == &w) break;
    if (o->gone) continue;
    ++position;
    tokens += o->job.max_tokens;
  }
  const double rate = decode_rate_ ? decode_rate_() : 0.0;
  std::uint64_t eta_ms = 0;
  if (rate > 0 && std::isfinite(rate)) {
    const double ms = tokens / rate / static_cast<double>(sequences_);
    eta_ms = ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                 ? std::numeric_limits<std::uint64_t>::max()
                 : static_cast<std::uint64_t>(ms);
  }
  return gateway::events::accepted{
      static_cast<std::uint32_t>(std::min<std::uint64_t>(position, std::numeric_limits<std::uint32_t>::max())),
      eta_ms};
}

void engine_queue::update_counts() noexcept {
  waiting_count_.store(waiting_.size());
  running_count_.store(running_.size());
}

}  // namespace cvn::node
