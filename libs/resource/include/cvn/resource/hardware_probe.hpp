#pragma once
// What this machine offers for running a model: logical processors, physical
// memory, and the graphics device with the most memory that the GPU build of
// the engine can use. The device is learned by running that engine's server
// with --list-devices, only after its bundle passed the pins check and with a
// time limit. Computed once per process, then served from the cache.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::resource {

struct gpu_device {
  std::string name;          // the device description, without its key
  std::uint64_t vram_mb = 0;  // total memory in MiB, as the engine lists it
  friend bool operator==(const gpu_device&, const gpu_device&) = default;
};

struct hardware_profile {
  std::uint64_t ram_mb = 0;      // decimal megabytes (bytes / 1,000,000); 0 when unreadable
  std::uint32_t cpu_cores = 1;   // logical processors; at least 1
  std::optional<gpu_device> gpu;  // absent: no GPU bundle, the listing failed or nothing parsed
  friend bool operator==(const hardware_profile&, const hardware_profile&) = default;
};

// One line of the device listing: "<key>: <description> (<total> MiB, <free> MiB free)".
std::optional<gpu_device> parse_device_line(std::string_view line);

// The device with the largest total memory (the first of equal totals);
// absent when the text is not UTF-8 or no line parses.
std::optional<gpu_device> parse_device_listing(std::string_view listing);

// Decimal megabytes of a byte count, rounded down.
constexpr std::uint64_t decimal_mb(std::uint64_t bytes) noexcept { return bytes / 1'000'000; }

struct hardware_probe_options {
  // The GPU engine's server program, when a GPU bundle exists.
  std::optional<std::filesystem::path> gpu_engine_server;
  // The pins check of the program's bundle; the program is run only when it
  // passes.
  std::function<bool(const std::filesystem::path& server)> bundle_verified;
  // The listing is killed after this long and counts as failed.
  std::chrono::milliseconds listing_limit{10'000};
};

// The production pins check of the GPU bundle: its directory's files against
// the built-in engine pins of this platform's "vulkan" variant.
bool gpu_bundle_pinned(const std::filesystem::path& server);

// The cache. Any thread may call profile(); the first call computes (a
// blocking call: run it on the blocking pool) while concurrent callers wait,
// later calls return a copy. Nothing clears it: a hardware change is seen
// after a restart.
class hardware_probe {
 public:
  explicit hardware_probe(hardware_probe_options opts) : opts_(std::move(opts)) {}
  hardware_profile profile();

 private:
  hardware_probe_options opts_;
  std::once_flag once_;
  hardware_profile cached_;
};

}  // namespace cvn::resource
