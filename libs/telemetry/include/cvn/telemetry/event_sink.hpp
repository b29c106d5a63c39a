#pragma once
// Where event lines go: the append-only log file, or a bounded memory log
// when the file cannot be opened.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn::telemetry {

// Receives one complete event line without its terminator. Implementations
// are thread-safe and never report a failure: a line that cannot be kept is
// lost and the next one is tried.
class event_sink {
 public:
  virtual ~event_sink() = default;
  virtual void write_line(std::string_view line) noexcept = 0;
};

// Opens `path` for appending (created with mode 0600 when missing) and
// returns a sink that writes each line with its "\n" in one write(2) on the
// O_APPEND descriptor. Several sinks, in this process or another, may append
// to the same file: their lines never mix. Unbuffered, so a line is in the
// kernel before write_line returns. Creates no folder.
result<std::unique_ptr<event_sink>, std::error_code> open_file_sink(const std::filesystem::path& path);

// The last `memory_log_capacity` lines in arrival order, shared by a memory
// sink and whoever else holds it. Thread-safe.
inline constexpr std::size_t memory_log_capacity = 1024;

class memory_log {
 public:
  // Reserves room for every line it will hold.
  memory_log();

  // Appends a copy of `line`, dropping the oldest line when full.
  void append(std::string_view line);
  // A copy of the retained lines, oldest first.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ring_;  // guarded by mutex_
  std::size_t head_ = 0;           // index of the oldest line once ring_ is full
};

// A sink that appends to `log`.
std::unique_ptr<event_sink> make_memory_sink(std::shared_ptr<memory_log> log);

}  // namespace cvn::telemetry
