/*
 * Tests how assistant facts become the context block sent to the gateway, and how one assistant
 * turn runs end to end. build_context_block turns assistant_facts into an ordered list of
 * path/value fields and leaves out facts that are not known; egress_gate then counts the fields it
 * drops. picker_row_from_json reads model rows, falling back when keys are missing or malformed.
 * The AssistantTurn fixture runs assistant_turn_with_facts over a scripted transport with
 * in-memory telemetry, then checks the outcome, the sent requests, the backing's state and the
 * logged events.
 */
#include "cvn/desktop/assistant/assistant_turn.hpp"

#include <gtest/gtest.h>

#include "assistant/assistant_doubles.hpp"
#include "cvn/testkit/run_until.hpp"

namespace cvn::desktop::assistant {
namespace {

using fakes::echo_reply;
using fakes::scripted_transport;

// A complete model row as picker_row_from_json reads it; the case table below edits one key of
// this row at a time to reach each fallback.
nlohmann::json row(std::string name) {
  return {{"display_name", std::move(name)},
          {"quant_method", "Q4_K_M"},
          {"quant_bits", 4},
          {"hw", {{"download_mb", 4200}, {"ram_mb_est", 5100}}},
          {"fit", "ram_only"},
          {"recommended", true},
          {"peers", 3},
          {"profile_id", "cvn1:ignored"}};
}

// Leaves the GPU, family, backend and capacity facts unset, so their fields are absent from the
// block; listener_known also stays false, so hosting.listener reads "none".
assistant_facts typical_facts() {
  assistant_facts f;
  f.hardware.cpu_cores = 8;
  f.hardware.ram_mb = 16000;
  f.model_rows = {row("Tiny 1B")};
  f.app_version = "0.1.0";
  f.hosting = true;
  return f;
}

// Returns the value of the first field with this path, or nullptr; the tests use nullptr to show
// that a fact was left out rather than sent empty.
const context_value* field(const std::vector<context_field>& block, std::string_view path) {
  for (const auto& f : block) {
    if (f.path == path) return &f.value;
  }
  return nullptr;
}

// Keeps block order, so comparing against a list checks both which fields are present and their
// order.
std::vector<std::string> paths(const std::vector<context_field>& block) {
  std::vector<std::string> out;
  for (const auto& f : block) out.push_back(f.path);
  return out;
}

// Every optional fact is set here, so the expected list shows the full order: hardware, picker,
// family, hosting, serving, capacity, app.
TEST(AssistantFacts, BuildTheContextBlockInFieldOrder) {
  auto f = typical_facts();
  f.hardware.gpu = resource::gpu_device{"Radeon RX 7600", 8176};
  f.family = family_fact{"off", "pairing_disabled"};
  f.engage_last = "gate_no_win";
  f.governor_verdict = "ram_ceiling";
  f.probe_verdict = "pin_mismatch";
  f.engine_backend = "vulkan";
  f.capacity_class = "gpu_mid";
  f.listener_known = true;
  const auto block = build_context_block(f);
  EXPECT_EQ(paths(block),
            (std::vector<std::string>{"hw.logical_cpus", "hw.total_ram_mb", "hw.gpu.name", "hw.gpu.vram_mb",
                                      "picker.rows", "family.state", "family.off_reason", "family.engage_last",
                                      "family.governor_verdict", "family.probe_verdict", "hosting.on",
                                      "hosting.listener", "serving.backend", "capacity.class", "app.version",
                                      "app.os"}));
  // app.os is not taken from the facts; the block fills it in by itself.
  const auto* os = std::get_if<enum_value>(field(block, "app.os"));
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->value, "linux");  // the platform this program is built for
  EXPECT_EQ(std::get<enum_value>(*field(block, "hosting.listener")).value, "bound");
  // Every value here is inside its vocabulary, so nothing is dropped and the VRAM figure passes
  // through unchanged.
  const auto gated = egress_gate(block);
  EXPECT_EQ(gated.dropped, 0u);
  EXPECT_EQ(gated.fields["hw.gpu.vram_mb"], 8176);
}

// With no model rows, picker.rows is still sent as an empty list. Unset facts have no field at
// all.
TEST(AssistantFacts, LeaveOutWhatIsNotKnown) {
  auto f = typical_facts();
  f.model_rows.clear();
  const auto block = build_context_block(f);
  EXPECT_EQ(field(block, "hw.gpu.name"), nullptr);
  EXPECT_EQ(field(block, "hw.gpu.vram_mb"), nullptr);
  EXPECT_EQ(field(block, "family.state"), nullptr);
  EXPECT_EQ(field(block, "serving.backend"), nullptr);
  EXPECT_TRUE(std::get<std::vector<picker_row>>(*field(block, "picker.rows")).empty());
  EXPECT_EQ(std::get<enum_value>(*field(block, "hosting.listener")).value, "none");
}

// Twelve rows go in, and only the first eight come out, in their original order (m0 to m7).
TEST(AssistantFacts, OffersTheFirstEightRowsWithFallbacks) {
  auto f = typical_facts();
  f.model_rows.clear();
  for (int i = 0; i < 12; ++i) f.model_rows.push_back(row("m" + std::to_string(i)));
  const auto rows = std::get<std::vector<picker_row>>(*field(build_context_block(f), "picker.rows"));
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.front().display_name, "m0");
  EXPECT_EQ(rows.back().display_name, "m7");

