/*
 * Encodes and decodes the relay HOP and STOP messages as protobuf by hand, and renders them as
 * text for error messages. decode_protobuf_fields flattens a message into number and value pairs
 * in wire order, and the decoders pick the last occurrence of each field with last_varint and
 * last_bytes. Nested Peer, reservation and limit messages are read by decoding those bytes again.
 * Encoders build each nested message in its own buffer first, since its length must precede its
 * bytes.
 */
#include "cvn/transport/relay_message.hpp"

#include "cvn/transport/relay_framing.hpp"

namespace cvn::transport {
namespace {

// Protobuf wire types: only varint (0) and length-delimited (2) are written or accepted.
constexpr std::uint64_t wire_varint = 0;
constexpr std::uint64_t wire_bytes = 2;
// Largest int32; decoded status codes above it are rejected.
constexpr std::uint64_t max_code = 2147483647;

transport_error pb_error(std::string_view detail) { return protocol_error(relay_protobuf_context, detail); }

// The tag packs field number and wire type: field 2 length-delimited is (2 << 3) | 2 = 18.
void put_tag(relay_bytes& out, std::uint64_t number, std::uint64_t wire) { append_uvarint(out, (number << 3) | wire); }
void put_varint(relay_bytes& out, std::uint64_t number, std::uint64_t v) {
  put_tag(out, number, wire_varint);
  append_uvarint(out, v);
}
void put_bytes(relay_bytes& out, std::uint64_t number, std::span<const std::byte> v) {
  put_tag(out, number, wire_bytes);
  append_uvarint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}
// Codes are sign-extended, so a negative one takes ten bytes.
void put_code(relay_bytes& out, std::uint64_t number, std::int32_t code) {
  put_varint(out, number, static_cast<std::uint64_t>(static_cast<std::int64_t>(code)));
}

// Wraps a peer id as field 1 of a nested Peer message.
relay_bytes peer_of(const relay_bytes& id) {
  relay_bytes peer;
  put_bytes(peer, 1, id);
  return peer;
}

// Only members that are set are written, so limits with neither member set encode as an empty
// message.
relay_bytes limit_of(const circuit_limits& l) {
  relay_bytes out;
  if (l.duration_secs) put_varint(out, 1, *l.duration_secs);
  if (l.bytes) put_varint(out, 2, *l.bytes);
  return out;
}

// Errors if the message has no bytes field `number`, if its contents fail to decode, or if the
// nested message has no bytes field 1.
transport_result<relay_bytes> peer_id_of(const std::vector<protobuf_field>& fields, std::uint64_t number) {
  const auto* peer = last_bytes(fields, number);
  if (!peer) return unexpected(pb_error("connect without peer"));
  auto inner = decode_protobuf_fields(*peer);
  if (!inner) return unexpected(inner.error());
  const auto* id = last_bytes(*inner, 1);
  if (!id) return unexpected(pb_error("connect peer without id"));
  return *id;
}

// An absent limit field is not an error and gives an empty optional; a present one with missing
// members gives circuit_limits whose members are empty.
transport_result<std::optional<circuit_limits>> limit_in(const std::vector<protobuf_field>& fields,
                                                         std::uint64_t number) {
  const auto* bytes = last_bytes(fields, number);
  if (!bytes) return std::optional<circuit_limits>{};
  auto inner = decode_protobuf_fields(*bytes);
  if (!inner) return unexpected(inner.error());
  return std::optional<circuit_limits>(circuit_limits{last_varint(*inner, 1), last_varint(*inner, 2)});
}

// Only the last occurrence counts; an out-of-range last one is not replaced
// by an earlier valid one.
transport_result<std::int32_t> code_in(const std::vector<protobuf_field>& fields, std::uint64_t number) {
  const auto v = last_varint(fields, number);
  // A missing code and one above max_code report the same error; since codes arrive as unsigned
  // varints, a sign-extended negative code lands here too.
  if (!v || *v > max_code) return unexpected(pb_error("status without code"));
  return static_cast<std::int32_t>(*v);
}

// Prints bytes as decimal values, for example [1, 2, 255].
void append_byte_list(std::string& out, const relay_bytes& b) {
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(std::to_integer<unsigned>(b[i]));
  }
  out += ']';
}

// Prints Some(n) or None.
void append_opt(std::string& out, const std::optional<std::uint64_t>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(" + std::to_string(*v) + ")";
}

void append_limit(std::string& out, const std::optional<circuit_limits>& l) {
  if (!l) {
    out += "None";
    return;
  }
  out += "Some(CircuitLimits { duration_secs: ";
  append_opt(out, l->duration_secs);
  out += ", bytes: ";
  append_opt(out, l->bytes);
  out += " })";
}

// Lets std::visit take one lambda per alternative; the guide below deduces the template arguments
// from the lambdas.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

transport_result<std::vector<protobuf_field>> decode_protobuf_fields(std::span<const std::byte> in) {
  std::vector<protobuf_field> fields;
  std::size_t p = 0;
  // Empty input yields no fields; duplicates are kept in wire order for last_varint and last_bytes
  // to choose from.
  while (p < in.size()) {
    const auto tag = read_uvarint(in, &p);
    if (!tag) return unexpected(pb_error("truncated field tag"));
    const std::uint64_t number = *tag >> 3;
    if (number == 0) return unexpected(pb_error("field number 0 is invalid"));
    const std::uint64_t wire = *tag & 7;
    if (wire == wire_varint) {
      const auto v = read_uvarint(in, &p);
      if (!v) return unexpected(pb_error("truncated varint value"));
      fields.push_back({number, *v});
    } else if (wire == wire_bytes) {
      const auto len = read_uvarint(in, &p);
      if (!len) return unexpected(pb_error("truncated length"));
      // After a successful read p never exceeds in.size(), so in.size() - p cannot wrap, and
      // comparing against it avoids the overflow that p + *len could hit with a huge length.
      if (*len > in.size() - p) return unexpected(pb_error("length-delimited field overruns the message"));
      const auto first = in.begin() + static_cast<std::ptrdiff_t>(p);
      fields.push_back({number, relay_bytes(first, first + static_cast<std::ptrdiff_t>(*len))});
      p += static_cast<std::size_t>(*len);
    } else {
      // Fixed-width and group wire types end decoding instead of being skipped.
      return unexpected(pb_error("unsupported wire type " + std::to_string(wire)));
    }
  }
  return fields;
}

std::optional<std::uint64_t> last_varint(const std::vector<protobuf_field>& fields, std::uint64_t number) {
  // Scans backwards so the last occurrence wins; a same-numbered field of the other wire type is
  // passed over, not treated as a match.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->number == number)
      if (const auto* v = std::get_if<std::uint64_t>(&it->value)) return *v;
  return std::nullopt;
}

// The pointer refers into `fields` and stays valid only while that vector lives unchanged.
const relay_bytes* last_bytes(const std::vector<protobuf_field>& fields, std::uint64_t number) {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->number == number)
      if (const auto* v = std::get_if<relay_bytes>(&it->value)) return v;
  return nullptr;
}

