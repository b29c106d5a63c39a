/*
 * Runs one assistant turn from the user's text to an outcome. assistant_turn_with_facts builds a
 * context block from machine facts, hands the backing a user_turn, and works through the steps it
 * returns. Context drops are logged, gaps are recorded, and a send step goes out through
 * send_with_deadline, whose result is fed back to the backing as a gateway_response. turn_keeper
 * keeps the first gap unless a reply arrives; a reply always replaces it. When the turn produces
 * neither a gap nor a reply, it reports empty_after_redaction.
 */
#include "cvn/desktop/assistant/assistant_turn.hpp"

#include <chrono>
#include <limits>

#include "cvn/types/random.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop::assistant {
namespace {

constexpr std::string_view truncated_reply_mark = "\u2026[truncated]";

// Values above the signed maximum are clamped to it instead of wrapping. For example, 2^64-1
// becomes 9223372036854775807.
std::int64_t saturate(std::uint64_t v) noexcept {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > top ? top : v);
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> int64_member(const nlohmann::json& o, std::string_view name) {
  const auto it = o.find(name);
  if (it == o.end()) return std::nullopt;
  // An unsigned JSON number above the int64 maximum is treated as absent rather than wrapped into
  // a negative value.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // Floating-point numbers, strings and other kinds all fall through to nullopt.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& o, std::string_view name) {
  const auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty optional adds no field, so unknown facts are left out of the context block entirely.
void add_enum(std::vector<context_field>& out, std::string_view path, std::string_view vocabulary,
              const std::optional<std::string>& value) {
  if (value) out.push_back({std::string(path), enum_value{std::string(vocabulary), *value}});
}

// The truncation mark is added only when truncate_chars actually shortened the reply to
// max_reply_chars.
std::string cut_reply(const std::string& reply) {
  std::string cut = truncate_chars(reply, max_reply_chars);
  if (cut.size() < reply.size()) cut += truncated_reply_mark;
  return cut;
}

// Sends under a deadline on a monotonic clock. The race runs on a strand of
// its own, so the send's completion and the timer are never handled at once:
// whichever comes first decides, and an outcome that arrives after the
// deadline is dropped with the shared slot.
asio::awaitable<result<std::string, transport_error>> race_deadline(std::shared_ptr<assistant_transport> transport,
                                                                    assistant_request request) {
  auto ex = co_await asio::this_coro::executor;
  struct slot {
    explicit slot(asio::any_io_executor e) : timer(std::move(e)) {}
    asio::steady_timer timer;
    std::optional<result<std::string, transport_error>> outcome;
  };
  // The slot is shared with the completion handler below, so an outcome that arrives after the
  // timeout still writes into memory that is alive.
  auto shared = std::make_shared<slot>(ex);
  // The timer is armed before the send is spawned, so the deadline covers the whole send.
  shared->timer.expires_after(bounded_limit(request.timeout_ms));
  auto send = transport->send(std::move(request));
  asio::co_spawn(ex, std::move(send),
                 [shared, transport](std::exception_ptr e, result<std::string, transport_error> r) {
                   if (e) {
                     // A fault inside the transport ends this turn as a failed call.
                     std::string what = "transport fault";
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& fault) {
                       what += ": ";
                       what += fault.what();
                     } catch (...) {
                     }
                     shared->outcome = unexpected(transport_error::failed(std::move(what)));
                   } else {
                     shared->outcome = std::move(r);
                   }
                   // Cancelling the timer ends the wait early, so a prompt outcome does not sit
                   // until the deadline.
                   shared->timer.cancel();
                 });
  boost::system::error_code ec;
  // The error code absorbs the cancellation instead of throwing. Which side won is decided by
  // whether an outcome was stored, not by the error code.
  co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (shared->outcome) co_return std::move(*shared->outcome);
  co_return unexpected(transport_error::timeout());
}

asio::awaitable<result<std::string, transport_error>> send_with_deadline(std::shared_ptr<assistant_transport> transport,
                                                                         assistant_request request) {
  // Each call makes a fresh strand over the caller's executor, so one turn's race never serializes
  // behind another's.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = race_deadline(std::move(transport), std::move(request));
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

// Only the first gap is kept, and a reply overrides whatever came before it, including an earlier
// reply.
struct turn_keeper {
  std::shared_ptr<telemetry::telemetry> recorder;
  std::optional<turn_outcome> kept;

  void gap(const gap_step& g) {
    // Every gap is recorded to telemetry, including those that do not become the kept outcome.
    record_assistant_gap(recorder, g.gap, g.conversation_id);
    if (!kept) kept = g.gap;  // a gap never replaces an earlier outcome
  }
  void reply(reply_step r) {
    if (recorder) {
      recorder->record_event(telemetry::telemetry_level::info, "assistant.turn.sent",
                             {{"conversation_id", r.conversation_id},
                              {"turn", std::to_string(r.turn)},
                              {"hints", std::to_string(r.hints.size())},
                              {"hints_discarded", std::to_string(r.hints_discarded)}});
    }
    turn_reply out;
    out.reply = cut_reply(r.reply);
    out.conversation_id = std::move(r.conversation_id);
    out.turn = r.turn;
    // Each parsed hint becomes one display line through render_assistant_reply; hints that were
    // discarded appear only in the count.
    for (const auto& h : r.hints) out.hint_lines.push_back(render_assistant_reply(h));
    out.hints_discarded = r.hints_discarded;
    kept = std::move(out);  // a reply always does
  }
};

}  // namespace

// This never fails. A non-object row returns a default picker_row. Missing or mistyped strings
// become empty, and missing or mistyped numbers become 0. fit and census_peers stay empty when
// absent, and recommended is set only from a real boolean.
picker_row picker_row_from_json(const nlohmann::json& row) {
  picker_row out;
  if (!row.is_object()) return out;
  out.display_name = string_member(row, "display_name").value_or("");
  out.quant_method = string_member(row, "quant_method").value_or("");
  out.quant_bits = int64_member(row, "quant_bits").value_or(0);
  if (const auto hw = row.find("hw"); hw != row.end() && hw->is_object()) {
    out.download_mb = int64_member(*hw, "download_mb").value_or(0);
    out.ram_mb_est = int64_member(*hw, "ram_mb_est").value_or(0);
  }
  out.fit = string_member(row, "fit");
  if (const auto r = row.find("recommended"); r != row.end() && r->is_boolean()) out.recommended = r->get<bool>();
  out.census_peers = int64_member(row, "peers");
  return out;
}

// Fields are emitted in a fixed order. GPU fields appear only when a GPU is known, and at most
// max_context_rows model rows are converted; extra rows are ignored.
std::vector<context_field> build_context_block(const assistant_facts& f) {
  std::vector<context_field> out;
  out.push_back({"hw.logical_cpus", std::int64_t{f.hardware.cpu_cores}});
  out.push_back({"hw.total_ram_mb", saturate(f.hardware.ram_mb)});
  if (f.hardware.gpu) {
    out.push_back({"hw.gpu.name", gpu_name_text{f.hardware.gpu->name}});
    out.push_back({"hw.gpu.vram_mb", saturate(f.hardware.gpu->vram_mb)});
  }
  std::vector<picker_row> rows;
  for (std::size_t i = 0; i < f.model_rows.size() && i < max_context_rows; ++i) {
    rows.push_back(picker_row_from_json(f.model_rows[i]));
  }
  out.push_back({"picker.rows", std::move(rows)});
  if (f.family) {
    add_enum(out, "family.state", "family_state", f.family->state);
    add_enum(out, "family.off_reason", "family_off_reason", f.family->off_reason);
  }
  add_enum(out, "family.engage_last", "family_engage_label", f.engage_last);
  add_enum(out, "family.governor_verdict", "governor_verdict", f.governor_verdict);
  add_enum(out, "family.probe_verdict", "family_probe_verdict", f.probe_verdict);
  out.push_back({"hosting.on", f.hosting});
  // The listener field is always present, reading "bound" when listener_known is set and "none"
  // otherwise.
  out.push_back({"hosting.listener", enum_value{"hosting_listener_state", f.listener_known ? "bound" : "none"}});
  add_enum(out, "serving.backend", "engine_backend", f.engine_backend);
  add_enum(out, "capacity.class", "capacity_class", f.capacity_class);
  out.push_back({"app.version", version_text{f.app_version}});
  out.push_back({"app.os", enum_value{"os_platform", std::string(app_platform)}});
  return out;
}

// The id comes from random_hex(16) and falls back to an empty id when random_hex fails.
std::string new_conversation_id() { return random_hex(16).value_or(""); }

asio::awaitable<turn_outcome> assistant_turn_with_facts(std::shared_ptr<assistant_backing> backing,
                                                        std::shared_ptr<telemetry::telemetry> recorder,
                                                        std::string text, assistant_facts facts) {
  turn_keeper keeper{std::move(recorder), std::nullopt};
  // Every turn gets a new conversation id and the current wall-clock time.
  user_turn input{std::move(text), build_context_block(facts), new_conversation_id(), wall_clock_ms()};
  auto first = backing->step(std::move(input));
  for (auto& step : first.steps) {
    // A context drop is only logged; it never becomes the turn's outcome.
    if (const auto* dropped = std::get_if<context_dropped_step>(&step)) {
      if (keeper.recorder) {
        keeper.recorder->record_event(telemetry::telemetry_level::info, "assistant.turn.gap",
                                      {{"reason", "context_dropped"}, {"dropped", std::to_string(dropped->count)}});
      }
    } else if (const auto* g = std::get_if<gap_step>(&step)) {
      keeper.gap(*g);
    } else if (auto* send = std::get_if<send_step>(&step)) {
      // A send step arriving without an in-flight key is skipped, and nothing is sent.
      if (!first.in_flight) continue;
      // The key is copied before awaiting, so the response is tagged with the conversation and
      // turn that the backing registered.
      const request_key key = *first.in_flight;
      auto call = send_with_deadline(backing->transport(), std::move(send->request));
      auto outcome = co_await std::move(call);
      // From the second step, only gaps and replies are used; any other kind of step is ignored.
      auto second = backing->step(gateway_response{key.conversation_id, key.turn, std::move(outcome)});
      for (auto& answer : second.steps) {
        if (const auto* g2 = std::get_if<gap_step>(&answer)) {
          keeper.gap(*g2);
        } else if (auto* r = std::get_if<reply_step>(&answer)) {
          keeper.reply(std::move(*r));
        }
      }
    }
  }
  // A turn that yields neither a gap nor a reply is reported as empty_after_redaction.
  if (!keeper.kept) co_return assistant_gap::empty_after_redaction;
  co_return std::move(*keeper.kept);
}

}  // namespace cvn::desktop::assistant
