#pragma once
// The gateway's request log: one process-wide in-memory ring of the newest
// 4096 event lines ("event=<name> key=value ..."), shared by every gateway of
// the process and kept across node restarts. Nothing exposes it over the
// network; it is for diagnostics of this process.

#include <cstddef>
#include <string>
#include <vector>

namespace cvn::gateway {

constexpr std::size_t request_log_capacity = 4096;

// Appends one line, dropping the oldest when full. Thread-safe; never fails.
void gateway_log(std::string line);

// A copy of the lines, oldest first.
std::vector<std::string> request_log_lines();

}  // namespace cvn::gateway
