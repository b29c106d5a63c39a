/*
 * Checks the replies of a multistream-select exchange against expected byte strings: the echoed
 * header, a protocol line ending in a newline, or the refusal message. Each received message is
 * compared byte for byte, and any mismatch becomes an error text that shows the message through
 * debug_quote.
 */
#include "cvn/transport/multistream.hpp"

#include <cstring>

#include "cvn/types/text.hpp"

namespace cvn::transport {
namespace {

bool equals(std::span<const std::byte> a, std::string_view b) {
  // Sizes are compared first, so memcmp never reads past either side; the empty check keeps memcmp
  // from being called on a span whose data pointer may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A received message as error texts show it.
std::string quoted(std::span<const std::byte> bytes) {
  return debug_quote(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::optional<std::string> check_header_echo(std::span<const std::byte> echo) {
  if (equals(echo, multistream_header)) return std::nullopt;
  return "unexpected header echo " + quoted(echo);
}

result<multistream_outcome, std::string> read_multistream_reply(std::string_view protocol,
                                                                std::span<const std::byte> reply,
                                                                multistream_mode mode) {
  // An echo of the proposal line accepts the protocol in either mode.
  if (proposes(reply, protocol)) return multistream_outcome::accepted;
  // In strict mode every other reply is an error, even the refusal message itself; only the other
  // mode tells a refusal apart from a malformed reply.
  if (mode == multistream_mode::strict)
    return unexpected("relay refused protocol " + std::string(protocol) + ": " + quoted(reply));
  if (equals(reply, multistream_na)) return multistream_outcome::refused;
  return unexpected("unexpected multistream reply for " + std::string(protocol) + ": " + quoted(reply));
}

bool is_multistream_header(std::span<const std::byte> message) { return equals(message, multistream_header); }

bool proposes(std::span<const std::byte> proposal, std::string_view protocol) {
  // A proposal is the protocol name followed by exactly one newline: for protocol "/x" only the
  // three bytes "/x\n" match, and an empty protocol never matches anything.
  return !protocol.empty() && proposal.size() == protocol.size() + 1 &&
         std::memcmp(proposal.data(), protocol.data(), protocol.size()) == 0 &&
         proposal.back() == std::byte{'\n'};
}

std::string unexpected_proposal_text(std::span<const std::byte> proposal, std::string_view protocol) {
  return "unexpected stream protocol " + quoted(proposal) + " (expected " + std::string(protocol) + ")";
}

}  // namespace cvn::transport
