/*
 * Builds `transport_error` values for each error kind and renders them for display. Only I/O and
 * handshake errors carry their detail text into the displayed message.
 */
#include "cvn/transport/transport_error.hpp"

namespace cvn::transport {

std::string display_text(const transport_error& e) {
  std::string out(display_text(e.code));
  if (e.code == errc::io || e.code == errc::handshake) out += e.text;
  return out;
}

// Example: context "wire" and detail "bad" give "wire: bad", as an I/O error of kind
// `invalid_data`.
transport_error protocol_error(std::string_view context, std::string_view detail) {
  std::string text;
  text.reserve(context.size() + 2 + detail.size());
  text.append(context).append(": ").append(detail);
  return {errc::io, io_kind::invalid_data, std::move(text)};
}

transport_error io_error(io_kind kind, std::string text) { return {errc::io, kind, std::move(text)}; }
transport_error timeout_error() { return {errc::timeout, io_kind::other, {}}; }
transport_error frame_too_large_error() { return {errc::frame_too_large, io_kind::other, {}}; }
transport_error handshake_error(std::string text) {
  return {errc::handshake, io_kind::other, std::move(text)};
}
transport_error session_closed_error() { return {errc::session_closed, io_kind::other, {}}; }

}  // namespace cvn::transport
