#pragma once
// The one error type of the peer transport. Every session, dial and listener
// operation fails with a transport_error; callers show it with display_text.

#include <string>
#include <string_view>

#include "cvn/types/result.hpp"

namespace cvn::transport {

// The variants, in their fixed order.
enum class errc {
  io = 1,           // a stream or connection failure, or malformed input
  timeout,          // the caller's timeout or deadline passed first
  frame_too_large,  // a document to send is over max_frame_bytes
  handshake,        // the peer did not prove the identity that was expected
  session_closed,   // the peer ended its sending direction at a frame boundary
};

// What kind of I/O error an errc::io carries. Malformed input is always
// invalid_data (see protocol_error).
enum class io_kind {
  invalid_data = 1,
  write_zero,
  not_connected,
  connection_aborted,
  other,
};

struct transport_error {
  errc code = errc::io;
  io_kind kind = io_kind::other;
  // errc::io: the I/O error's text; errc::handshake: what failed; empty
  // otherwise.
  std::string text;

  friend bool operator==(const transport_error&, const transport_error&) = default;
};

template <class T>
using transport_result = result<T, transport_error>;

// The fixed prefix or whole text of each variant.
constexpr std::string_view display_text(errc e) noexcept {
  switch (e) {
    case errc::io: return "transport i/o error: ";
    case errc::timeout: return "transport operation timed out";
    case errc::frame_too_large: return "frame too large (max 256 KiB)";
    case errc::handshake: return "handshake failed: ";
    case errc::session_closed: return "session closed";
  }
  return "unknown transport error";
}

// The text every caller shows or records for a transport failure.
std::string display_text(const transport_error& e);

// errc::io of kind invalid_data with the text "<context>: <detail>": how
// every malformed input and every failed step is reported.
transport_error protocol_error(std::string_view context, std::string_view detail);

transport_error io_error(io_kind kind, std::string text);
transport_error timeout_error();
transport_error frame_too_large_error();
transport_error handshake_error(std::string text);
transport_error session_closed_error();

}  // namespace cvn::transport
