#include "cvn/telemetry/event_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cvn::telemetry {
namespace {

// Appends to one O_APPEND descriptor. The whole line and its "\n" go out in
// one write(2), which the kernel places at the end of the file atomically
// with respect to every other appender, so lines from several sinks never
// interleave. The mutex keeps this sink's own writers in arrival order.
class file_sink final : public event_sink {
 public:
  explicit file_sink(int fd) noexcept : fd_(fd) {}
  ~file_sink() override { ::close(fd_); }
  file_sink(const file_sink&) = delete;
  file_sink& operator=(const file_sink&) = delete;

  void write_line(std::string_view line) noexcept override {
    try {
      std::string buf;
      buf.reserve(line.size() + 1);
      buf.append(line);
      buf.push_back('\n');
      std::lock_guard lock(mutex_);
      ssize_t n;
      do {
        n = ::write(fd_, buf.data(), buf.size());
      } while (n < 0 && errno == EINTR);
      // A failed or short write (disk full) loses this line; the caller is
      // not told and the next line is tried.
    } catch (...) {
      // Out of memory for the buffer: the line is lost.
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

class memory_sink final : public event_sink {
 public:
  explicit memory_sink(std::shared_ptr<memory_log> log) : log_(std::move(log)) {}
  void write_line(std::string_view line) noexcept override {
    try {
      log_->append(line);
    } catch (...) {
      // Out of memory: the line is lost.
    }
  }

 private:
  std::shared_ptr<memory_log> log_;
};

}  // namespace

result<std::unique_ptr<event_sink>, std::error_code> open_file_sink(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(std::error_code(errno, std::generic_category()));
  return std::unique_ptr<event_sink>(std::make_unique<file_sink>(fd));
}

memory_log::memory_log() { ring_.reserve(memory_log_capacity); }

void memory_log::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (ring_.size() < memory_log_capacity) {
    ring_.emplace_back(line);
    return;
  }
  ring_[head_].assign(line);
  head_ = (head_ + 1) % memory_log_capacity;
}

std::vector<std::string> memory_log::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(ring_.size());
  for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
  return out;
}

std::unique_ptr<event_sink> make_memory_sink(std::shared_ptr<memory_log> log) {
  return std::make_unique<memory_sink>(std::move(log));
}

}  // namespace cvn::telemetry
