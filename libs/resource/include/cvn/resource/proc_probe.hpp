#pragma once
// The Linux resource probe: process tree, processor times and resident sets
// from /proc, physical memory from /proc/meminfo. This build has no graphics
// counters, so sample_gpu() is always absent and anything that needs video
// memory figures is refused by its caller (fail closed).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "cvn/resource/resource_probe.hpp"

namespace cvn::resource {

// Builds a probe for the trees below `roots`; an empty list means this
// process alone. `proc_root` is the procfs mount (tests pass a fake tree).
// Never fails: what cannot be read shows later as an absent figure or an
// error of that measurement.
std::unique_ptr<resource_probe> open_proc_probe(std::vector<std::uint32_t> roots,
                                                std::filesystem::path proc_root = "/proc");

}  // namespace cvn::resource