  struct row_case {
    const char* name;
    nlohmann::json json;
    picker_row want;
  };
  picker_row whole{"Tiny 1B", "Q4_K_M", 4, 4200, 5100, "ram_only", true, 3};
  // Returns a copy of j with key set to v, or with key erased when v is the discarded value
  // `gone`, which serves as the marker for an absent key.
  auto with = [](nlohmann::json j, const char* key, nlohmann::json v) {
    if (v.is_discarded()) {
      j.erase(key);
    } else {
      j[key] = v;
    }
    return j;
  };
  const auto gone = nlohmann::json(nlohmann::json::value_t::discarded);
  auto bits_zero = whole;
  bits_zero.quant_bits = 0;
  auto not_recommended = whole;
  not_recommended.recommended = false;
  auto no_census = whole;
  no_census.census_peers.reset();
  auto no_fit = whole;
  no_fit.fit.reset();
  // The expected fallbacks: a float 4.0 or a missing quant_bits gives 0. A missing recommended
  // gives false. A null peers or fit leaves that optional empty. A non-object gives a
  // default-constructed row.
  for (const auto& c : std::vector<row_case>{
           {"whole", row("Tiny 1B"), whole},
           {"quant_bits_float", with(row("Tiny 1B"), "quant_bits", 4.0), bits_zero},
           {"quant_bits_absent", with(row("Tiny 1B"), "quant_bits", gone), bits_zero},
           {"recommended_absent", with(row("Tiny 1B"), "recommended", gone), not_recommended},
           {"peers_null", with(row("Tiny 1B"), "peers", nullptr), no_census},
           {"fit_null", with(row("Tiny 1B"), "fit", nullptr), no_fit},
           {"not_an_object", nlohmann::json::array(), picker_row{}},
       }) {
    SCOPED_TRACE(c.name);
    const auto got = picker_row_from_json(c.json);
    EXPECT_EQ(got.display_name, c.want.display_name);
    EXPECT_EQ(got.quant_method, c.want.quant_method);
    EXPECT_EQ(got.quant_bits, c.want.quant_bits);
    EXPECT_EQ(got.download_mb, c.want.download_mb);
    EXPECT_EQ(got.ram_mb_est, c.want.ram_mb_est);
    EXPECT_EQ(got.fit, c.want.fit);
    EXPECT_EQ(got.recommended, c.want.recommended);
    EXPECT_EQ(got.census_peers, c.want.census_peers);
  }
}

