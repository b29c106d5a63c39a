/*
 * Builds a chat reply by drafting and verifying: the hosted engine proposes tokens, and a verify
 * engine bridge opened on the same prompt accepts some of them and may add one correction token.
 * composed_chat_turn reads the hosting record and verify source under the hosting lock, then
 * tokenizes the ChatML prompt and opens the bridge. It runs draft_and_verify, trims the result to
 * the limit and detokenizes it. It hands the text to the emitter in one call, records a
 * spec-engage event and returns the reply. Every failure goes through one path that records spec
 * engage with a detail string, or with none, and returns no reply.
 */
#include "cvn/desktop/chat/composed_chat.hpp"

#include <algorithm>
#include <chrono>

#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/desktop/chat/local_chat_turn.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/node/node.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using steady = std::chrono::steady_clock;
using ids = std::vector<std::uint32_t>;

// Detail strings given to record_spec_engage when the turn ends without a reply.
constexpr std::string_view detail_no_local_engine = "no_local_engine";
constexpr std::string_view composed_detail_unrenderable = "unrenderable_conversation";
constexpr std::string_view detail_empty_reply = "empty_reply";

// Why a run ended without a reply: its detail, or none.
using composed_failure = std::optional<std::string>;

// Result of the loop: the accepted and correction tokens, the count of committed rounds, and the
// start time used for the reply's elapsed time and rate.
struct produced_run {
  ids tokens;
  std::uint32_t rounds = 0;
  steady::time_point started;
};

// Drafts and verifies until the limit or the verify engine's end. Draft and
// verify failures end the loop and are recorded.
asio::awaitable<produced_run> draft_and_verify(std::shared_ptr<runtime::inference_runtime> engine,
                                               std::shared_ptr<node::verify_engine_bridge> bridge,
                                               std::shared_ptr<telemetry::telemetry> recorder, std::string profile_id,
                                               ids prompt, std::uint32_t limit) {
  produced_run run;
  // Taken before the first draft, so the elapsed time covers drafting and verifying but not
  // tokenizing or opening the bridge.
  run.started = steady::now();
  // Clamped to at least 1, so each round asks for at least one token.
  const std::uint32_t window = composed_window(bridge->disclosure().batch_window_max);
  while (run.tokens.size() < limit) {
    // Positive because the loop condition holds; for example, limit 100, 97 tokens and window 8
    // give n = 3.
    const auto remaining = static_cast<std::uint32_t>(limit - run.tokens.size());
    const std::uint32_t n = std::min(remaining, window);
    // The engine gets the whole context each round: the prompt plus every token accepted so far.
    ids context = prompt;
    context.insert(context.end(), run.tokens.begin(), run.tokens.end());
    auto proposed = node::node_propose_tokens(engine, profile_id, std::move(context), n);
    auto draft = co_await std::move(proposed);
    if (!draft) {
      recorder->record_event(telemetry::telemetry_level::warn, composed_draft_failed_event,
                             {{"phase", "draft"}, {"error", draft.error()}});
      break;
    }
    // A draft longer than requested is cut to what the limit allows, and an empty draft ends the
    // loop without an event.
    if (draft->size() > remaining) draft->resize(remaining);
    if (draft->empty()) break;
    const std::size_t drafted = draft->size();
    auto verifying = bridge->verify_window(*draft, composed_verify_sampling);
    auto verdict = co_await std::move(verifying);
    if (!verdict) {
      recorder->record_event(telemetry::telemetry_level::warn, composed_verify_failed_event,
                             {{"phase", "verify"}, {"error", runtime::display_text(verdict.error())}});
      break;
    }
    // The verdict is taken whole: the bridge's context moves on by exactly
    // the tokens appended here.
    auto committing = bridge->commit_verdict();
    (void)co_await std::move(committing);
    // Caps the accepted count at the draft size so the insert never reads past the draft; for
    // example, 6 accepted of 4 drafted gives 4.
    const std::size_t k = std::min<std::size_t>(verdict->accepted, drafted);
    run.tokens.insert(run.tokens.end(), draft->begin(), draft->begin() + static_cast<std::ptrdiff_t>(k));
    ++run.rounds;
    // No correction ends the loop. A correction is appended past the accepted prefix, so the run
    // can exceed the limit by one token; for example, limit 10, 6 tokens, 4 drafted, 4 accepted
    // plus a correction gives 11.
    if (!verdict->correction) break;
    run.tokens.push_back(*verdict->correction);
  }
  co_return run;
}

}  // namespace

