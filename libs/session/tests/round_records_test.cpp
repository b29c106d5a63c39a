/*
 * Tests the round-phase records: draft window proposal, verify result, prefix commit, rejection
 * frame and cancel round. Each is written as sorted compact text, with absent optionals written as
 * explicit null members, and read back. Strict readers refuse in a fixed order of kinds, and the
 * other round readers each follow their own rule about extra and optional members. The classifiers
 * route replies by which members they hold. The prefix chain is also tested: it hashes accepted
 * tokens onto the parent hash, and it checks that a commit agrees with its window and result.
 */
#include "cvn/session/round_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cvn/session/opening_records.hpp"
#include "cvn/session/prefix_chain.hpp"

namespace cvn::session {
namespace {

using json = nlohmann::json;

draft_window_proposal some_proposal() {
  // The golden text maps these fields to seq 2 and round 1, parent "pp", window {5, 6}, proposer
  // "12D" and deadline_ms 5000.
  return {"vd-1", "cvn-cooperative-v1", 2, 1, "cvn1:p", "pp", "g", {5, 6}, "12D", "n", 5000, "s", "x=="};
}
verify_drafts_result some_result() {
  // The fields are seq 1, round 1 and accepted_prefix_len 2, then divergence_point and correction
  // both absent, new_prefix_hash "nh", verify_pass_ms 12, and nonce_echo "n".
  return {"vd-1", "cvn-cooperative-v1", 1, 1, 2, std::nullopt, std::nullopt, "nh", 12, "n", "s", "x=="};
}
// The fields are round 1, previous hash "pp", accepted tokens {5, 6} and new hash "nh".
wire_prefix_commit some_commit() { return {"vd-1", 1, "pp", {5, 6}, "nh", "cvn1:p", "g", "s"}; }

json round_records_parse(std::string_view text) {
  return parse_json(text, json_reader::default_max_depth, json_duplicates::keep_last).value();
}

// Expected bytes from Python's json.dumps(o, separators=(",", ":"), sort_keys=True).
TEST(RoundRecords, WriteCompactBytesInWireOrderWithNullsPresent) {
  struct golden {
    const char* name;
    json value;
    std::string text;
  };
  // Absent optionals must appear as null members rather than be dropped, because a result's
  // signature covers them.
  const std::vector<golden> cases = {
      {"proposal", draft_window_value(some_proposal()),
       R"({"deadline_ms":5000,"generation_params_hash":"g","nonce":"n","parent_prefix_hash":"pp","profile_id":"cvn1:p",)"
       R"("proposer_id":"12D","protocol_version":"cvn-cooperative-v1","round":1,"sender":"s","seq":2,"session_id":"vd-1",)"
       R"("signature":"x==","window_tokens":[5,6]})"},
      {"result", verify_result_value(some_result()),
       R"({"accepted_prefix_len":2,"correction":null,"divergence_point":null,"new_prefix_hash":"nh","nonce_echo":"n",)"
       R"("protocol_version":"cvn-cooperative-v1","round":1,"sender":"s","seq":1,"session_id":"vd-1","signature":"x==",)"
       R"("verify_pass_ms":12})"},
      {"commit", prefix_commit_value(some_commit()),
       R"({"accepted_token_ids":[5,6],"generation_params_hash":"g","new_prefix_hash":"nh","previous_prefix_hash":"pp",)"
       R"("profile_id":"cvn1:p","round":1,"sender":"s","session_id":"vd-1"})"},
      {"rejection", rejection_frame_value({"vd-1", peer_error_code::bad_frame, std::nullopt, std::nullopt}),
       R"({"code":"bad_frame","prefix_hash":null,"round":null,"session_id":"vd-1"})"},
      {"cancel", cancel_round_value({"vd-1", 3, prefix_mismatch::round_mismatch}),
       R"({"reason":"round_mismatch","round":3,"session_id":"vd-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_drafts_to_json(c.value), c.text);
  }
}

TEST(RoundRecords, ReadWhatTheyWrite) {
  EXPECT_EQ(read_draft_window(draft_window_value(some_proposal())).value(), some_proposal());
  auto r = some_result();
  // Setting both optionals checks that present values round-trip as well as nulls do.
  r.divergence_point = 1;
  r.correction = 9;
  EXPECT_EQ(read_verify_result(verify_result_value(r)).value(), r);
  EXPECT_EQ(read_verify_result(verify_result_value(some_result())).value(), some_result());
  EXPECT_EQ(read_prefix_commit(prefix_commit_value(some_commit())).value(), some_commit());
  const rejection_frame f{"vd-1", peer_error_code::overloaded, 4, "ph"};
  EXPECT_EQ(read_rejection_frame(rejection_frame_value(f)).value(), f);
  const cancel_round_frame c{"vd-1", 3, prefix_mismatch::commit_mismatch};
  EXPECT_EQ(read_cancel_round(cancel_round_value(c)).value(), c);
}

TEST(RoundRecords, StrictReadersRefuseInOrderOfKind) {
  struct refusal {
    const char* name;
    std::function<json()> value;
    strict_read_errc code;
    std::string member;
  };
  const auto window = [] { return draft_window_value(some_proposal()); };
  // Each case breaks one rule on a valid window, except where two faults are combined to show
  // which kind wins.
  const std::vector<refusal> cases = {
      {"array", [&] { return json::array({1}); }, strict_read_errc::not_an_object, ""},
      {"empty_object", [] { return json::object(); }, strict_read_errc::missing_member, "session_id"},
      {"no_signature",
       [&] {
         auto v = window();
         v.erase("signature");
         return v;
       },
       strict_read_errc::missing_member, "signature"},
      {"foreign",
       [&] {
         auto v = window();
         v["zeta"] = 1;
         // Both zeta and alpha are foreign, and alpha is reported.
         v["alpha"] = 1;
         return v;
       },
       strict_read_errc::foreign_member, "alpha"},
      {"missing_beats_foreign",
       [&] {
         auto v = window();
         v.erase("nonce");
         v["alpha"] = 1;
         return v;
       },
       strict_read_errc::missing_member, "nonce"},
      {"negative_round",
       [&] {
         auto v = window();
         // A negative round is the wrong value, not a missing member.
         v["round"] = -1;
         return v;
       },
       strict_read_errc::bad_value, "round"},
      {"token_over_u32",
       [&] {
         auto v = window();
         // One token of 4294967296 is one past u32, and the refusal names the whole window_tokens
         // member.
         v["window_tokens"] = round_records_parse("[1,4294967296]");
         return v;
       },
       strict_read_errc::bad_value, "window_tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_draft_window(c.value());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().member, c.member);
  }
  auto r = verify_result_value(some_result());
  r["correction"] = "x";
  auto bad = read_verify_result(r);
  ASSERT_FALSE(bad);
  // The describe text names the member and then gives the reader's own type message.
  EXPECT_EQ(describe(bad.error()), "bad value for `correction`: invalid type: string \"x\", expected u32");
}

TEST(RoundRecords, LenientRoundReadersFollowTheirRecordsRule) {
  auto commit = prefix_commit_value(some_commit());
  // A prefix commit refuses an unknown member, while a cancel frame tolerates one.
  commit["extra"] = 1;
  EXPECT_FALSE(read_prefix_commit(commit));

  auto cancel = cancel_round_value({"vd-1", 3, prefix_mismatch::round_mismatch});
  cancel["extra"] = 1;
  EXPECT_TRUE(read_cancel_round(cancel));

  struct rejection_case {
    const char* name;
    std::string text;
    bool reads;
    std::optional<std::uint64_t> round;
  };
  // A rejection frame tolerates extra members. Its round may be missing or null, and both read as
  // no round. A negative or fractional round is refused, and code is required.
  for (const auto& c : std::vector<rejection_case>{
           {"round_missing", R"({"session_id":"s","code":"overloaded","extra":[]})", true, std::nullopt},
           {"round_null", R"({"session_id":"s","code":"overloaded","round":null})", true, std::nullopt},
           {"round_set", R"({"session_id":"s","code":"overloaded","round":7,"prefix_hash":"h"})", true, 7},
           {"round_negative", R"({"session_id":"s","code":"overloaded","round":-1})", false, std::nullopt},
           {"round_fraction", R"({"session_id":"s","code":"overloaded","round":1.5})", false, std::nullopt},
           {"code_missing", R"({"session_id":"s"})", false, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto got = read_rejection_frame(round_records_parse(c.text));
    ASSERT_EQ(bool(got), c.reads);
    if (got) {
      EXPECT_EQ(got->round, c.round);
    }
  }
}

TEST(RoundRecords, ReceiversTellRoundFramesApart) {
  // window_tokens takes precedence over accepted_token_ids, and accepted_token_ids alone marks a
  // commit. Only objects are matched.
  EXPECT_EQ(match_draft_window_field(json{{"window_tokens", 1}, {"accepted_token_ids", 1}}), round_frame_kind::window);
  EXPECT_EQ(match_draft_window_field(json{{"accepted_token_ids", 1}}), round_frame_kind::commit);
  EXPECT_EQ(match_draft_window_field(json::array({"window_tokens"})), round_frame_kind::other);
  // nonce_echo takes precedence over code, and code over reason, so each reply kind is recognised
  // by its strongest member.
  EXPECT_EQ(classify_window_reply(json{{"nonce_echo", 1}, {"code", 1}}), window_reply_kind::result);
  EXPECT_EQ(classify_window_reply(json{{"code", 1}, {"reason", 1}}), window_reply_kind::rejection);
  EXPECT_EQ(classify_window_reply(json{{"reason", 1}}), window_reply_kind::cancel);
  EXPECT_EQ(classify_window_reply(json(3)), window_reply_kind::other);
}

// Golden hashes from Python: hashlib.sha256(bytes.fromhex(parent) +
// b"".join(t.to_bytes(4, "little") for t in tokens)).hexdigest().
TEST(PrefixChain, ChainsTokensOntoTheParentBytes) {
  // empty_prefix_hash equals the pin commitment of an empty token list in the signing tests.
  EXPECT_EQ(empty_prefix_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The parent's bytes are always hashed, so even an empty token list gives a new hash.
  EXPECT_EQ(next_prefix_hash(empty_prefix_hash, {}).value(),
            "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  const std::vector<std::uint32_t> one = {1};
  EXPECT_EQ(next_prefix_hash(empty_prefix_hash, one).value(),
            "89431c1333a23d3eb4b225fdfff09c9fd37e4c0a87781f76b7a75d4ec51b57b9");

  const std::string hash(empty_prefix_hash);
  std::string upper = hash;
  upper[0] = 'E';
  // The parent must be exactly 64 lowercase hex characters. An upper-case first character, 63
  // characters and 65 characters are all refused, and the error carries the parent it was given.
  for (const auto& parent : {upper, hash.substr(1), hash + "0"}) {
    SCOPED_TRACE(parent);
    auto got = next_prefix_hash(parent, one);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().hash, parent);
    EXPECT_EQ(session_error_text(got.error()).rfind("committed prefix hash must be 64 lowercase hex chars: ", 0), 0u);
  }
}

TEST(PrefixChain, AcceptedTokensAndCommitMatch) {
  const std::vector<std::uint32_t> window = {5, 6, 7};
  // The result is the first accepted_prefix_len window tokens followed by the correction, if there
  // is one. For example, a length of 3 with correction 9 gives {5, 6, 7, 9}, and a length of 1
  // with no correction gives {5}.
  EXPECT_EQ(accepted_tokens(window, 3, 9), (std::vector<std::uint32_t>{5, 6, 7, 9}));
  EXPECT_EQ(accepted_tokens(window, 1, std::nullopt), (std::vector<std::uint32_t>{5}));

  verify_drafts_result r;
  r.accepted_prefix_len = 2;
  r.correction = 8;
  r.new_prefix_hash = "nh";
  wire_prefix_commit c;
  c.accepted_token_ids = {5, 6, 8};
  c.new_prefix_hash = "nh";
  // Window {5, 6, 7} with accepted length 2 and correction 8 gives {5, 6, 8}, and the hashes match
  // as well.
  EXPECT_TRUE(commit_matches_result(c, window, r));
  c.accepted_token_ids.push_back(1);  // one more than the round accepted
  EXPECT_FALSE(commit_matches_result(c, window, r));
  c.accepted_token_ids = {5, 6, 8};
  // Matching tokens are not enough on their own; the commit's new hash must also equal the
  // result's.
  c.new_prefix_hash = "other";
  EXPECT_FALSE(commit_matches_result(c, window, r));
}

}  // namespace
}  // namespace cvn::session
