#pragma once
// Transport's name for the shared strand wake-up, kept for the QUIC core and
// the in-memory stream, which still spell it detail::async_signal.

#include "cvn/types/async_signal.hpp"

namespace cvn::transport::detail {
using cvn::async_signal;
}  // namespace cvn::transport::detail
