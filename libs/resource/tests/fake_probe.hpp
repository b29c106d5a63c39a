#pragma once
// A scripted resource probe: each measurement returns what the test set.
// State is shared through a pointer so the test can change it after the
// probe was moved into a sampler.

#include <memory>
#include <system_error>

#include "cvn/resource/resource_probe.hpp"

namespace cvn::resource::test {

struct probe_script {
  steady_time now{};
  std::uint32_t processors = 8;
  std::optional<std::vector<process_sample>> tree = std::vector<process_sample>{};  // absent: fails
  std::optional<system_memory> memory;                                               // absent: fails
  std::optional<gpu_sample> gpu;
  int tree_samples = 0;  // how many times sample_tree() ran
};

class fake_probe final : public resource_probe {
 public:
  explicit fake_probe(std::shared_ptr<probe_script> s) : s_(std::move(s)) {}
  steady_time now() override { return s_->now; }
  std::uint32_t processor_count() override { return s_->processors; }
  cvn::result<std::vector<process_sample>, std::error_code> sample_tree() override {
    ++s_->tree_samples;
    if (!s_->tree) return cvn::unexpected(std::make_error_code(std::errc::permission_denied));
    return *s_->tree;
  }
  cvn::result<struct system_memory, std::error_code> read_system_memory() override {
    if (!s_->memory) return cvn::unexpected(std::make_error_code(std::errc::io_error));
    return *s_->memory;
  }
  std::optional<gpu_sample> sample_gpu() override { return s_->gpu; }

 private:
  std::shared_ptr<probe_script> s_;
};

inline process_sample proc(std::uint32_t pid, std::chrono::nanoseconds cpu,
                           std::optional<std::uint64_t> ws = std::nullopt) {
  return process_sample{pid, cpu, ws};
}

}  // namespace cvn::resource::test
