/*
 * Tests framing: each document travels as a 4-byte big-endian length followed by that many bytes.
 * It covers encode_frame and its size limit, and frame_buffer, which gathers appended bytes and
 * yields whole documents one at a time.
 */
#include "cvn/transport/frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cvn/testkit/bytes.hpp"

namespace cvn::transport {
namespace {

using namespace std::string_literals;

// Builds the 4-byte big-endian prefix; for n = 7 it is the bytes 00 00 00 07.
std::string prefix(std::uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

TEST(Frame, EncodesBigEndianLengthThenDocument) {
  auto got = encode_frame(testkit::as_bytes(R"({"a":1})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), "\0\0\0\x07{\"a\":1}"s);
}

TEST(Frame, EncodesLargestDocumentAndRefusesOneMore) {
  std::string doc(max_frame_bytes, ' ');
  auto ok = encode_frame(testkit::as_bytes(doc));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), max_frame_bytes + 4);
  doc.push_back(' ');
  auto refused = encode_frame(testkit::as_bytes(doc));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), frame_errc::too_large);
}

// Every split of a two-frame stream yields the same two documents.
TEST(FrameBuffer, AssemblesFramesSplitAtEveryOffset) {
  // The wire is 16 bytes long, so the cuts run over offsets 0 to 16, including cuts inside a
  // prefix. Every cut must still give both documents and leave the buffer empty.
  const std::string wire = prefix(3) + "[1]" + prefix(5) + "\"abc\"";
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    frame_buffer buf;
    std::vector<std::string> docs;
    // take_frame yields an error, an empty optional while no whole frame is buffered, or a
    // document.
    auto drain = [&] {
      for (;;) {
        auto f = buf.take_frame();
        ASSERT_TRUE(f);
        if (!*f) return;
        docs.push_back(**f);
      }
    };
    buf.append(testkit::as_bytes(std::string_view(wire).substr(0, cut)));
    drain();
    buf.append(testkit::as_bytes(std::string_view(wire).substr(cut)));
    drain();
    EXPECT_EQ(docs, (std::vector<std::string>{"[1]", "\"abc\""}));
    EXPECT_TRUE(buf.empty());
  }
}

// A prefix of exactly max_frame_bytes is accepted while its body is still missing, so take_frame
// waits instead of failing.
TEST(FrameBuffer, AcceptsLengthAtLimit) {
  frame_buffer buf;
  buf.append(testkit::as_bytes(prefix(max_frame_bytes)));
  auto f = buf.take_frame();
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f);
}

TEST(FrameBuffer, RefusesLengthOutOfRangeAndKeepsPrefix) {
  // Zero, one past the limit and the largest 32-bit value are all refused. The buffer keeps all 7
  // bytes, the 4-byte prefix plus "xyz", so nothing is consumed.
  for (std::uint32_t n : {0u, std::uint32_t(max_frame_bytes + 1), 0xffffffffu}) {
    SCOPED_TRACE(n);
    frame_buffer buf;
    buf.append(testkit::as_bytes(prefix(n) + "xyz"));
    auto f = buf.take_frame();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), frame_errc::length_out_of_range);
    EXPECT_EQ(buf.size(), 7u);
  }
}

TEST(FrameBuffer, StartsWithInitialBytes) {
  const std::string wire = prefix(2) + "{}";
  frame_buffer buf(std::vector<std::byte>(testkit::as_bytes(wire).begin(), testkit::as_bytes(wire).end()));
  auto f = buf.take_frame();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(**f, "{}");
}

}  // namespace
}  // namespace cvn::transport
