/*
 * Wraps a transport peer session as a JSON frame channel with a narrower error type, folding
 * transport errors into timeout, session_closed or transport with display text. verify_wire owns
 * the session as an optional and hands it over on move. When destroyed or move-assigned, it closes
 * the session in a task spawned on its stored executor. recv_frame returns a held put-back frame
 * first, if there is one, and otherwise reads from the session.
 */
#include "cvn/node/verifydrafts_wire.hpp"

#include <exception>
#include <utility>

namespace cvn::node {

// A timeout and a closed session use the transport's own text, because their stored text is empty;
// a transport error shows the text captured when it was converted.
std::string display_text(const wire_error& e) {
  switch (e.code) {
    case wire_errc::timeout: return std::string(transport::display_text(transport::errc::timeout));
    case wire_errc::session_closed: return std::string(transport::display_text(transport::errc::session_closed));
    case wire_errc::transport: return e.text;
  }
  return e.text;
}

// Every other transport code is flattened into transport, and only its display text survives.
wire_error to_wire_error(const transport::transport_error& e) {
  switch (e.code) {
    case transport::errc::timeout: return {wire_errc::timeout, {}};
    case transport::errc::session_closed: return {wire_errc::session_closed, {}};
    default: return {wire_errc::transport, transport::display_text(e)};
  }
}

asio::awaitable<wire_result<nlohmann::json>> vd_recv_frame(transport::peer_session& session,
                                                           std::chrono::steady_clock::duration limit) {
  auto got = co_await session.recv_json_frame(limit);
  if (!got) co_return unexpected(to_wire_error(got.error()));
  co_return std::move(*got);
}

asio::awaitable<wire_result<void>> vd_send_frame(transport::peer_session& session,
                                                 std::chrono::steady_clock::duration limit, nlohmann::json value) {
  auto sent = co_await session.send_json_frame(std::move(value), limit);
  if (!sent) co_return unexpected(to_wire_error(sent.error()));
  co_return wire_result<void>{};
}

// The peer id is read once from the session here and stays with the wire.
verify_wire::verify_wire(asio::any_io_executor ex, transport::peer_session session)
    : ex_(std::move(ex)), session_(std::move(session)), peer_id_(session_->remote_peer_text()) {}

// The moved-from wire keeps no session and no put-back frame, so its destructor closes nothing.
verify_wire::verify_wire(verify_wire&& other) noexcept
    : ex_(std::move(other.ex_)),
      session_(std::exchange(other.session_, std::nullopt)),
      peer_id_(std::move(other.peer_id_)),
      put_back_(std::exchange(other.put_back_, std::nullopt)) {}

verify_wire& verify_wire::operator=(verify_wire&& other) noexcept {
  if (this != &other) {
    // The current session is closed first so that it is not lost when the other wire's session is
    // taken over.
    release();
    ex_ = std::move(other.ex_);
    session_ = std::exchange(other.session_, std::nullopt);
    peer_id_ = std::move(other.peer_id_);
    put_back_ = std::exchange(other.put_back_, std::nullopt);
  }
  return *this;
}

verify_wire::~verify_wire() { release(); }

void verify_wire::release() noexcept {
  if (!session_) return;
  // The session is moved out and reset before the close starts, so a second release returns at
  // once.
  auto session = std::move(*session_);
  session_.reset();
  if (!ex_) return;  // no executor to close on: the stream is dropped here
  try {
    // Nobody waits for the close; it never fails, so the handler has
    // nothing to report.
    asio::co_spawn(ex_, transport::close_session(std::move(session)), [](std::exception_ptr) {});
  } catch (...) {
    // Could not start the task (out of memory): the stream is dropped here.
  }
}

asio::awaitable<wire_result<nlohmann::json>> verify_wire::recv_frame(std::chrono::steady_clock::duration limit) {
  // A put-back frame is handed out once and without waiting, and the limit is not used.
  if (put_back_) co_return std::exchange(put_back_, std::nullopt).value();
  co_return co_await vd_recv_frame(*session_, limit);
}

asio::awaitable<wire_result<void>> verify_wire::send_frame(std::chrono::steady_clock::duration limit,
                                                           nlohmann::json value) {
  // Requires a wire that still holds a session, because session_ is dereferenced without a check.
  co_return co_await vd_send_frame(*session_, limit, std::move(value));
}

}  // namespace cvn::node
