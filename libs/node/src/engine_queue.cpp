#include "cvn/node/engine_queue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
  std::atomic<std::uint32_t> generated{0};  // written by the engine task, read on the strand
};

// A request waiting for its turn; on the queue's strand only.
struct engine_queue::waiter {
  waiter(const asio::strand<asio::any_io_executor>& strand, engine_job j) : job(std::move(j)), timer(strand) {}
  engine_job job;
  asio::steady_timer timer;  // its wait; cancelled to make it look again
  bool granted = false;
  bool gone = false;  // its receiver went
  std::shared_ptr<engine_turn::running> run;  // set with `granted`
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
    asio::post(queue->strand_, [queue, job] { queue->finished(job); });
  } catch (...) {
    // Only an allocation can fail here; the queue then keeps the sequence
    // taken, which no exception may leave a destructor for.
  }
}

// ---- engine_queue ---------------------------------------------------------------------

engine_queue::engine_queue(const asio::any_io_executor& ex, std::uint32_t sequences,
                           std::function<double()> decode_rate, std::shared_ptr<telemetry::telemetry> telemetry,
                           std::chrono::milliseconds notice_interval)
    : strand_(asio::make_strand(ex)),
      sequences_(std::max<std::uint32_t>(sequences, 1)),
      decode_rate_(std::move(decode_rate)),
      telemetry_(std::move(telemetry)),
      notice_interval_(notice_interval) {}

std::shared_ptr<engine_queue> engine_queue::create(const asio::any_io_executor& ex, std::uint32_t sequences,
                                                   std::function<double()> decode_rate,
                                                   std::shared_ptr<telemetry::telemetry> telemetry,
                                                   std::chrono::milliseconds notice_interval) {
  return std::shared_ptr<engine_queue>(
      new engine_queue(ex, sequences, std::move(decode_rate), std::move(telemetry), notice_interval));
}

asio::awaitable<queue_wait> engine_queue::wait_turn(engine_job job, steady_clock::time_point deadline,
                                                    gateway::event_sender events) {
  auto self = shared_from_this();
  auto on_strand = self->wait_on_strand(std::move(job), deadline, std::move(events));
  co_return co_await asio::co_spawn(strand_, std::move(on_strand), asio::use_awaitable);
}

asio::awaitable<queue_wait> engine_queue::wait_on_strand(engine_job job, steady_clock::time_point deadline,
                                                         gateway::event_sender events) {
  auto self = shared_from_this();
  if (waiting_.empty() && running_.size() < sequences_) {
    auto run = std::make_shared<engine_turn::running>(job.max_tokens);
    running_.push_back(run);
    update_counts();
    co_return queue_wait{std::move(events), engine_turn(self, std::move(run))};
  }

  const auto entered = steady_clock::now();
  auto w = std::make_shared<waiter>(strand_, std::move(job));
  waiting_.push_back(w);
  update_counts();
  // The receiver may go on any thread while the request waits on a timer:
  // the waiter hears of it on the strand.
  events.on_receiver_gone([w, strand = strand_] {
    asio::post(strand, [w] {
      w->gone = true;
      w->timer.cancel();
    });
  });
  if (telemetry_) {
    const auto place = place_of(*w);
    telemetry_->record_event(telemetry_level::info, "executor.queued",
                             {{"request", w->job.request_id},
                              {"position", std::to_string(place.queue_position)},
                              {"eta_ms", std::to_string(place.eta_ms)}});
  }

  std::optional<std::uint32_t> told;  // the position last told
  auto next_notice = entered;
  queue_exit exit = queue_exit::deadline;
  for (;;) {
    if (w->granted) break;
    if (w->gone) {
      exit = queue_exit::requester_gone;
      break;
    }
    const auto now = steady_clock::now();
    if (now >= deadline) break;
    const auto place = place_of(*w);
    if (told != place.queue_position || now >= next_notice) {
      gateway::executor_event note = place;
      if (!events.push(std::move(note))) {
        exit = queue_exit::requester_gone;
        break;
      }
      told = place.queue_position;
      next_notice = now + notice_interval_;
    }
    w->timer.expires_at(std::min(deadline, next_notice));
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  events.on_receiver_gone({});

  const std::string_view outcome = w->granted                           ? outcome_engine
                                   : exit == queue_exit::requester_gone ? outcome_gone
                                                                        : outcome_deadline;
  if (telemetry_) {
    telemetry_->record_event(telemetry_level::info, "executor.queue_ended",
                             {{"request", w->job.request_id},
                              {"outcome", outcome},
                              {"waited_ms", whole_ms_text(steady_clock::now() - entered)}});
  }
  if (w->granted) co_return queue_wait{std::move(events), engine_turn(self, std::move(w->run))};

  if (auto it = std::find(waiting_.begin(), waiting_.end(), w); it != waiting_.end()) waiting_.erase(it);
  hand_out();
  co_return queue_wait{std::move(events), std::nullopt, exit};
}

void engine_queue::hand_out() {
  while (running_.size() < sequences_ && !waiting_.empty()) {
    auto w = std::move(waiting_.front());
    waiting_.pop_front();
    w->timer.cancel();
    if (w->gone) continue;  // it leaves by itself
    w->run = std::make_shared<engine_turn::running>(w->job.max_tokens);
    w->granted = true;
    running_.push_back(w->run);
  }
  // Every place behind may have changed.
  for (auto& w : waiting_) w->timer.cancel();
  update_counts();
}

void engine_queue::finished(const std::shared_ptr<engine_turn::running>& job) {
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
