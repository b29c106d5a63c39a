#include "cvn/gateway/request_log.hpp"

#include <mutex>

namespace cvn::gateway {
namespace {

// A fixed ring: slot (head_ + i) % capacity holds the i-th oldest line.
struct ring {
  std::mutex mutex;
  std::vector<std::string> slots;
  std::size_t head = 0;
  std::size_t size = 0;
};

ring& the_ring() {
  static ring r;  // created on first use, lives for the process
  return r;
}

}  // namespace

void gateway_log(std::string line) {
  auto& r = the_ring();
  std::lock_guard lock(r.mutex);
  if (r.slots.empty()) r.slots.resize(request_log_capacity);
  if (r.size < request_log_capacity) {
    r.slots[(r.head + r.size) % request_log_capacity] = std::move(line);
    ++r.size;
  } else {
    r.slots[r.head] = std::move(line);
    r.head = (r.head + 1) % request_log_capacity;
  }
}

std::vector<std::string> request_log_lines() {
  auto& r = the_ring();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  out.reserve(r.size);
  for (std::size_t i = 0; i < r.size; ++i) out.push_back(r.slots[(r.head + i) % request_log_capacity]);
  return out;
}

}  // namespace cvn::gateway
