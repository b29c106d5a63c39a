/*
 * Encodes the single-question DNS query the resolver sends and decodes the answer into A and AAAA
 * addresses. Both sides use big-endian 16-bit fields through put16 and be16. The parser steps over
 * each question and each answer's owner name with skip_name. That function follows compression
 * pointers but reports where the name ended in the message itself, so the fixed fields after it
 * are read from the right place.
 */
#include "cvn/dns/dns_message.hpp"

namespace cvn::dns {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// ID, flags and four 16-bit counts.
constexpr std::size_t header_bytes = 12;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Callers first check that both bytes exist: the header size check, or the ten-byte check in the
// answer loop.
std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

// Steps over the name at `pos`. Returns the position after it, or nothing
// when the message must be refused.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> m, std::size_t pos) {
  // Once a pointer is taken, the name continues elsewhere, but the caller must resume right after
  // the two pointer bytes, not after the end of the target.
  std::optional<std::size_t> resume;  // after the first pointer of the name
  int jumps = 0;
  while (pos < m.size()) {
    const std::uint8_t b = m[pos];
    // Below 0xC0 the byte is taken as a label length, 0x40 to 0xBF included; 0xC0 and above starts
    // a two-byte pointer.
    if (b < 0xC0) {
      if (b == 0) {
        ++pos;
        return resume ? *resume : pos;
      }
      pos += 1 + std::size_t{b};
      if (pos > m.size()) return std::nullopt;
      continue;
    }
    // The second pointer byte must exist; sixteen jumps are allowed and the seventeenth is
    // refused.
    if (pos + 1 >= m.size() || jumps == max_pointer_jumps) return std::nullopt;
    ++jumps;
    if (!resume) resume = pos + 2;
    // The low 14 bits are an offset from the message start: bytes C0 0C point to offset 12, where
    // the first question's name begins.
    pos = (std::size_t{b & 0x3Fu} << 8) | m[pos + 1];
  }
  // A name that runs to the end without its zero byte ends there; the checks
  // of the caller then refuse what follows.
  return resume ? *resume : pos;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_dns_query(std::string_view host,
                                                         std::uint16_t qtype) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint8_t> out;
  // The name takes host.size() + 2 bytes (for "a.b", 1 a 1 b 0 is five), and type and class add 4,
  // so 6 covers both.
  out.reserve(header_bytes + host.size() + 6);
  put16(out, 0);       // ID
  put16(out, 0x0100);  // flags: recursion desired
  put16(out, 1);       // QDCOUNT
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches "a..b", a leading dot and an empty host, since each yields an empty substring here.
    if (label.empty() || label.size() > max_label_bytes) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  put16(out, qtype);
  put16(out, qclass_in);
  return out;
}

std::optional<std::vector<address>> parse_dns_answer(std::span<const std::uint8_t> m) {
  // The low four bits of byte 3 are the RCODE; any non-zero code refuses the whole answer.
  if (m.size() < header_bytes || (m[3] & 0x0F) != 0) return std::nullopt;
  const std::uint16_t qdcount = be16(m, 4);
  const std::uint16_t ancount = be16(m, 6);
  std::size_t pos = header_bytes;

  for (std::uint16_t i = 0; i < qdcount; ++i) {
    auto next = skip_name(m, pos);
    if (!next) return std::nullopt;
    // The question's QTYPE and QCLASS are stepped over without being read.
    pos = *next + 4;
  }

  std::vector<address> out;
  for (std::uint16_t i = 0; i < ancount; ++i) {
    auto next = skip_name(m, pos);
    if (!next) return std::nullopt;
    pos = *next;
    // The first test catches a position already past the end, where the subtraction would wrap.
    // Ten fixed bytes follow: TYPE, CLASS, TTL, and RDLENGTH at offset 8.
    if (pos > m.size() || m.size() - pos < 10) return std::nullopt;
    const std::uint16_t type = be16(m, pos);
    const std::size_t rdlength = be16(m, pos + 8);
    pos += 10;
    if (m.size() - pos < rdlength) return std::nullopt;
    // Records of other types, such as CNAME, and A or AAAA records of an unexpected length are
    // stepped over, not refused.
    if (type == qtype_a && rdlength == 4) {
      address_v4::bytes_type b;
      std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(pos), 4, b.begin());
      out.emplace_back(address_v4(b));
    } else if (type == qtype_aaaa && rdlength == 16) {
      address_v6::bytes_type b;
      std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(pos), 16, b.begin());
      out.emplace_back(address_v6(b));
    }
    pos += rdlength;
  }
  return out;
}

}  // namespace cvn::dns
