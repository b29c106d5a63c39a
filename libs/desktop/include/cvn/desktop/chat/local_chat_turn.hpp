#pragma once
// The local chat turn: one streamed chat-completion request to the node's
// own gateway on the loopback interface, whose executor answers from the
// hosted model (or, while a cloud profile is hosted, from its provider).
// Each text piece goes to the page as "chat-delta" the moment its event is
// complete; when the answer ends, the turn builds the reply and stores the
// transcript.
//
// Runs inside the send_chat task. The exchange (a blocking curl transfer of
// up to 180 s) runs on the blocking pool, and the pieces are emitted from
// there; the hosting part's lock is taken only at the end, to read the cloud
// mode label, then the chat part's, to store the transcript; neither is
// held across the exchange or an event.
// Each turn builds its own client, without a proxy whatever the
// environment says (the gateway is on this machine) and without a name
// resolver (its address is a literal).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/chat/chat_reply.hpp"
#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/desktop/core/chat_turn.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/dns/http_client.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// From connecting until the last byte of the streamed answer.
inline constexpr std::chrono::seconds local_turn_timeout{180};
inline constexpr std::uint32_t default_chat_max_tokens = 256;
inline constexpr std::string_view chat_completions_path = "/v1/chat/completions";
inline constexpr std::string_view local_mode_text = "local single";
inline constexpr std::string_view local_error_mode_text = "local error";
inline constexpr std::string_view chat_local_error_event = "chat.local.error";
// The part of a gateway's unexpected error body that a failure text shows.
inline constexpr std::size_t gateway_snippet_chars = 200;
// An error body is read up to this size; a larger one counts as unreadable.
inline constexpr std::size_t max_gateway_error_body_bytes = 1 << 20;

struct local_turn_inputs {
  std::string gateway_addr;  // gateway_address_text of the node's gateway
  std::string profile_id;
  std::vector<chat_turn> messages;  // sent to the model (the hint included)
  std::optional<std::uint32_t> max_tokens;  // default_chat_max_tokens when absent
  float temperature = 0;  // already clamped to 0..2
  std::vector<chat_turn> transcript;  // stored when the turn answers: ends with the user's message
  chat_delta_emitter emitter;
};

struct local_turn_reply {
  chat_reply reply;
  // The gateway refused the request with its own error code before
  // streaming: the reply is the command's answer as it stands.
  bool refused_before_stream = false;
};

// Why a local turn gave no reply at all.
enum class local_turn_errc {
  transfer_failed = 1,    // the gateway could not be reached, or the transfer broke off
  stream_too_large,       // the streamed answer passed the stream reader's bound
  refusal_without_error,  // a non-success answer whose body names no error
};

// The failure and what its text is made from.
struct local_turn_failure {
  local_turn_errc code = local_turn_errc::transfer_failed;
  std::string url;                          // the request's
  std::optional<dns::http_error> transfer;  // transfer_failed: the HTTP client's error
  nlohmann::json body;                      // refusal_without_error: the body as read, null when unreadable
};

// The text the page is answered with: the HTTP client's description of the
// failed transfer or of an undecodable answer (with the url), or
// "gateway answered {body} without an error body" (the body's compact JSON,
// cut after 200 characters).
std::string display_text(const local_turn_failure& failure);

// "127.0.0.1:11435", or "[::1]:11435" for IPv6.
std::string gateway_address_text(const asio::ip::tcp::endpoint& ep);

// The request body, members in byte order of their names; the temperature
// is the 32-bit value widened (0.7 is sent as 0.699999988079071), null when
// it is not finite.
std::string local_chat_request_body(const local_turn_inputs& in);

// The compact JSON of `v`, cut after its 200th character.
std::string json_snippet(const nlohmann::json& v);

// The turn. Fails when the gateway is unreachable, the stream breaks or
// overflows, or a refusal names no error; the stored transcript is then
// unchanged. An error the gateway reports (a refusal with an error code, or
// an error chunk in the stream) is a "local error" reply, after which the
// stored transcript holds the user's message without a reply.
asio::awaitable<result<local_turn_reply, local_turn_failure>> local_chat_turn(std::shared_ptr<desktop_state> state,
                                                                       asio::thread_pool* blocking,
                                                                       local_turn_inputs in);

}  // namespace cvn::desktop
