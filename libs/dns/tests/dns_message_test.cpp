/*
 * Builds DNS messages byte by byte to check how build_dns_query encodes questions and how
 * parse_dns_answer reads answers. The helpers append big-endian fields in wire order, so a test
 * calls header, then question, then record once per counted answer. record's owner name is a
 * pointer to offset 12, so it needs question to have written the name there. pointer_chain instead
 * builds a message with no question whose owner reaches its name through a chain of pointers.
 */
#include "cvn/dns/dns_message.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace cvn::dns {
namespace {

using bytes = std::vector<std::uint8_t>;

// Appends v in network order, high byte first.
void put16(bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// A 12-byte header: id 0, the given flags, question count and answer count, then zero authority
// and additional counts.
bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
  bytes b;
  put16(b, 0);
  put16(b, flags);
  put16(b, qd);
  put16(b, an);
  put16(b, 0);
  put16(b, 0);
  return b;
}

// "example.com" question at offset 12, as an endpoint echoes it.
void question(bytes& b, std::uint16_t qtype = qtype_a) {
  for (const char* label : {"example", "com"}) {
    b.push_back(static_cast<std::uint8_t>(std::strlen(label)));
    b.insert(b.end(), label, label + std::strlen(label));
  }
  b.push_back(0);
  put16(b, qtype);
  put16(b, qclass_in);
}

// One record whose owner is a pointer to the question name.
void record(bytes& b, std::uint16_t type, const bytes& data) {
  // 0xC0 marks a compression pointer. Its offset 12 is where question's name starts, just past the
  // header.
  b.push_back(0xC0);
  b.push_back(12);
  put16(b, type);
  put16(b, qclass_in);
  // The TTL is written as two 16-bit halves, 0 then 60, giving 60 seconds.
  put16(b, 0);
  put16(b, 60);
  put16(b, static_cast<std::uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

const bytes v4a{192, 0, 2, 1};
const bytes v4b{192, 0, 2, 2};
const bytes v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(DnsQuery, EncodesTheQuestion) {
  auto q = build_dns_query("example.com", qtype_aaaa);
  ASSERT_TRUE(q);
  // Flags 0x0100 set only the recursion-desired bit, with one question. It is followed by the
  // labels and type 28 (AAAA) with class 1.
  const bytes want{0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                   7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                   0, 28, 0, 1};
  EXPECT_EQ(*q, want);
  // 12 header bytes, plus 13 bytes for the name (one length byte per label and a closing zero),
  // plus 4 bytes of type and class: 29 = 11 + 18.
  EXPECT_EQ(q->size(), std::string("example.com").size() + 18);
  // Every trailing dot goes; letter case and other bytes stay as given.
  EXPECT_EQ(build_dns_query("example.com...", qtype_aaaa), q);
  auto mixed = build_dns_query("ExAmple.com", qtype_a);
  ASSERT_TRUE(mixed);
  // Offset 13 is the first letter of the first label, after the header and its length byte.
  EXPECT_EQ((*mixed)[13], 'E');
}

TEST(DnsQuery, RefusesNamesItCannotEncode) {
  const std::string long_label(64, 'a');
  for (const std::string& host : {std::string(""), std::string("..."), std::string("a..b"),
                                  std::string(".a"), long_label + ".com"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(build_dns_query(host, qtype_a));
  }
  // 63 bytes is the longest label accepted.
  EXPECT_TRUE(build_dns_query(std::string(63, 'a') + ".com", qtype_a));
}

TEST(DnsAnswer, CollectsAddressesInAnswerOrder) {
  // 0x8180 marks a response with recursion desired and available, and rcode 0. The answer count of
  // 5 matches the five records below.
  bytes m = header(0x8180, 1, 5);
  question(m);
  record(m, 5, {3, 'f', 'o', 'o', 0});          // CNAME: skipped
  record(m, qtype_a, v4a);
  record(m, qtype_aaaa, v6);
  record(m, qtype_a, v6);                       // A with 16 bytes: skipped
  record(m, qtype_a, v4b);
  auto got = parse_dns_answer(m);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].to_string(), "192.0.2.1");
  EXPECT_EQ((*got)[1].to_string(), "2001:db8::1");
  EXPECT_EQ((*got)[2].to_string(), "192.0.2.2");

  bytes cname_only = header(0x8180, 1, 1);
  question(cname_only);
  record(cname_only, 5, {3, 'f', 'o', 'o', 0});
  auto empty = parse_dns_answer(cname_only);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// An answer whose owner name follows `jumps` compression pointers: the owner
// at offset 12 points into a chain placed after the record, each link
// pointing to the next, the last to a zero byte.
bytes pointer_chain(int jumps) {
  bytes m = header(0x8180, 0, 1);
  // 12 header bytes + 2 owner pointer + 10 type, class, TTL and length + 4 address bytes = 28,
  // where the chain begins.
  const std::size_t chain_at = 12 + 2 + 10 + 4;
  // The chain holds jumps - 1 two-byte pointers before the zero byte. For 16 jumps that is 28 + 30
  // = 58.
  const std::size_t zero_at = chain_at + 2 * static_cast<std::size_t>(jumps - 1);
  auto pointer = [&m](std::size_t target) {
    // The offset's high bits go into the low six bits of the first byte, next to the 0xC0 marker.
    m.push_back(static_cast<std::uint8_t>(0xC0 | (target >> 8)));
    m.push_back(static_cast<std::uint8_t>(target));
  };
  // With a single jump there is no chain, and the owner points straight at the zero byte at offset
  // 28.
  pointer(jumps > 1 ? chain_at : zero_at);
  put16(m, qtype_a);
  put16(m, qclass_in);
  put16(m, 0);
  put16(m, 0);
  put16(m, 4);
  m.insert(m.end(), v4a.begin(), v4a.end());
  for (int i = 1; i < jumps; ++i) {
    const std::size_t next = chain_at + 2 * static_cast<std::size_t>(i);
    // The owner pointer plus jumps - 1 links makes exactly jumps pointers followed before the
    // root.
    pointer(i + 1 < jumps ? next : zero_at);
  }
  m.push_back(0);
  return m;
}

TEST(DnsAnswer, FollowsSixteenPointersAndRefusesTheSeventeenth) {
  auto sixteen = parse_dns_answer(pointer_chain(16));
  ASSERT_TRUE(sixteen);
  ASSERT_EQ(sixteen->size(), 1u);
  EXPECT_EQ((*sixteen)[0].to_string(), "192.0.2.1");
  // Seventeen pointers refuse the whole message, not just that record.
  EXPECT_FALSE(parse_dns_answer(pointer_chain(17)));
}

TEST(DnsAnswer, RefusesBrokenMessages) {
  struct refusal {
    const char* name;
    bytes message;
  };
  // 0x8183 is the same flags with rcode 3 (name error), which the parser refuses even though the
  // message is well formed.
  bytes nxdomain = header(0x8183, 1, 0);
  question(nxdomain);
  bytes short_count = header(0x8180, 1, 2);  // promises two, holds one
  question(short_count);
  record(short_count, qtype_a, v4a);
  bytes long_rdlength = header(0x8180, 1, 1);
  question(long_rdlength);
  record(long_rdlength, qtype_a, v4a);
  // Dropping the last address byte leaves the record's length of 4 reaching past the end.
  long_rdlength.pop_back();
  bytes cut_record = header(0x8180, 1, 1);
  question(cut_record);
  // An owner pointer, type A, and only one byte of the class field: the record header is cut.
  cut_record.insert(cut_record.end(), {0xC0, 12, 0, 1, 0});
  bytes pointer_past_end = header(0x8180, 0, 1);
  // The first byte of a pointer with no second byte.
  pointer_past_end.push_back(0xC0);
  bytes label_past_end = header(0x8180, 0, 1);
  // A label announcing 5 bytes with only 2 present.
  label_past_end.insert(label_past_end.end(), {5, 'a', 'b'});

  for (const auto& c : {refusal{"shorter_than_header", bytes(11, 0)},
                        refusal{"rcode_nxdomain", nxdomain},
                        refusal{"answer_count_beyond_body", short_count},
                        refusal{"rdata_past_end", long_rdlength},
                        refusal{"record_header_cut", cut_record},
                        refusal{"pointer_cut", pointer_past_end},
                        refusal{"label_past_end", label_past_end}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_dns_answer(c.message));
  }
}

}  // namespace
}  // namespace cvn::dns
