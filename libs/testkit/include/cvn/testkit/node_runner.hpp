#pragma once
// Runs a node for tests: an io_context on two threads, a blocking pool, the
// shutdown sender, and readers of the node's event log.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "cvn/node/node.hpp"
#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/testkit/node_harness.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::node::fakes {

class node_harness {
 public:
  node_harness() {
    // The node must not pick up an engine server named by the environment.
    ::unsetenv("CVN_LLAMACPP_URL");
    ::unsetenv("CVN_LLAMACPP_TOKEN");
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~node_harness() {
    tx_.reset();  // stops any engine still running
    testkit::wait_until([&] { return jobs_.list_job_process_ids().empty(); }, std::chrono::seconds(10));
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  // Waits for an awaitable run on the io threads.
  template <class T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(180)) {
    return testkit::wait_for(ioc_, std::move(a), limit);
  }
  void run_void(asio::awaitable<void> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::co_spawn(ioc_, std::move(a), [p](std::exception_ptr e) {
      if (e) p->set_exception(e);
      else p->set_value();
    });
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    f.get();
  }

  result<node, node_error> start(node_config config) {
    runtime::engine_start_options options;
    options.jobs = &jobs_;
    return run(start_node(std::move(config), tx_->subscribe(), node_services{ioc_, blocking_, options}));
  }

  // Sets the shutdown signal and takes the node apart.
  void stop(node n) {
    tx_->send(true);
    run_void(node_shutdown(std::move(n)));
  }

  // The events of the node's log at `data_dir`, in order.
  static std::vector<nlohmann::json> events(const std::filesystem::path& data_dir) {
    std::vector<nlohmann::json> out;
    std::ifstream in(data_dir / "logs" / "node.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  static std::vector<std::string> event_names(const std::filesystem::path& data_dir) {
    std::vector<std::string> out;
    for (const auto& e : events(data_dir)) out.push_back(e["event"]);
    return out;
  }
  static nlohmann::json event(const std::filesystem::path& data_dir, std::string_view name) {
    for (const auto& e : events(data_dir))
      if (e["event"] == name) return e;
    return nullptr;
  }

  runtime::engine_job_registry& jobs() { return jobs_; }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_{2};
  runtime::engine_job_registry jobs_;
  std::optional<runtime::shutdown_sender> tx_{std::in_place};
};

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool port_open(std::uint16_t port) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// True when this process listens for TCP connections on `port`. Unlike
// port_open, another process that took the port after this one let go of it
// does not count, which matters in a parallel test run.
inline bool listening_here(std::uint16_t port) {
  const auto ports = testkit::footprint_of(::getpid()).tcp_listening_ports;
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace cvn::node::fakes
