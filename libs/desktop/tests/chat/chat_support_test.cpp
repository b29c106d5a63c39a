/*
 * Tests the small helpers shared by chat turns: the text for a failed cooperative session open,
 * event logging at a level chosen by a word, the spec.engage record, the engine disclosure object,
 * and the emitter of chat-delta events. Logs go to a recorder with a fixed clock, so whole lines
 * compare as strings.
 */
#include "cvn/desktop/chat/chat_support.hpp"

#include <gtest/gtest.h>

#include "chat_fakes.hpp"
#include "command_fixture.hpp"
#include "cvn/types/json_writer.hpp"

namespace cvn::desktop {
namespace {

TEST(ChatSupport, SessionOpenErrorTexts) {
  struct row {
    node::open_errc kind;
    std::string text;
    std::string want;
  };
  // Each error kind adds its own prefix to the text, except verifier_ineligible, which drops the
  // text and gives batch_verify_fallback_note.
  const std::vector<row> rows = {
      {node::open_errc::rejected, "pin_mismatch", "peer rejected the offer: pin_mismatch"},
      {node::open_errc::verifier_ineligible, "ignored", std::string(batch_verify_fallback_note)},
      {node::open_errc::invalid_accept, "session id differs", "invalid session accept: session id differs"},
      {node::open_errc::protocol, "not an accept", "protocol violation: not an accept"},
      {node::open_errc::misconfigured, "no lease", "misconfigured: no lease"},
      {node::open_errc::open_refused, "stream reset", "transport failure: stream reset"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    node::cooperative_open_error e;
    e.kind = r.kind;
    e.text = r.text;
    EXPECT_EQ(session_open_error_text(e), r.want);
    // The append form writes after what the sink already holds and keeps that content.
    std::string sink = "> ";
    append_session_open_error_text(sink, e);
    EXPECT_EQ(sink, "> " + r.want);
  }
}

TEST(ChatSupport, RecordsAtTheLevelItsWordNamesAndSpecEngageWithOrWithoutDetail) {
  auto [recorder, log] = test::fixed_clock_recorder();
  const std::vector<telemetry::event_field> fields = {{"a", "1"}, {"b", "2"}};
  // Only the exact word "warn" logs at warn level; "error" and "WARN" both fall to info, as the
  // expected lines show.
  for (const char* word : {"info", "warn", "error", "WARN"}) record_event_warn_or_info(*recorder, word, "x.y", fields);
  record_spec_engage(*recorder, std::nullopt);
  // With a detail, the spec.engage line gains a trailing detail field; without one, it has only
  // engaged and reason.
  record_spec_engage(*recorder, "empty_reply");
  const std::string ts = R"({"ts":"2023-11-14T22:13:20Z",)";
  EXPECT_EQ(log->lines(),
            (std::vector<std::string>{
                ts + R"("level":"info","event":"x.y","a":"1","b":"2"})",
                ts + R"("level":"warn","event":"x.y","a":"1","b":"2"})",
                ts + R"("level":"info","event":"x.y","a":"1","b":"2"})",
                ts + R"("level":"info","event":"x.y","a":"1","b":"2"})",
                ts + R"("level":"info","event":"spec.engage","engaged":"false","reason":"composed_failed_before_first_token"})",
                ts + R"("level":"info","event":"spec.engage","engaged":"false","reason":"composed_failed_before_first_token","detail":"empty_reply"})",
            }));
  EXPECT_EQ(compact_json(spec_engage_composed_failed()),
            R"({"engaged":false,"reason":"composed_failed_before_first_token"})");
}

TEST(ChatSupport, DisclosureOfAnOpenedBridge) {
  // A scripted bridge with a window of 16, which the disclosure reports as batch_window_max.
  auto bridge = std::make_shared<test::scripted_bridge>(test::model_script{}, 16);
  const node::verify_engine_source source{bridge};
  EXPECT_EQ(compact_json(engine_disclosure_fields(source)),
            R"({"backend":"vulkan","batch_verify":false,"batch_window_max":16})");
}

TEST(ChatSupport, EmitterSendsChatDeltaAndIsQuietWithoutAShell) {
  auto shell = std::make_shared<test::recording_shell>();
  chat_delta_emitter{shell}("Hel\"lo");
  // A default emitter has no shell and must drop the delta without failing.
  chat_delta_emitter{}("dropped");
  const auto got = shell->emitted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "chat-delta");
  // The delta is JSON-escaped inside the payload, so the quote arrives as a backslash followed by
  // a quote.
  EXPECT_EQ(got[0].payload, R"({"delta":"Hel\"lo"})");
  // Pins the byte length of composed_mode_text at 69.
  EXPECT_EQ(composed_mode_text.size(), 69u);
}

}  // namespace
}  // namespace cvn::desktop