// Known codes print as name(code), any other as unknown_status(code).
std::string relay_status_name(std::int32_t code) {
  const char* name = nullptr;
  switch (code) {
    case relay_status::ok: name = "ok"; break;
    case relay_status::reservation_refused: name = "reservation_refused"; break;
    case relay_status::resource_limit_exceeded: name = "resource_limit_exceeded"; break;
    case relay_status::permission_denied: name = "permission_denied"; break;
    case relay_status::connection_failed: name = "connection_failed"; break;
    case relay_status::no_reservation: name = "no_reservation"; break;
    case relay_status::malformed_message: name = "malformed_message"; break;
    case relay_status::unexpected_message: name = "unexpected_message"; break;
    default: return "unknown_status(" + std::to_string(code) + ")";
  }
  return std::string(name) + "(" + std::to_string(code) + ")";
}

// Field 1 carries the type, 0 for reserve, 1 for connect and 2 for status, matching
// decode_hop_message.
relay_bytes encode_hop_message(const hop_message& m) {
  relay_bytes out;
  std::visit(overloaded{
                 [&](const hop_reserve&) { put_varint(out, 1, 0); },
                 [&](const hop_connect& c) {
                   put_varint(out, 1, 1);
                   put_bytes(out, 2, peer_of(c.dst));
                 },
                 [&](const hop_status& s) {
                   put_varint(out, 1, 2);
                   // Reservation terms are built in their own buffer, expire as field 1 and each
                   // address as a repeated field 2, then written whole as field 3.
                   if (s.reservation) {
                     relay_bytes r;
                     put_varint(r, 1, s.reservation->expire);
                     for (const auto& a : s.reservation->addrs) put_bytes(r, 2, a);
                     put_bytes(out, 3, r);
                   }
                   if (s.limit) put_bytes(out, 4, limit_of(*s.limit));
                   // The code is always written, as field 5 after any reservation and limit.
                   put_code(out, 5, s.code);
                 },
             },
             m);
  return out;
}

