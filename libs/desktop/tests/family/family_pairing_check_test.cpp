// The pairing check's outcomes, with a scripted verify engine standing in
// for the local self-check and scripted rounds for the peer.

#include "cvn/desktop/family/family_pairing_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_fakes.hpp"
#include "cvn/testkit/run_coro.hpp"

namespace cvn::desktop {

// Readable failures.
inline void PrintTo(const family_pairing& p, std::ostream* os) {
  // gtest uses this PrintTo in failure messages; absent counts and detail print as "-".
  auto number = [](const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  *os << "{" << p.pairing << ", window " << number(p.window) << ", accepted " << number(p.accepted)
      << ", divergence " << number(p.divergence) << ", detail " << p.detail.value_or("-") << "}";
}

namespace {

using nlohmann::json;
using ids = std::vector<std::uint32_t>;
using round_answer = result<node::round_outcome, node::round_error>;

// Eight draft tokens, the default window for a case.
const ids draft8{11, 12, 13, 14, 15, 16, 17, 18};

enum class local_engine { none, accepts, verify_fails, load_fails };

// The peer's side of the one round: what it answers, and what it was asked.
struct scripted_peer {
  // Defaults to an empty outcome; each case overwrites it with its own answer.
  round_answer answer = node::round_outcome{};
  std::vector<ids> asked;
};

// Records the window it was asked to verify and returns the scripted answer without waiting.
asio::awaitable<round_answer> answer_round(scripted_peer* peer, ids window) {
  peer->asked.push_back(std::move(window));
  co_return peer->answer;
}

node::round_outcome peer_accepts(std::uint32_t accepted, std::optional<std::uint32_t> divergence) {
  node::round_outcome out;
  out.accepted_prefix_len = accepted;
  out.divergence_point = divergence;
  return out;
}

// A rejection carries an empty frame, so the outcome's detail can only name the error kind.
round_answer peer_fails(node::round_errc kind) {
  node::round_error e;
  e.kind = kind;
  if (kind == node::round_errc::rejected) e.detail = session::rejection_frame{};
  return unexpected(std::move(e));
}

// Defaults describe the success path: pinned, the eight-token draft, a local engine accepting all
// 8, and a peer accepting 8 with no divergence.
struct pairing_case {
  const char* name;
  bool unpinned = false;
  std::optional<ids> draft = draft8;
  local_engine local = local_engine::accepts;
  std::uint32_t local_accepts = 8;
  round_answer peer = peer_accepts(8, std::nullopt);
  family_pairing want;
  bool peer_asked = true;
};

// Builds the local engine for a case: none, one that fails to load, or a scripted bridge.
std::shared_ptr<const node::verify_engine_source> source_for(const pairing_case& c) {
  switch (c.local) {
    case local_engine::none: return nullptr;
    case local_engine::load_fails: {
      // A family engine without a pinned prompt fails before it loads.
      node::family_engine family;
      return std::make_shared<node::verify_engine_source>(node::verify_engine_source{std::move(family)});
    }
    case local_engine::accepts:
    case local_engine::verify_fails: break;
  }
  auto bridge = std::make_shared<test::scripted_bridge>(test::model_script{}, 32);
  // The local self-check accepts local_accepts tokens of the window.
  bridge->verdicts = {node::window_verdict{c.local_accepts, 7}};
  // Makes the first verify call fail, after the engine has loaded.
  if (c.local == local_engine::verify_fails) bridge->fails_at = 0;
  return std::make_shared<node::verify_engine_source>(
      node::verify_engine_source{std::shared_ptr<node::verify_engine_bridge>(std::move(bridge))});
}

// Expected details are built through the same display_text rendering the check uses, not typed
// out.
const std::string verify_refused = runtime::display_text(runtime::runtime_error::http("verify refused"));
const std::string empty_prompt_load =
    runtime::display_text(runtime::runtime_error::malformed(std::string(node::empty_pinned_prompt_text)));

family_pairing family_pairing_check_outcome(std::string_view name, std::optional<std::uint32_t> window = {},
                       std::optional<std::uint32_t> accepted = {}, std::optional<std::uint32_t> divergence = {},
                       std::optional<std::string> detail = {}) {
  return family_pairing{std::string(name), window, accepted, divergence, std::move(detail)};
}

// Steps run in order, and each failing step ends the check: no pin, no draft or an empty one, no
// usable local engine, or a local self-check that accepts only 5 of 8 all stop before the peer is
// asked; after that the peer's answer decides, and any divergence or round error gives
// pin_mismatch.
TEST(FamilyPairingCheck, EachStepEndsWithItsOutcome) {
  const std::vector<pairing_case> cases = {
      {.name = "unpinned", .unpinned = true, .want = family_pairing_check_outcome("pin_unpinned"), .peer_asked = false},
      {.name = "no_draft", .draft = std::nullopt, .want = family_pairing_check_outcome("draft_unavailable"), .peer_asked = false},
      {.name = "empty_draft", .draft = ids{}, .want = family_pairing_check_outcome("draft_unavailable"), .peer_asked = false},
      {.name = "no_family_engine",
       .local = local_engine::none,
       .want = family_pairing_check_outcome("selfcheck_unavailable", 8, {}, {}, "no local family engine (family tier off or degraded)"),
       .peer_asked = false},
      {.name = "engine_load_fails",
       .local = local_engine::load_fails,
       .want = family_pairing_check_outcome("selfcheck_unavailable", 8, {}, {}, "engine load: " + empty_prompt_load),
       .peer_asked = false},
      {.name = "engine_verify_fails",
       .local = local_engine::verify_fails,
       .want = family_pairing_check_outcome("selfcheck_unavailable", 8, {}, {}, "engine verify: " + verify_refused),
       .peer_asked = false},
      {.name = "local_accepts_5_of_8",
       .local_accepts = 5,
       .want = family_pairing_check_outcome("local_selfcheck", 8, 5, 5),
       .peer_asked = false},
      {.name = "peer_accepts_all", .want = family_pairing_check_outcome("pairing_confirmed", 8, 8)},
      {.name = "peer_diverges",
       .peer = peer_accepts(3, 3),
       .want = family_pairing_check_outcome("pin_mismatch", 8, 3, 3)},
      {.name = "peer_accepts_all_with_divergence",
       .peer = peer_accepts(8, 6),
       .want = family_pairing_check_outcome("pin_mismatch", 8, 8, 6)},
      {.name = "round_times_out",
       .peer = peer_fails(node::round_errc::timed_out),
       .want = family_pairing_check_outcome("pin_mismatch", 8, {}, {}, "timed_out")},
      {.name = "round_rejected_without_its_text",
       .peer = peer_fails(node::round_errc::rejected),
       .want = family_pairing_check_outcome("pin_mismatch", 8, {}, {}, "rejected")},
      {.name = "short_draft",
       .draft = ids{11, 12, 13},
       .local_accepts = 3,
       .peer = peer_accepts(3, std::nullopt),
       .want = family_pairing_check_outcome("pairing_confirmed", 3, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    scripted_peer peer;
    peer.answer = c.peer;
    // Captures peer by reference so the case can read afterwards what it was asked.
    pairing_round_fn round = [&peer](ids window) { return answer_round(&peer, std::move(window)); };
    auto got = testkit::run_coro(ioc, check_family_pairing(pairing_inputs{c.unpinned, c.draft, source_for(c)}, round),
                                 std::chrono::seconds(30));
    EXPECT_EQ(got, c.want);
    if (c.peer_asked) {
      ASSERT_EQ(peer.asked.size(), 1U);
      // The peer must receive the full draft as its one window.
      EXPECT_EQ(peer.asked[0], *c.draft);
    } else {
      EXPECT_TRUE(peer.asked.empty());
    }
  }
}

// The returned JSON lists keys in sorted order, writes null for absent counts and has
// pairing_detail only when there is a detail; the log line instead writes empty strings for absent
// values and numbers as text.
TEST(FamilyPairingCheck, RecordsOneEventAndAnswersWithNullsForAbsentCounts) {
  auto [recorder, log] = test::fixed_clock_recorder();

  // Each call records under its own session id, which appears in that call's log line.
  const json unpinned = record_family_pairing(*recorder, "vd-1", family_pairing_check_outcome("pin_unpinned"));
  EXPECT_EQ(unpinned.dump(),
            R"({"pairing":"pin_unpinned","pairing_accepted":null,"pairing_divergence":null,"pairing_window":null})");

  const json mismatch = record_family_pairing(*recorder, "vd-2", family_pairing_check_outcome("pin_mismatch", 8, {}, {}, "timed_out"));
  EXPECT_EQ(mismatch.dump(),
            R"({"pairing":"pin_mismatch","pairing_accepted":null,"pairing_detail":"timed_out",)"
            R"("pairing_divergence":null,"pairing_window":8})");

  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            R"({"ts":"2023-11-14T22:13:20Z","level":"info","event":"family.probe.pairing","session":"vd-1",)"
            R"("pairing":"pin_unpinned","window":"","accepted":"","divergence":"","detail":""})");
  EXPECT_EQ(lines[1],
            R"({"ts":"2023-11-14T22:13:20Z","level":"info","event":"family.probe.pairing","session":"vd-2",)"
            R"("pairing":"pin_mismatch","window":"8","accepted":"","divergence":"","detail":"timed_out"})");
}

}  // namespace
}  // namespace cvn::desktop
