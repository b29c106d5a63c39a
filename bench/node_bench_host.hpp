#pragma once
// What a benchmark needs to run a node: an io_context on two threads, the
// blocking pool and the shutdown signal. Destroy it after the node stopped.

#include <optional>
#include <thread>
#include <vector>

#include "cvn/node/node.hpp"
#include "cvn/testkit/run_until.hpp"

namespace cvn::bench {

struct node_host {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  asio::thread_pool blocking{2};
  std::vector<std::thread> threads;
  std::optional<runtime::shutdown_sender> shutdown{std::in_place};

  node_host() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~node_host() {
    shutdown.reset();
    work.reset();
    for (auto& t : threads) t.join();
  }

  result<node::node, node::node_error> start(node::node_config c) {
    return testkit::wait_for(ioc, node::start_node(std::move(c), shutdown->subscribe(),
                                                   node::node_services{ioc, blocking, {}}));
  }
  // Sends the shutdown signal and takes the node apart.
  void stop(node::node n) {
    shutdown->send(true);
    testkit::wait_for(ioc, [](node::node m) -> asio::awaitable<bool> {
      co_await node::node_shutdown(std::move(m));
      co_return true;
    }(std::move(n)));
  }
};

}  // namespace cvn::bench
