#pragma once
// The channel of one cooperative verification session over one peer stream.
// Session records are plain JSON documents, one per frame, on the same
// stream as the serving protocol: receiving takes the next document (first
// any that another reader of the stream set aside), answers pings on the
// way and sets serving messages aside, in arrival order, for the serving
// reader; nothing that arrives whole is lost, and a frame cut off by a time
// limit stays buffered whole for the next receive.
//
// A verify_wire is owned by the one session task that uses it; receive and
// send are never run at the same time. Releasing it hands the stream to a
// background close on its executor: finish the sending side, read and drop
// what the peer still sends for at most one second, then release.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/transport/peer_session.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

enum class wire_errc {
  timeout = 1,     // the time limit ran out
  session_closed,  // the peer ended the stream at a frame boundary
  transport,       // any other transport failure, carried as its display text
};

struct wire_error {
  wire_errc code = wire_errc::transport;
  std::string text;  // for `transport`: the transport error's display text

  friend bool operator==(const wire_error&, const wire_error&) = default;
};

// "transport operation timed out", "session closed", or the carried text.
std::string display_text(const wire_error& e);

template <class T>
using wire_result = result<T, wire_error>;

wire_error to_wire_error(const transport::transport_error& e);

// The steps of the channel, for code that holds a peer session without a
// verify_wire (the requester's opening and rounds). Receiving looks at no
// put-back frame. The limit covers the whole call, pings answered included.
// The session is borrowed: the caller awaits at once.
asio::awaitable<wire_result<nlohmann::json>> vd_recv_frame(transport::peer_session& session,
                                                           std::chrono::steady_clock::duration limit);
// Sends the value's compact text (members in the order the value keeps
// them: ascending byte order) as one frame; more than 262144 bytes fails
// as a transport error and writes nothing.
asio::awaitable<wire_result<void>> vd_send_frame(transport::peer_session& session,
                                                 std::chrono::steady_clock::duration limit, nlohmann::json value);

class verify_wire {
 public:
  // `ex` runs the close when the wire is released; its context must outlive
  // the wire.
  verify_wire(asio::any_io_executor ex, transport::peer_session session);
  verify_wire(verify_wire&& other) noexcept;
  verify_wire& operator=(verify_wire&& other) noexcept;
  ~verify_wire();

  // The remote peer's id text, as the transport authenticated it.
  const std::string& peer_id() const noexcept { return peer_id_; }

  // Leaves one frame for the next receive (the frame that followed the
  // carriers is put back so the session reads it as its offer).
  void put_back(nlohmann::json frame) { put_back_ = std::move(frame); }

  // A put-back frame at once, whatever the limit and the stream; else as
  // vd_recv_frame.
  asio::awaitable<wire_result<nlohmann::json>> recv_frame(std::chrono::steady_clock::duration limit);
  asio::awaitable<wire_result<void>> send_frame(std::chrono::steady_clock::duration limit, nlohmann::json value);

  // The stream, for the steps above used on their own.
  transport::peer_session& session() noexcept { return *session_; }

 private:
  void release() noexcept;

  asio::any_io_executor ex_;
  std::optional<transport::peer_session> session_;
  std::string peer_id_;
  std::optional<nlohmann::json> put_back_;
};

}  // namespace cvn::node
