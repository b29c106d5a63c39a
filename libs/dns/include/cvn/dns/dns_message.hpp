#pragma once
// The two DNS wire messages the resolver exchanges with a DNS-over-HTTPS
// endpoint: one question out (A or AAAA, recursion desired), one answer in.
// Pure codecs: bytes in, bytes or addresses out.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace cvn::dns {

constexpr std::uint16_t qtype_a = 1;
constexpr std::uint16_t qtype_aaaa = 28;
constexpr std::uint16_t qclass_in = 1;
constexpr std::size_t max_label_bytes = 63;
// Compression pointers followed within one name before the answer is refused;
// bounds the work of a crafted answer whose pointers loop.
constexpr int max_pointer_jumps = 16;

// The query for `host` and `qtype`: ID 0, RD set, one question, no EDNS.
// Every trailing "." is removed first. Nothing when a label is empty or longer
// than 63 bytes (an empty host, a host of dots, "a..b", ".a").
std::optional<std::vector<std::uint8_t>> build_dns_query(std::string_view host, std::uint16_t qtype);

// The A and AAAA addresses of an answer, in answer order (possibly none).
// Nothing when the answer is refused: shorter than a header, a non-zero RCODE,
// a name or record that runs past the end, or more than 16 pointer jumps in a
// name. A refused answer is never used in part.
std::optional<std::vector<boost::asio::ip::address>> parse_dns_answer(
    std::span<const std::uint8_t> message);

}  // namespace cvn::dns