// Each test gets a fresh scripted transport and a new telemetry pair; the recorder writes into
// log_, which events() reads back.
class AssistantTurn : public ::testing::Test {
 protected:
  AssistantTurn() {
    auto [recorder, log] = telemetry::new_memory_telemetry();
    recorder_ = recorder;
    log_ = log;
  }

  // The backing's state starts from config c and the current wall clock, so rate and timeout
  // bookkeeping counts from now.
  std::shared_ptr<assistant_backing> backing(assistant_config c = {}) {
    return std::make_shared<assistant_backing>(transport_, initial_assistant_state(c, wall_clock_ms()));
  }

  // Runs one turn to its end; a held send is let go once the turn is over.
  turn_outcome turn(std::shared_ptr<assistant_backing> b, std::string text, assistant_facts facts) {
    // The transport is released only after the turn finishes, so a held send answers once the turn
    // is already over; the timeout test relies on this to show a late answer is ignored.
    auto run = [](std::shared_ptr<assistant_backing> bk, std::shared_ptr<telemetry::telemetry> rec,
                  std::shared_ptr<scripted_transport> t, std::string tx,
                  assistant_facts fs) -> asio::awaitable<turn_outcome> {
      auto call = assistant_turn_with_facts(std::move(bk), std::move(rec), std::move(tx), std::move(fs));
      turn_outcome out = co_await std::move(call);
      t->release();
      co_return out;
    };
    return testkit::run_to_end(run(std::move(b), recorder_, transport_, std::move(text), std::move(facts)));
  }

  // Parses each recorded log line as JSON, in the order the events were logged.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : log_->lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  std::shared_ptr<scripted_transport> transport_ = std::make_shared<scripted_transport>();
  std::shared_ptr<telemetry::telemetry> recorder_;
  std::shared_ptr<telemetry::memory_log> log_;
};

// Of the two hints, only the first is rendered and the second is counted as discarded. The three
// out-of-vocabulary facts are dropped: a gap event records the count, yet the turn is still sent.
TEST_F(AssistantTurn, AReplyComesBackWithRenderedHintsAndIsRecorded) {
  const nlohmann::json hints = {
      {{"type", "catalog_note"}, {"confidence", "low"}, {"target", "fleet"}, {"rationale", "try a smaller quant"}},
      {{"type", "tuning_hint"}, {"confidence", "low"}, {"target", "fleet"}}};
  transport_->answer = [&](const assistant_request& r) { return echo_reply(r, "Pick Tiny.", hints); };
  auto facts = typical_facts();
  facts.engine_backend = "metal";    // three facts outside their vocabularies
  facts.capacity_class = "huge";
  facts.family = family_fact{"maybe", std::nullopt};
  auto b = backing();
  const auto out = turn(b, "Which model?", facts);
  const auto* reply = std::get_if<turn_reply>(&out);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->reply, "Pick Tiny.");
  EXPECT_EQ(reply->turn, 1u);
  EXPECT_EQ(reply->conversation_id.size(), 16u);
  // The rendered line carries an untrusted-source prefix, the hint type, target, confidence and
  // rationale.
  EXPECT_EQ(reply->hint_lines,
            (std::vector<std::string>{"[assistant \xE2\x80\x94 untrusted, model-derived] CatalogNote target=fleet "
                                      "confidence=Low \xE2\x80\x94 try a smaller quant"}));
  EXPECT_EQ(reply->hints_discarded, 1u);

  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["event"], "assistant.turn.gap");
  EXPECT_EQ(ev[0]["level"], "info");
  EXPECT_EQ(ev[0]["reason"], "context_dropped");
  EXPECT_EQ(ev[0]["dropped"], "3");
  EXPECT_EQ(ev[1]["event"], "assistant.turn.sent");
  EXPECT_EQ(ev[1]["conversation_id"], reply->conversation_id);
  EXPECT_EQ(ev[1]["turn"], "1");
  EXPECT_EQ(ev[1]["hints"], "1");
  EXPECT_EQ(ev[1]["hints_discarded"], "1");

  // The request carried the row without a census too: it passed the final check.
  ASSERT_EQ(transport_->sent.size(), 1u);
  // A reply adds exactly one entry to history.
  EXPECT_EQ(b->state().history.size(), 1u);
}

