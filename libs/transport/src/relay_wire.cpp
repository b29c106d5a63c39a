#include "cvn/transport/relay_wire.hpp"

#include <algorithm>
#include <cstring>

namespace cvn::transport {

std::optional<std::uint64_t> read_uvarint(std::span<const std::byte> in, std::size_t* position) noexcept {
  std::uint64_t value = 0;
  std::size_t p = *position;
  for (std::size_t i = 0; i < max_uvarint_bytes; ++i, ++p) {
    if (p >= in.size()) return std::nullopt;
    const auto b = std::to_integer<std::uint8_t>(in[p]);
    if (i == max_uvarint_bytes - 1) {
      if (b & 0x80) return std::nullopt;
      // Only bit 63 is left; the other six value bits of the tenth byte
      // would lie beyond 64 bits and are ignored.
      value |= std::uint64_t(b & 0x01) << 63;
      *position = p + 1;
      return value;
    }
    value |= std::uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      *position = p + 1;
      return value;
    }
  }
  return std::nullopt;  // unreachable: the tenth byte always returns
}

void append_uvarint(std::vector<std::byte>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::byte(static_cast<std::uint8_t>(v | 0x80)));
    v >>= 7;
  }
  out.push_back(std::byte(static_cast<std::uint8_t>(v)));
}

