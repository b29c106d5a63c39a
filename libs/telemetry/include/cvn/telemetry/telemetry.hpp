#pragma once
// The event recorder handed to every part of the program that records what
// happens: one redacted JSON line per event, plus in-memory counters and
// observations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cvn/telemetry/event_sink.hpp"
#include "cvn/telemetry/redactor.hpp"

namespace cvn::telemetry {

// How many exact values a recorder masks at most (the newest are kept).
inline constexpr std::size_t max_masked_values = 8;

enum class telemetry_level { debug = 0, info = 1, warn = 2, error = 3 };

// "debug", "info", "warn" or "error".
constexpr std::string_view level_name(telemetry_level level) noexcept {
  switch (level) {
    case telemetry_level::debug: return "debug";
    case telemetry_level::info: return "info";
    case telemetry_level::warn: return "warn";
    case telemetry_level::error: return "error";
  }
  return "unknown";
}

// One named field of an event. The value is redacted before it is written.
struct event_field {
  std::string_view key;
  std::string_view value;
};

// Owns its sink and redactor. Shared by reference count between every task
// that records; all members are thread-safe. The sink's lock, the counter
// lock and the observation lock are each held for one update only and never
// together.
class telemetry {
 public:
  using clock_fn = std::function<std::chrono::system_clock::time_point()>;

  // `clock` stamps `ts`; empty means the system clock.
  explicit telemetry(std::unique_ptr<event_sink> sink, clock_fn clock = {});

  // Writes {"ts":…,"level":…,"event":…,<fields in the given order>} as one
  // line. `ts` is the UTC second (1970-01-01T00:00:00Z for an earlier
  // clock). Every event is written whatever its level; never fails.
  void record_event(telemetry_level level, std::string_view event,
                    std::span<const event_field> fields);
  void record_event(telemetry_level level, std::string_view event,
                    std::initializer_list<event_field> fields = {}) {
    record_event(level, event, std::span<const event_field>(fields.begin(), fields.size()));
  }

  // From now on every field value has each occurrence of `value` masked
  // ("[REDACTED:SECRET]", mask_exact_secrets) before the other rules run: for
  // a secret the program holds whose form no pattern knows, such as the
  // staged cloud key. The newest max_masked_values are kept; values shorter
  // than min_exact_secret_bytes are not masked.
  void mask_value(std::string_view value);

  // Adds 1 to the named counter.
  void increment_counter(std::string_view name);
  // Adds one observation: count + 1, sum + value.
  void observe_value(std::string_view name, double value);

  struct observation {
    std::uint64_t count = 0;
    double sum = 0.0;
  };
  std::uint64_t counter(std::string_view name) const;
  observation observed(std::string_view name) const;

 private:
  std::unique_ptr<event_sink> sink_;
  clock_fn clock_;
  const redactor redactor_;
  mutable std::mutex masked_mutex_;
  // Replaced whole on each change, so an event reads it without holding the
  // lock while it writes.
  std::shared_ptr<const std::vector<std::string>> masked_;  // guarded by masked_mutex_
  mutable std::mutex counters_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counters_;  // guarded by counters_mutex_
  mutable std::mutex observations_mutex_;
  std::map<std::string, observation, std::less<>> observations_;  // guarded by observations_mutex_
};

std::shared_ptr<telemetry> new_telemetry(std::unique_ptr<event_sink> sink,
                                         telemetry::clock_fn clock = {});

// A recorder over a fresh memory log, and a second handle on that log.
std::pair<std::shared_ptr<telemetry>, std::shared_ptr<memory_log>> new_memory_telemetry(
    telemetry::clock_fn clock = {});

// `ts` of an event: YYYY-MM-DDTHH:MM:SSZ in UTC, whole seconds, the year
// zero-padded to four digits; times before 1970 give the epoch.
std::string format_event_time(std::chrono::system_clock::time_point t);

}  // namespace cvn::telemetry
