/*
 * Encodes and decodes peer protocol messages as JSON, with each message written as a single-member
 * object {"<tag>": <body>}. Name tables and record_shape descriptors drive the generic read_struct
 * and write_struct, and a read_body/write_body overload pair exists for each message kind.
 * Decoding resolves the tag to its position in peer_message_tags and then dispatches through a
 * compile-time table of read_kind instances built from the variant's alternatives. This only works
 * if the order of peer_message_tags matches the order of peer_message's alternatives.
 */
#include "cvn/types/peer_message.hpp"

#include "record_io.hpp"

namespace cvn {

namespace {

using detail::read_result;
using detail::read_struct;
using detail::write_struct;

// A fixed list of wire member names, in the order their member pointers are passed.
template <std::size_t N>
using names = std::array<std::string_view, N>;

constexpr names<2> chat_message_fields = {"role", "content"};
constexpr names<4> sampling_fields = {"temperature", "top_p", "top_k", "seed"};
constexpr names<9> handshake_fields = {"protocol_version", "peer_id", "installation_id", "profile_id", "runtime_name",
                                       "runtime_build",    "ts",      "nonce",           "signature"};
constexpr names<4> handshake_ack_fields = {"ok", "error_code", "queue_position", "eta_ms"};
constexpr names<8> inference_request_fields = {"request_id", "profile_id", "capability_token", "messages",
                                               "sampling",   "max_tokens", "deadline_ms",      "stream"};
constexpr names<3> token_delta_fields = {"request_id", "delta", "index"};
constexpr names<4> usage_fields = {"prompt_tokens", "completion_tokens", "prefill_ms", "decode_ms"};
constexpr names<4> stream_error_fields = {"request_id", "code", "message", "retryable_peer_hint"};
constexpr names<2> reason_fields = {"request_id", "reason"};
constexpr names<3> completed_fields = {"request_id", "finish_reason", "job_receipt"};
constexpr names<1> receipt_ack_fields = {"request_id"};
constexpr names<3> accepted_fields = {"request_id", "queue_position", "eta_ms"};
constexpr names<2> control_fields = {"kind", "nonce"};

// `seed` may be absent from the object form but must stand (null for none)
// in the array form; `job_receipt` may be absent from both.
constexpr record_shape chat_message_shape{"ChatMessage", chat_message_fields, 0, 0};
// Bit 3 of the mask marks field index 3, seed.
constexpr record_shape sampling_shape{"Sampling", sampling_fields, 0b1000, 0};
constexpr record_shape handshake_shape{"Handshake", handshake_fields, 0, 0};
constexpr record_shape handshake_ack_shape{"HandshakeAck", handshake_ack_fields, 0, 0};
constexpr record_shape inference_request_shape{"InferenceRequest", inference_request_fields, 0, 0};
constexpr record_shape token_delta_shape{"TokenDelta", token_delta_fields, 0, 0};
constexpr record_shape usage_shape{"Usage", usage_fields, 0, 0};
constexpr record_shape stream_error_shape{"StreamError", stream_error_fields, 0, 0};
// Cancelled and Cancel share their member names but carry distinct record names.
constexpr record_shape cancelled_shape{"Cancelled", reason_fields, 0, 0};
// Bit 2 of the mask marks field index 2, job_receipt.
constexpr record_shape completed_shape{"Completed", completed_fields, 0b100, 2};
constexpr record_shape cancel_shape{"Cancel", reason_fields, 0, 0};
constexpr record_shape receipt_ack_shape{"ReceiptAck", receipt_ack_fields, 0, 0};
constexpr record_shape accepted_shape{"Accepted", accepted_fields, 0, 0};
constexpr record_shape control_shape{"Control", control_fields, 0, 0};

// The error text used whenever an enum object has zero members or more than one.
constexpr std::string_view single_member = "map with a single key";

// ---- Bodies: one read and one write per kind ---------------------------------

read_result read_body(json_reader& r, handshake& m) {
  using t = handshake;
  // The member pointers must follow handshake_fields one for one, because read_struct pairs them
  // by position.
  return read_struct(r, handshake_shape, m, &t::protocol_version, &t::peer_id, &t::installation_id, &t::profile_id,
                     &t::runtime_name, &t::runtime_build, &t::ts, &t::nonce, &t::signature);
}
void write_body(std::string& out, const handshake& m) {
  using t = handshake;
  // Writing uses only the name table, not the shape.
  write_struct(out, handshake_fields, m, &t::protocol_version, &t::peer_id, &t::installation_id, &t::profile_id,
               &t::runtime_name, &t::runtime_build, &t::ts, &t::nonce, &t::signature);
}

read_result read_body(json_reader& r, handshake_ack& m) {
  using t = handshake_ack;
  return read_struct(r, handshake_ack_shape, m, &t::ok, &t::error_code, &t::queue_position, &t::eta_ms);
}
void write_body(std::string& out, const handshake_ack& m) {
  using t = handshake_ack;
  write_struct(out, handshake_ack_fields, m, &t::ok, &t::error_code, &t::queue_position, &t::eta_ms);
}

read_result read_body(json_reader& r, inference_request& m) {
  using t = inference_request;
  return read_struct(r, inference_request_shape, m, &t::request_id, &t::profile_id, &t::capability_token,
                     &t::messages, &t::sampling, &t::max_tokens, &t::deadline_ms, &t::stream);
}
void write_body(std::string& out, const inference_request& m) {
  using t = inference_request;
  write_struct(out, inference_request_fields, m, &t::request_id, &t::profile_id, &t::capability_token, &t::messages,
               &t::sampling, &t::max_tokens, &t::deadline_ms, &t::stream);
}

read_result read_body(json_reader& r, token_delta& m) {
  using t = token_delta;
  return read_struct(r, token_delta_shape, m, &t::request_id, &t::delta, &t::index);
}
void write_body(std::string& out, const token_delta& m) {
  using t = token_delta;
  write_struct(out, token_delta_fields, m, &t::request_id, &t::delta, &t::index);
}

read_result read_body(json_reader& r, usage& m) {
  using t = usage;
  return read_struct(r, usage_shape, m, &t::prompt_tokens, &t::completion_tokens, &t::prefill_ms, &t::decode_ms);
}
void write_body(std::string& out, const usage& m) {
  using t = usage;
  write_struct(out, usage_fields, m, &t::prompt_tokens, &t::completion_tokens, &t::prefill_ms, &t::decode_ms);
}

read_result read_body(json_reader& r, stream_error& m) {
  using t = stream_error;
  return read_struct(r, stream_error_shape, m, &t::request_id, &t::code, &t::message, &t::retryable_peer_hint);
}
void write_body(std::string& out, const stream_error& m) {
  using t = stream_error;
  write_struct(out, stream_error_fields, m, &t::request_id, &t::code, &t::message, &t::retryable_peer_hint);
}

read_result read_body(json_reader& r, cancelled& m) {
  return read_struct(r, cancelled_shape, m, &cancelled::request_id, &cancelled::reason);
}
void write_body(std::string& out, const cancelled& m) {
  write_struct(out, reason_fields, m, &cancelled::request_id, &cancelled::reason);
}

read_result read_body(json_reader& r, completed& m) {
  using t = completed;
  return read_struct(r, completed_shape, m, &t::request_id, &t::finish_reason, &t::job_receipt);
}
void write_body(std::string& out, const completed& m) {
  using t = completed;
  write_struct(out, completed_fields, m, &t::request_id, &t::finish_reason, &t::job_receipt);
}

read_result read_body(json_reader& r, cancel& m) {
  return read_struct(r, cancel_shape, m, &cancel::request_id, &cancel::reason);
}
void write_body(std::string& out, const cancel& m) {
  write_struct(out, reason_fields, m, &cancel::request_id, &cancel::reason);
}

read_result read_body(json_reader& r, receipt_ack& m) {
  return read_struct(r, receipt_ack_shape, m, &receipt_ack::request_id);
}
void write_body(std::string& out, const receipt_ack& m) {
  write_struct(out, receipt_ack_fields, m, &receipt_ack::request_id);
}

read_result read_body(json_reader& r, accepted& m) {
  using t = accepted;
  return read_struct(r, accepted_shape, m, &t::request_id, &t::queue_position, &t::eta_ms);
}
void write_body(std::string& out, const accepted& m) {
  using t = accepted;
  write_struct(out, accepted_fields, m, &t::request_id, &t::queue_position, &t::eta_ms);
}

read_result read_body(json_reader& r, control& m) {
  return read_struct(r, control_shape, m, &control::kind, &control::nonce);
}
void write_body(std::string& out, const control& m) {
  write_struct(out, control_fields, m, &control::kind, &control::nonce);
}

// Reads the body of kind I into a fresh message.
template <std::size_t I>
result<peer_message, json_error> read_kind(json_reader& r) {
  // The message is built holding alternative I, and the body is read into that alternative in
  // place.
  peer_message m(std::in_place_index<I>);
  if (auto e = read_body(r, std::get<I>(m)); !e) return unexpected(std::move(e).error());
  return m;
}

template <std::size_t... I>
result<peer_message, json_error> read_kind_by_index(json_reader& r, std::size_t kind, std::index_sequence<I...>) {
  using reader = result<peer_message, json_error> (*)(json_reader&);
  // One reader per alternative, indexed by kind; kind is not range-checked here because it comes
  // from peer_message_tag, so every tag position must be a valid alternative index.
  static constexpr reader readers[] = {&read_kind<I>...};
  return readers[kind](r);
}

}  // namespace

namespace detail {

// Readers and writers for the nested value types carried inside message bodies.
read_result read_into(json_reader& r, chat_message& dst) {
  return read_struct(r, chat_message_shape, dst, &chat_message::role, &chat_message::content);
}
read_result read_into(json_reader& r, sampling& dst) {
  return read_struct(r, sampling_shape, dst, &sampling::temperature, &sampling::top_p, &sampling::top_k,
                     &sampling::seed);
}
void write_value(std::string& out, const chat_message& v) {
  write_struct(out, chat_message_fields, v, &chat_message::role, &chat_message::content);
}
void write_value(std::string& out, const sampling& v) {
  write_struct(out, sampling_fields, v, &sampling::temperature, &sampling::top_p, &sampling::top_k, &sampling::seed);
}

}  // namespace detail

// A linear search that returns the tag's position; an unknown name is reported together with the
// full list of known tags.
result<std::size_t, json_error> peer_message_tag(std::string_view name) {
  for (std::size_t i = 0; i < peer_message_tags.size(); ++i) {
    if (peer_message_tags[i] == name) return i;
  }
  return unexpected(unknown_variant_error(name, peer_message_tags));
}

void encode_peer_message(const peer_message& m, std::string& out) {
  out += "{\"";
  out += peer_message_tags[m.index()];
  out += "\":";
  // The body is written by the overload chosen from the variant's active alternative.
  std::visit([&](const auto& body) { write_body(out, body); }, m);
  out += '}';
}

result<peer_message, json_error> decode_peer_message(std::string_view payload) {
  json_reader r(payload);
  const json_token first = r.peek();
  // A bare string is rejected even when it names a known tag; an unknown tag is reported first.
  if (first == json_token::string) {
    // A bare tag names a kind but carries no body, and every kind has one.
    auto name = r.read_string_view();
    if (!name) return unexpected(std::move(name).error());
    if (auto tag = peer_message_tag(*name); !tag) return unexpected(r.error_here(std::move(tag).error()));
    return unexpected(r.error_here(invalid_type_error("unit variant", "newtype variant")));
  }
  // Anything other than a string or an object is a type error.
  if (first != json_token::object) return unexpected(r.type_error_here("enum PeerMessage"));
  if (auto e = r.enter_object("enum PeerMessage"); !e) return unexpected(std::move(e).error());
  bool first_member = true;
  // next_key gives an empty optional when the object has no more members, so "{}" fails with the
  // single-member error.
  auto key = r.next_key(first_member);
  if (!key) return unexpected(std::move(key).error());
  if (!*key) return unexpected(r.error_here(invalid_value_error("map", single_member)));
  auto tag = peer_message_tag(**key);
  if (!tag) return unexpected(r.error_here(std::move(tag).error()));

  // Dispatches on the tag's position, which must equal the variant index.
  auto m = read_kind_by_index(r, *tag, std::make_index_sequence<std::variant_size_v<peer_message>>{});
  if (!m) return m;

  // A second member, as in {"A":{...},"B":{...}}, is rejected after the first body has been read.
  auto second = r.next_key(first_member);
  if (!second) return unexpected(std::move(second).error());
  if (*second) return unexpected(r.error_here(invalid_value_error("map", single_member)));
  // The reader must finish cleanly before the decoded message is returned.
  if (auto e = r.finish(); !e) return unexpected(std::move(e).error());
  return m;
}

result<peer_message, json_error> decode_peer_message(std::span<const std::byte> payload) {
  // The bytes are viewed as characters in place; the view lives only for this call.
  return decode_peer_message(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace cvn
