#pragma once
// What the command tests share: a desktop state over a temporary data
// directory with an identity cell of its own, the runtime the commands run
// on, a memory event log, and a shell that records the events the commands
// emit and the links they open.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/desktop_runtime.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/shell_host.hpp"
#include "cvn/telemetry/event_sink.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::desktop::test {

struct recording_shell final : shell_host {
  struct event {
    std::string name;
    std::string payload;
  };

  void emit_event(std::string_view name, std::string payload_json) override {
    std::lock_guard l(mutex);
    events.push_back({std::string(name), std::move(payload_json)});
  }
  result<void, link_error> open_url(const std::string& url) override {
    std::lock_guard l(mutex);
    opened.push_back(url);
    return open_answer;
  }

  std::vector<event> emitted() {
    std::lock_guard l(mutex);
    return events;
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard l(mutex);
    return opened;
  }

  std::mutex mutex;
  std::vector<event> events;                   // guarded by mutex
  std::vector<std::string> opened;             // guarded by mutex
  result<void, link_error> open_answer = {};   // what open_url answers
};

// Hosting is on exactly while the state holds a hosting record, and the
// commands under test only ask whether one is there; the record's type
// belongs to hosting, so the tests hold a handle that is never opened.
template <class T>
std::shared_ptr<T> opaque_handle() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

struct command_fixture {
  testkit::temp_dir dir;
  desktop_runtime runtime{2};
  node_identity_cell identity;
  std::shared_ptr<telemetry::memory_log> log;
  std::shared_ptr<recording_shell> shell = std::make_shared<recording_shell>();
  std::shared_ptr<desktop_state> state;
  std::shared_ptr<const hub_service> hub;  // null: the built-in one

  explicit command_fixture(const std::function<void(desktop_inner&)>& setup = {}) {
    auto [recorder, memory] = telemetry::new_memory_telemetry();
    log = memory;
    desktop_inner inner;
    inner.data_dir = dir.path();
    inner.tracker = "https://hub.example";
    if (setup) setup(inner);
    state = std::make_shared<desktop_state>(std::move(inner), recorder, &identity);
  }

  command_context ctx() { return command_context{state, shell, &runtime.blocking(), nullptr, hub}; }

  template <class T>
  T run(asio::awaitable<T> a) {
    return testkit::wait_for(runtime.io(), std::move(a), std::chrono::minutes(2));
  }

  // Every part's lock, held by the calling thread until destroyed.
  desktop_state::locked lock() { return run(state->lock()); }

  // The recorded events, parsed.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const auto& line : log->lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

}  // namespace cvn::desktop::test
