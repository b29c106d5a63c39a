#include "hosting/peer_serving.hpp"

namespace cvn::desktop {
namespace {

asio::awaitable<void> serve_peers(peer_serving s) {
  auto ex = co_await asio::this_coro::executor;
  auto queue =
      node::spawn_serving_accept_loops(ex, std::move(s.listener.events), s.slot, s.ctx.telemetry);
  if (s.composed) {
    co_await node::composed_serving_loop(std::move(s.composed), std::move(s.ctx), std::move(queue),
                                         s.stop);
  } else {
    co_await node::serving_loop(std::move(queue), std::move(s.ctx), s.stop);
  }
  s.listener.task.stop();
}

}  // namespace

void spawn_peer_serving(asio::any_io_executor ex, peer_serving serving) {
  auto recorder = serving.ctx.telemetry;
  auto task = serving.listener.task;
  asio::co_spawn(ex, serve_peers(std::move(serving)),
                 [recorder, task](std::exception_ptr e) mutable {
                   // The listener must not outlive its serving loop, however the loop ended.
                   task.stop();
                   if (e && recorder) {
                     recorder->record_event(telemetry::telemetry_level::error,
                                            "serving.task_failed", {{"task", "hosting_serving"}});
                   }
                 });
}

}  // namespace cvn::desktop