// Maps the bridge's batch window into [1, composed_max_window]; a value of 0 becomes 1.
std::uint32_t composed_window(std::uint32_t batch_window_max) noexcept {
  return std::clamp<std::uint32_t>(batch_window_max, 1, composed_max_window);
}

asio::awaitable<std::optional<chat_reply>> composed_chat_turn(std::shared_ptr<desktop_state> state, composed_inputs in) {
  auto& recorder = *state->telemetry;
  // Every early exit goes through here, so a spec-engage record is written with the detail, or
  // with none when the cause was already recorded.
  const auto fail = [&](composed_failure detail) -> std::optional<chat_reply> {
    record_spec_engage(recorder, detail ? std::optional<std::string_view>(*detail) : std::nullopt);
    return std::nullopt;
  };

  std::shared_ptr<hosting_record> hosting;
  std::shared_ptr<const node::verify_engine_source> source;
  {
    // The lock is held only while the two pointers are copied and is released at the end of this
    // block.
    auto inner = co_await state->hosting.lock();
    hosting = inner->hosting;
    if (inner->family_context) source = inner->family_context->verify_source;
  }
  // Either piece missing means there is no local engine to draft with.
  if (!hosting || !source) co_return fail(std::string(detail_no_local_engine));
  // The engine handle is shared: the copy stays usable if hosting stops
  // meanwhile, and its calls then fail.
  const std::shared_ptr<runtime::inference_runtime> engine = hosting->node.runtime;
  // Dropped so this turn does not keep the hosting record alive while it generates.
  hosting.reset();

  std::vector<gateway::chat_message> messages = gateway_messages(in.messages);
  auto tokenizing = node::node_tokenize(engine, gateway::chatml_prompt(messages));
  auto prompt = co_await std::move(tokenizing);
  if (!prompt) co_return fail("tokenize: " + prompt.error());
  // A prompt that tokenizes to nothing means the conversation could not be rendered.
  if (prompt->empty()) co_return fail(std::string(composed_detail_unrenderable));

  auto opening = node::open_verify_engine(source, *prompt);
  auto bridge = co_await std::move(opening);
  if (!bridge) co_return fail("engine load: " + runtime::display_text(bridge.error()));

  const std::uint32_t limit = in.max_tokens.value_or(default_chat_max_tokens);
  auto running = draft_and_verify(engine, std::move(*bridge), state->telemetry, in.profile_id, std::move(*prompt), limit);
  produced_run run = co_await std::move(running);
  // Trims the possible one-token overshoot from a final correction.
  if (run.tokens.size() > limit) run.tokens.resize(limit);
  // No detail here: draft and verify failures were already recorded as events inside the loop.
  if (run.tokens.empty()) co_return fail(std::nullopt);

  const std::size_t produced = run.tokens.size();
  auto detokenizing = node::node_detokenize(engine, std::move(run.tokens));
  auto text = co_await std::move(detokenizing);
  if (!text) co_return fail("detokenize: " + text.error());
  const std::string content(trim_unicode_white_space(*text));
  // Text that is only white space after trimming counts as an empty reply.
  if (content.empty()) co_return fail(std::string(detail_empty_reply));

  // The reply reaches the emitter as one whole piece, not streamed token by token.
  in.emitter(content);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - run.started).count();
  // A negative duration is clamped to 0, and a rate of 0 is reported when no whole millisecond
  // passed; for example, 120 tokens in 1500 ms give 80 tokens per second.
  const std::uint64_t elapsed_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  const double tokens_per_second =
      elapsed_ms > 0 ? static_cast<double>(produced) * 1000.0 / static_cast<double>(elapsed_ms) : 0.0;
  const std::string rounds = std::to_string(run.rounds);
  const std::string tokens = std::to_string(produced);
  const std::string elapsed_text = std::to_string(elapsed_ms);
  recorder.record_event(telemetry::telemetry_level::info, spec_engage_event,
                        {{"engaged", "true"},
                         {"reason", reason_measurement_unlocked},
                         {"rounds", rounds},
                         {"tokens", tokens},
                         {"elapsed_ms", elapsed_text}});

  chat_reply reply;
  reply.completion_tokens = produced;
  reply.content = content;
  reply.elapsed_ms = elapsed_ms;
  reply.mode = std::string(composed_mode_text);
  // Marks speculative decoding as engaged and carries the round count.
  reply.spec_engage = engage_note{true, std::string(reason_measurement_unlocked), std::nullopt, run.rounds};
  reply.tokens_per_second = tokens_per_second;
  co_return reply;
}

}  // namespace cvn::desktop