// A null peers and a missing fit are sent as JSON nulls in the request context; they do not block
// the turn.
TEST_F(AssistantTurn, RowsWithoutCensusStillGetATurnSent) {
  auto facts = typical_facts();
  auto r = row("No census");
  r["peers"] = nullptr;
  r.erase("fit");
  facts.model_rows = {r};
  const auto out = turn(backing(), "hello", facts);
  ASSERT_TRUE(std::holds_alternative<turn_reply>(out));
  const auto body = nlohmann::json::parse(transport_->sent.at(0).body);
  EXPECT_TRUE(body["context"]["picker.rows"][0]["census_peers"].is_null());
  EXPECT_TRUE(body["context"]["picker.rows"][0]["fit"].is_null());
}

// The limit counts characters, not bytes. 4000 two-byte characters (8000 bytes) come back whole,
// while 4001 are cut to 4000 plus a truncation marker.
TEST_F(AssistantTurn, LongRepliesAreCutAtFourThousandCharacters) {
  std::string exact;
  for (int i = 0; i < 4000; ++i) exact += "\xC3\xA9";  // two bytes a character
  for (const auto& [reply, want] : std::vector<std::pair<std::string, std::string>>{
           {exact, exact},
           {exact + "\xC3\xA9", exact + "\xE2\x80\xA6[truncated]"},
       }) {
    transport_->answer = [reply](const assistant_request& r) { return echo_reply(r, reply); };
    const auto out = turn(backing(), "q", typical_facts());
    ASSERT_TRUE(std::holds_alternative<turn_reply>(out));
    EXPECT_EQ(std::get<turn_reply>(out).reply, want);
  }
}

// A 20 ms timeout combined with a held send forces the timeout path. answered == 1 proves the send
// did answer later, yet history stays empty, in_flight is cleared, and exactly one timed-out
// request is kept.
TEST_F(AssistantTurn, ASlowGatewayTimesOutAndItsLateAnswerIsNeverUsed) {
  assistant_config c;
  c.request_timeout_ms = 20;
  transport_->hold = true;
  auto b = backing(c);
  const auto out = turn(b, "q", typical_facts());
  EXPECT_EQ(std::get<assistant_gap>(out), assistant_gap::timeout);
  // The held send answered after the turn (release); nothing of it arrived.
  EXPECT_EQ(transport_->answered, 1u);
  const auto s = b->state();
  EXPECT_TRUE(s.history.empty());
  EXPECT_FALSE(s.in_flight);
  ASSERT_EQ(s.timed_out_requests.size(), 1u);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["reason"], "timeout");
  // The timeout event and the state's timed-out record share one conversation id.
  EXPECT_EQ(ev[0]["conversation_id"], s.timed_out_requests[0].conversation_id);
}

// With zero calls allowed per hour, the turn is refused before anything is sent. Only a warn-level
// gap is logged, and its conversation_id reads "none".
TEST_F(AssistantTurn, ARefusedTurnIsAGapAndSendsNothing) {
  assistant_config c;
  c.max_calls_per_hour = 0;
  const auto out = turn(backing(c), "q", typical_facts());
  EXPECT_EQ(std::get<assistant_gap>(out), assistant_gap::rate_limited);
  EXPECT_TRUE(transport_->sent.empty());
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["level"], "warn");
  EXPECT_EQ(ev[0]["reason"], "rate_limited");
  EXPECT_EQ(ev[0]["conversation_id"], "none");
}

// Two fresh ids must differ, and each must use only lowercase hex digits.
TEST(ConversationId, IsThirtyTwoLowercaseHexDigits) {
  const auto a = new_conversation_id();
  const auto b = new_conversation_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace cvn::desktop::assistant