std::vector<std::byte> encode_length_prefixed(std::span<const std::byte> body) {
  std::vector<std::byte> out;
  out.reserve(body.size() + max_uvarint_bytes);
  append_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::byte> encode_length_prefixed(std::string_view body) {
  return encode_length_prefixed(std::as_bytes(std::span(body.data(), body.size())));
}

namespace {

constexpr char32_t replacement_char = 0xFFFD;

// Decodes one UTF-8 sequence at in[p]; an invalid sequence yields U+FFFD and
// consumes its maximal valid prefix (at least one byte).
char32_t next_code_point(std::span<const std::byte> in, std::size_t& p) {
  const auto at = [&](std::size_t i) { return std::to_integer<std::uint8_t>(in[i]); };
  const std::uint8_t b0 = at(p);
  if (b0 < 0x80) {
    ++p;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++p;
    return replacement_char;
  }
  ++p;
  for (std::size_t i = 0; i < need; ++i) {
    if (p >= in.size()) return replacement_char;
    const std::uint8_t b = at(p);
    const std::uint8_t l = i == 0 ? lo : 0x80, h = i == 0 ? hi : 0xBF;
    if (b < l || b > h) return replacement_char;
    cp = (cp << 6) | (b & 0x3F);
    ++p;
  }
  return cp;
}

// Control characters and the invisible format characters that would hide
// what a peer sent.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF)
    return false;
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}



bool equals(std::span<const std::byte> a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

std::string debug_quoted(std::span<const std::byte> bytes) {
  std::string out = "\"";
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t p = 0; p < bytes.size();) {
    const char32_t c = next_code_point(bytes, p);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (printable(c)) {
      append_utf8(out, c);
      continue;
    }
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned d = (c >> shift) & 0xF;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    out += '}';
  }
  out += '"';
  return out;
}

relay_stream::relay_stream(std::unique_ptr<peer_stream> stream) : stream_(std::move(stream)) {}

std::span<const std::byte> relay_stream::unconsumed() const noexcept {
  return std::span(buffer_).subspan(position_);
}

asio::awaitable<transport_result<std::size_t>> relay_stream::refill(steady_deadline deadline) {
  // A stream whose sending direction failed is treated as ended both ways.
  if (send_ == send_state::failed) co_return unexpected(session_closed_error());
  auto got = co_await stream_->read(relay_refill_bytes, deadline);
  if (!got) {
    if (got.error().code == errc::io) co_return unexpected(protocol_error(relay_stream_context, got.error().text));
    co_return unexpected(got.error());
  }
  if (got->empty()) co_return unexpected(session_closed_error());
  buffer_.insert(buffer_.end(), got->begin(), got->end());
  co_return got->size();
}

asio::awaitable<transport_result<std::vector<std::byte>>> relay_stream::read_message(steady_deadline deadline,
                                                                                      std::size_t limit) {
  std::uint64_t n = 0;
  for (;;) {
    std::size_t p = position_;
    if (auto v = read_uvarint(buffer_, &p)) {
      n = *v;
      // Consumed only once the length is known good: a failed read changes
      // nothing of the stream.
      if (n == 0 || n > limit)
        co_return unexpected(protocol_error(relay_wire_context, "announced frame length " + std::to_string(n) +
                                                                    " outside 1..=" + std::to_string(limit)));
      position_ = p;
      break;
    }
    if (buffer_.size() - position_ >= max_uvarint_bytes)
      co_return unexpected(protocol_error(relay_wire_context, "uvarint longer than 10 bytes"));
    if (auto r = co_await refill(deadline); !r) co_return unexpected(r.error());
  }
  const auto len = static_cast<std::size_t>(n);
  while (buffer_.size() - position_ < len) {
    if (position_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
      position_ = 0;
    }
    if (auto r = co_await refill(deadline); !r) co_return unexpected(r.error());
  }
  const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(position_);
  std::vector<std::byte> body(first, first + static_cast<std::ptrdiff_t>(len));
  position_ += len;
  co_return body;
}

asio::awaitable<transport_result<void>> relay_stream::write(std::vector<std::byte> bytes, steady_deadline deadline) {
  if (bytes.empty()) co_return transport_result<void>{};
  co_return co_await stream_->write(std::move(bytes), deadline);
}

asio::awaitable<transport_result<void>> relay_stream::finish() {
  switch (send_) {
    case send_state::finished: co_return transport_result<void>{};
    case send_state::failed: co_return unexpected(io_error(io_kind::not_connected, "stream is closed"));
    case send_state::open: break;
  }
  auto r = co_await stream_->finish();
  if (!r) {
    send_ = send_state::failed;
    co_return unexpected(io_error(io_kind::not_connected, "stream is closed"));
  }
  send_ = send_state::finished;
  co_return transport_result<void>{};
}

std::pair<std::unique_ptr<peer_stream>, std::vector<std::byte>> relay_stream::into_parts() && {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
  position_ = 0;
  return {std::move(stream_), std::move(buffer_)};
}

asio::awaitable<transport_result<multistream_outcome>> multistream_select_outbound(relay_stream& stream,
                                                                                  steady_deadline deadline,
                                                                                  std::string protocol,
                                                                                  multistream_mode mode) {
  const std::string proposal = protocol + "\n";
  // Header and proposal in one write: the negotiation costs one round trip.
  auto out = encode_length_prefixed(multistream_header);
  const auto framed = encode_length_prefixed(proposal);
  out.insert(out.end(), framed.begin(), framed.end());
  if (auto w = co_await stream.write(std::move(out), deadline); !w) co_return unexpected(w.error());

  auto echo = co_await stream.read_message(deadline, max_multistream_message_bytes);
  if (!echo) co_return unexpected(echo.error());
  if (!equals(*echo, multistream_header))
    co_return unexpected(protocol_error(multistream_context, "unexpected header echo " + debug_quoted(*echo)));

  auto reply = co_await stream.read_message(deadline, max_multistream_message_bytes);
  if (!reply) co_return unexpected(reply.error());
  if (equals(*reply, proposal)) co_return multistream_outcome::accepted;
  if (mode == multistream_mode::strict)
    co_return unexpected(protocol_error(
        multistream_context, "relay refused protocol " + protocol + ": " + debug_quoted(*reply)));
  if (equals(*reply, "na\n")) co_return multistream_outcome::refused;
  co_return unexpected(protocol_error(multistream_context, "unexpected multistream reply for " +
                                                               protocol + ": " + debug_quoted(*reply)));
}

asio::awaitable<transport_result<void>> multistream_select_inbound(relay_stream& stream, steady_deadline deadline,
                                                                   std::string protocol) {
  auto header = co_await stream.read_message(deadline, max_multistream_message_bytes);
  if (!header) co_return unexpected(header.error());
  if (!equals(*header, multistream_header))
    co_return unexpected(protocol_error(multistream_context, "missing /multistream/1.0.0 header"));
  if (auto w = co_await stream.write(encode_length_prefixed(multistream_header), deadline); !w)
    co_return unexpected(w.error());

  auto proposal = co_await stream.read_message(deadline, max_multistream_message_bytes);
  if (!proposal) co_return unexpected(proposal.error());
  const std::string expected = protocol + "\n";
  if (equals(*proposal, expected)) {
    co_return co_await stream.write(encode_length_prefixed(expected), deadline);
  }
  if (auto w = co_await stream.write(encode_length_prefixed(std::string_view("na\n")), deadline); !w)
    co_return unexpected(w.error());
  co_return unexpected(protocol_error(multistream_context, "unexpected stream protocol " + debug_quoted(*proposal) +
                                                               " (expected " + protocol + ")"));
}

}  // namespace cvn::transport
