#pragma once
// The engine's last measured speeds, shared by a client and its streams.
// The lock is held only to copy or store one field, never across a wait.

#include <shared_mutex>

#include "cvn/runtime/inference_runtime.hpp"

namespace cvn::runtime {

class throughput_record {
 public:
  measured_throughput get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void set_prefill(double tokens_per_ms) {
    std::unique_lock lock(mu_);
    value_.prefill_tokens_per_ms = tokens_per_ms;
  }
  void set_decode(double tokens_per_ms) {
    std::unique_lock lock(mu_);
    value_.decode_tokens_per_ms = tokens_per_ms;
  }

 private:
  mutable std::shared_mutex mu_;
  measured_throughput value_;
};

}  // namespace cvn::runtime
