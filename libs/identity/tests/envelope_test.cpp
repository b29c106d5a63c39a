/*
 * Checks that envelope_payload writes its six members in sorted key order with every text
 * unchanged apart from JSON escapes, and that canonical_json_opt turns a refused value into
 * nullopt.
 */
#include "cvn/identity/envelope.hpp"

#include <gtest/gtest.h>

#include "cvn/types/digest.hpp"

namespace cvn::identity {
namespace {

using namespace std::string_literals;

TEST(Envelope, WritesMembersInCanonicalOrder) {
  // The digest of empty input checks sha256_hex before it is used as a payload field.
  const std::string body_digest = "sha256:" + sha256_hex(std::string_view{});
  EXPECT_EQ(body_digest, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(envelope_payload("3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW", "GET", "/v1/models",
                             "2025-01-01T00:00:00Z", "00112233445566778899aabbccddeeff", body_digest),
            R"({"bodyDigest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("installationId":"3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW","method":"GET",)"
            R"("nonce":"00112233445566778899aabbccddeeff","path":"/v1/models","ts":"2025-01-01T00:00:00Z"})");
}

TEST(Envelope, EscapesAndKeepsTextsUnchanged) {
  EXPECT_EQ(envelope_payload(" id ", "post", "/a\"b\\c\n\x01/"s, "", "", ""),
            "{\"bodyDigest\":\"\",\"installationId\":\" id \",\"method\":\"post\",\"nonce\":\"\","
            "\"path\":\"/a\\\"b\\\\c\\n\\u0001/\",\"ts\":\"\"}");
}

TEST(Envelope, CanonicalJsonOptDropsTheError) {
  EXPECT_EQ(canonical_json_opt(nlohmann::json{{"b", 1}, {"a", nullptr}}), R"({"a":null,"b":1})");
  // The float 2.5 is refused by canonical_json, which here becomes nullopt.
  EXPECT_EQ(canonical_json_opt(nlohmann::json{{"a", {1, 2.5}}}), std::nullopt);
}

}  // namespace
}  // namespace cvn::identity