transport_result<hop_message> decode_hop_message(std::span<const std::byte> in) {
  auto fields = decode_protobuf_fields(in);
  if (!fields) return unexpected(fields.error());
  // Only the last type field counts; a reserve message ignores every other field.
  const auto type = last_varint(*fields, 1);
  if (!type) return unexpected(pb_error("missing type"));
  switch (*type) {
    case 0: return hop_message{hop_reserve{}};
    case 1: {
      auto dst = peer_id_of(*fields, 2);
      if (!dst) return unexpected(dst.error());
      return hop_message{hop_connect{std::move(*dst)}};
    }
    case 2: {
      hop_status s;
      auto code = code_in(*fields, 5);
      if (!code) return unexpected(code.error());
      s.code = *code;
      // A reservation is optional, but once present it must carry expire.
      if (const auto* r = last_bytes(*fields, 3)) {
        auto inner = decode_protobuf_fields(*r);
        if (!inner) return unexpected(inner.error());
        const auto expire = last_varint(*inner, 1);
        if (!expire) return unexpected(pb_error("reservation without expire"));
        reservation_terms terms{*expire, {}};
        // Every bytes-typed field 2 is collected in order, not just the last; entries are moved
        // out of inner, which is local and not used afterwards.
        for (auto& f : *inner)
          if (f.number == 2)
            if (auto* a = std::get_if<relay_bytes>(&f.value)) terms.addrs.push_back(std::move(*a));
        s.reservation = std::move(terms);
      }
      auto limit = limit_in(*fields, 4);
      if (!limit) return unexpected(limit.error());
      s.limit = *limit;
      return hop_message{std::move(s)};
    }
    default: return unexpected(pb_error("unknown hop message type " + std::to_string(*type)));
  }
}

// Field 1 carries the type, 0 for connect and 1 for status; a connect puts the source Peer in
// field 2 and any limit in field 3, a status its code in field 4.
relay_bytes encode_stop_message(const stop_message& m) {
  relay_bytes out;
  std::visit(overloaded{
                 [&](const stop_connect& c) {
                   put_varint(out, 1, 0);
                   put_bytes(out, 2, peer_of(c.src));
                   if (c.limit) put_bytes(out, 3, limit_of(*c.limit));
                 },
                 [&](const stop_status& s) {
                   put_varint(out, 1, 1);
                   put_code(out, 4, s.code);
                 },
             },
             m);
  return out;
}

transport_result<stop_message> decode_stop_message(std::span<const std::byte> in) {
  auto fields = decode_protobuf_fields(in);
  if (!fields) return unexpected(fields.error());
  // Same last-wins rules as decode_hop_message: a connect needs a source peer id and may carry a
  // limit, and a status needs a code in 0..max_code.
  const auto type = last_varint(*fields, 1);
  if (!type) return unexpected(pb_error("missing type"));
  switch (*type) {
    case 0: {
      auto src = peer_id_of(*fields, 2);
      if (!src) return unexpected(src.error());
      auto limit = limit_in(*fields, 3);
      if (!limit) return unexpected(limit.error());
      return stop_message{stop_connect{std::move(*src), *limit}};
    }
    case 1: {
      auto code = code_in(*fields, 4);
      if (!code) return unexpected(code.error());
      return stop_message{stop_status{*code}};
    }
    default: return unexpected(pb_error("unknown stop message type " + std::to_string(*type)));
  }
}

// Renders a message in a fixed struct-like form such as Connect { dst: [1, 2] } or Status { code:
// 0, reservation: None, limit: None }.
std::string debug_text(const hop_message& m) {
  return std::visit(overloaded{
                        [](const hop_reserve&) { return std::string("Reserve"); },
                        [](const hop_connect& c) {
                          std::string out = "Connect { dst: ";
                          append_byte_list(out, c.dst);
                          return out + " }";
                        },
                        [](const hop_status& s) {
                          std::string out = "Status { code: " + std::to_string(s.code) + ", reservation: ";
                          if (!s.reservation) {
                            out += "None";
                          } else {
                            out += "Some(ReservationTerms { expire: " + std::to_string(s.reservation->expire) +
                                   ", addrs: [";
                            for (std::size_t i = 0; i < s.reservation->addrs.size(); ++i) {
                              if (i) out += ", ";
                              append_byte_list(out, s.reservation->addrs[i]);
                            }
                            out += "] })";
                          }
                          out += ", limit: ";
                          append_limit(out, s.limit);
                          return out + " }";
                        },
                    },
                    m);
}

// Stop-message counterpart, for example Status { code: 0 }.
std::string debug_text(const stop_message& m) {
  return std::visit(overloaded{
                        [](const stop_connect& c) {
                          std::string out = "Connect { src: ";
                          append_byte_list(out, c.src);
                          out += ", limit: ";
                          append_limit(out, c.limit);
                          return out + " }";
                        },
                        [](const stop_status& s) { return "Status { code: " + std::to_string(s.code) + " }"; },
                    },
                    m);
}

}  // namespace cvn::transport
