/*
 * Tests installation id and peer id derivation from Ed25519 public keys, reading a verifying key
 * back out of a peer id, and the error text for each kind of bad peer id.
 */
#include "cvn/identity/peer_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvn/identity/base58.hpp"

namespace cvn::identity {
namespace {

// Reads exactly 32 byte pairs, so the hex needs at least 64 characters.
ed25519_public_key key_from_hex(std::string_view hex) {
  ed25519_public_key out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// Installation and peer ids of the RFC 8032 test keys, computed with Python
// (hashlib.sha256 and a big-integer base58 encoder).
struct known_ids {
  const char* public_key;
  const char* installation_id;
  const char* peer_id;
};

// The three RFC 8032 test public keys also used in the Ed25519 tests.
const std::vector<known_ids> known = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
     "3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW",
     "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
     "4uGkom8VQM2v7s7VPyBrqhFL8a1rFsU2oYqQ9dnS2RBc",
     "12D3KooWDwTirQce1RRKnasT5fPVFgzXCy6SiRgSwrwPGLC7zE91"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
     "Fiv5tFWyZZUM4WM7uyQf4pLw5fSwu8TxNxWP7m2Ywdmw",
     "12D3KooWSoKFn4y7TtC1chE8CRkXdPZZfkjfNbTSUK5rjjp4oPHn"},
};

TEST(PeerId, DerivesKnownIdsAndReadsThemBack) {
  for (const auto& k : known) {
    SCOPED_TRACE(k.peer_id);
    const auto key = key_from_hex(k.public_key);
    EXPECT_EQ(installation_id_for_key(key), k.installation_id);
    EXPECT_EQ(peer_id_for_key(key), k.peer_id);
    auto back = peer_verifying_key(k.peer_id);
    ASSERT_TRUE(back) << describe(back.error());
    // bytes() of the key read back must equal the key the id was built from.
    EXPECT_EQ(back->bytes(), key);
  }
}

// The test expects each peer id to have peer_id_text_size characters and begin with 12D3KooW, and
// each installation id to use only base58 characters, run 32 to 44 long and come out the same on a
// second call.
TEST(PeerId, GeneratedKeysGiveWellFormedIds) {
  for (int i = 0; i < 32; ++i) {
    auto kp = generate_identity();
    ASSERT_TRUE(kp);
    const auto peer = peer_id_for_key(kp->public_key());
    EXPECT_EQ(peer.size(), peer_id_text_size);
    EXPECT_EQ(peer.substr(0, 8), "12D3KooW");
    const auto inst = installation_id_for_key(kp->public_key());
    EXPECT_GE(inst.size(), 32u);
    EXPECT_LE(inst.size(), 44u);
    EXPECT_EQ(inst.find_first_not_of(base58_alphabet), std::string::npos);
    EXPECT_EQ(installation_id_for_key(kp->public_key()), inst);
    auto back = peer_verifying_key(peer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes(), kp->public_key());
  }
}

struct peer_id_refusal {
  const char* name;
  std::string text;
  std::string message;
};

class PeerIdRefusal : public ::testing::TestWithParam<peer_id_refusal> {};

// The message joins the peer id error text with any base58 detail, so only base58 failures carry a
// second clause.
TEST_P(PeerIdRefusal, GivesItsText) {
  auto got = peer_verifying_key(GetParam().text);
  ASSERT_FALSE(got);
  EXPECT_EQ(describe(got.error()), GetParam().message);
}

// The first known peer id; several refusal texts below are built from it.
const std::string good = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
// Wrong length, wrong prefix and overlong text all give this one message; a text decoding past 38
// bytes, such as 4096 'z' characters, is refused as too long and mapped here.
const std::string not_multihash = "peer id is not an Ed25519 identity multihash";
// Texts with the right multihash shape whose key bytes fail verifying_key::from_bytes give this
// message.
const std::string bad_key = "bad key: signature error: Cannot decompress Edwards point";

// The multihash texts below were built with Python from the bytes named.
INSTANTIATE_TEST_SUITE_P(
    Texts, PeerIdRefusal,
    ::testing::Values(
        peer_id_refusal{"zero_as_sixth_character", "12D3K0oWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV",
                "peer id is not base58: provided string contained invalid character '0' at byte 5"},
        peer_id_refusal{"non_ascii", "12D3Ko\xc3\xa9WQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5p",
                "peer id is not base58: provided string contained non-ascii character starting at byte 6"},
        peer_id_refusal{"empty", "", not_multihash},
        peer_id_refusal{"extra_leading_one", "1" + good, not_multihash},
        peer_id_refusal{"one_character_short", good.substr(0, 51), not_multihash},
        peer_id_refusal{"very_long", std::string(4096, 'z'), not_multihash},
        // 00 24 08 02 12 20 followed by bytes 00..1f: key type 2, not Ed25519.
        peer_id_refusal{"other_key_type", "12D3KubAQovTpwYmucxAsyhvse3S4smhF46mkGGPZwzZsDfqveq4", not_multihash},
        // 12 20 followed by SHA-256("x"): a hashed peer id.
        peer_id_refusal{"sha256_multihash", "QmRQ353oFNqt8zfZ9X1HgRUszwv9RkEEwmMZZkbkYEsybn", not_multihash},
        // Key bytes 02 00 .. 00: y = 2 has no x on the curve.
        peer_id_refusal{"off_curve_key", "12D3KooW9xAz382syaFvEGkNecHEZeaJ1MBBSbHJ8KyoPNmtLZ3d", bad_key},
        // Key bytes encode y = p, a non-canonical field element.
        peer_id_refusal{"non_canonical_y", "12D3KooWRqRCc1Gntu6QdX8Jhh8brLUF5eX64oKFw2mNBPzkSR2n", bad_key},
        // Key bytes 01 00 .. 00 80: x = 0 with its sign bit set.
        peer_id_refusal{"negative_zero_x", "12D3KooW9tGaPdJo5jmCpadQ971nfiq4kLcQjeBPYTfutBTtckRV", bad_key}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace cvn::identity
