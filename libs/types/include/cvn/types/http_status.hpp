#pragma once
// The one test of an HTTP answer's success, for every client of the program
// (the engine's, the hub's, the cloud providers').

namespace cvn {

// A 2xx status.
constexpr bool is_http_success(long status) noexcept { return status >= 200 && status <= 299; }

}  // namespace cvn
