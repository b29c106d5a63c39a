/*
 * Asks a second model to check a finished chat reply and labels the reply with its verdict.
 * cross_check_chat builds the verifier prompt from the last user message and the answer. It then
 * tries the first live peer of another profile through hub access, a profile lease and a remote
 * dial. If that gives neither a verdict nor a stop reason, and this node serves a profile other
 * than the one that answered, it asks the hosted model over HTTP through the local gateway on the
 * blocking executor. A verdict is written into the reply's mode text and cross-check note.
 * Otherwise the note is marked not engaged with a reason, and each phase leaves a telemetry event.
 */
#include "cvn/desktop/chat/cross_check.hpp"

#include <utility>

#include "chat/cross_profile_dial.hpp"
#include "cvn/desktop/chat/cross_check_verdict.hpp"
#include "cvn/desktop/chat/cross_profile_scan.hpp"
#include "cvn/desktop/chat/local_chat_turn.hpp"
#include "cvn/desktop/models/model_catalog.hpp"
#include "cvn/dns/http_client.hpp"
#include "cvn/dns/http_failure_text.hpp"
#include "cvn/types/http_status.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

using json = nlohmann::json;
using telemetry::telemetry_level;

// Records that no check happened: only the reason is set, and the verifier, origin, peer and
// verdict fields stay empty.
void set_not_engaged(chat_reply& reply, std::string_view reason) {
  reply.cross_check = cross_check_note{false, std::string(reason), {}, {}, std::nullopt, {}};
}

// The status as the event shows it: "503 Service Unavailable", or the code
// and "<unknown status code>" when it has no registered phrase.
std::string status_event_text(int status) {
  std::string text = dns::status_with_reason(status);  // "(503 Service Unavailable)" or "(599)"
  // The parentheses are stripped only when both are present.
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
  if (text.find(' ') == std::string::npos) text += " <unknown status code>";
  return text;
}

// What the local gateway answered.
struct local_outcome {
  // Starts as transport, so the early return after a send failure reports a transport failure.
  enum class kind { transport, status, body, answered } what = kind::transport;
  std::string error_text;
  int status = 0;
  std::string text;  // answered: the first choice's message content, or ""
};

// Blocking HTTP call to the local gateway, run on the blocking executor by ask_hosted_verifier.
struct local_verifier_call {
  std::string gateway_addr;
  std::string body;
  local_outcome operator()() const {
    local_outcome out;
    // The gateway is on this machine: a proxy from the environment would
    // carry the conversation off it.
    const auto client = dns::http_client::builder()
                            .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(cross_check_local_timeout))
                            .without_proxy()
                            .build();
    dns::http_request req;
    req.method = "POST";
    req.url = "http://" + gateway_addr + std::string(chat_completions_path);
    req.headers = {{"Content-Type", "application/json"}, {"Expect", ""}};
    req.body = body;
    auto sent = client.send(req);
    if (!sent) {
      out.error_text = dns::http_failure_text(sent.error(), req.url);
      return out;
    }
    // A non-2xx status is reported with its code, and the body is not read.
    if (!is_http_success(sent->status)) {
      out.what = local_outcome::kind::status;
      out.status = sent->status;
      return out;
    }
    json answer;
    // Unparseable JSON is reported with the parser's message.
    try {
      answer = json::parse(sent->body);
    } catch (const json::exception& e) {
      out.what = local_outcome::kind::body;
      out.error_text = e.what();
      return out;
    }
    // Any parseable JSON counts as answered. A missing choices, message or content leaves the text
    // empty, which the caller treats as a blank answer; for example, {"choices":[]} gives answered
    // with "".
    out.what = local_outcome::kind::answered;
    if (answer.is_object()) {
      auto choices = answer.find("choices");
      if (choices != answer.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
        auto message = (*choices)[0].find("message");
        if (message != (*choices)[0].end() && message->is_object()) {
          auto content = message->find("content");
          if (content != message->end() && content->is_string()) out.text = content->get<std::string>();
        }
      }
    }
    return out;
  }
};

// Finds the hosted profile's display name in the active catalog. It falls back to
// own_hosted_model_label when the catalog cannot be read or does not list the profile.
struct hosted_label_call {
  catalog_source source;
  std::string hosted_profile;
  std::string operator()() const {
    auto rows = read_active_catalog(source);
    if (rows) {
      for (const auto& p : *rows) {
        if (p.profile_id == hosted_profile) return p.display_name;
      }
    }
    return std::string(own_hosted_model_label);
  }
};

// The last user message, or "" without one.
std::string last_user_message(const std::vector<chat_turn>& messages) {
  // Searches from the end so the latest user turn is the one checked.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return it->content;
  }
  return {};
}

// The verifier's prompt, or none after marking the reply: an answer and a
// question to check are needed, else nothing is asked.
std::optional<std::string> cross_check_question(chat_reply& reply, const std::vector<chat_turn>& messages) {
  const std::string& answer = reply.content;
  // A blank answer or a reply that carries an error is not checked.
  if (trim_unicode_white_space(answer).empty() || reply.error) {
    set_not_engaged(reply, cross_check_no_reply);
    return std::nullopt;
  }
  const std::string question = last_user_message(messages);
  if (trim_unicode_white_space(question).empty()) {
    set_not_engaged(reply, cross_check_no_user_turn);
    return std::nullopt;
  }
  return cross_check_prompt(question, answer);
}

// A verdict and who gave it.
struct verdict_by {
  std::string by;
  std::optional<std::string> peer;
  cross_check_verdict_result verdict;
};

// What asking a peer of another profile came to: its verdict; or the
// reason the turn stops without asking anyone else (`stop`); or the reason
// that stands while the hosted model is tried (`reason`, none when no peer
// was even looked for).
struct peer_check {
  // At most one of the three is set on any return.
  std::optional<verdict_by> verdict;
  std::optional<std::string_view> stop;
  std::optional<std::string_view> reason;
};

// Asks the chosen candidate under its own lease and reads its verdict.
// An empty remote text reads as "inconclusive"; the local verifier is not
// asked in its place.
asio::awaitable<peer_check> ask_candidate(cross_check_request request, detail::hub_access_outcome access,
                                          cross_profile_candidate c, std::string prompt) {
  const std::shared_ptr<telemetry::telemetry> recorder = request.state->telemetry;
  const std::string& profile_id = c.profile.profile_id;
  // Called only after ask_peer_verifier has seen a lease id, so dereferencing it here is covered.
  auto leasing = detail::request_profile_lease(*request.blocking, access.hub, *access.lease_id, profile_id);
  auto lease = co_await std::move(leasing);
  if (!lease) {
    const std::string error_text = tracker_api::display_text(lease.error());
    recorder->record_event(telemetry_level::info, chat_crosscheck_event,
                           {{"phase", "lease"}, {"profile", profile_id}, {"error", error_text}});
    // A refused lease is a reason, not a stop, so the hosted model may still be tried.
    co_return peer_check{std::nullopt, std::nullopt, cross_check_lease_refused};
  }
  auto dialling = detail::cached_remote_dial(request.state, profile_id, c.peer.peer_id,
                                             detail::first_cross_profile_address(c.peer), access.identity);
  std::shared_ptr<node::remote_dial> dial = co_await std::move(dialling);
  // Without a dial the whole check stops with the identity reason, and the hosted model is not
  // tried.
  if (!dial) co_return peer_check{std::nullopt, cross_check_identity, std::nullopt};

  // Asks with one user message holding the prompt, temperature 0, the cross-check token cap and
  // deadline, and the profile lease moved in.
  detail::remote_question question{cross_check_request_prefix, profile_id,   {{"user", std::move(prompt)}}, 0,
                                   cross_check_max_tokens,     cross_check_remote_deadline_ms, std::move(*lease)};
  // No emitter is passed, so the verifier's text never reaches the page.
  auto asking = detail::ask_remote_peer(dial, std::move(question), {});
  detail::remote_answer remote = co_await std::move(asking);
  // A question that never started leaves the dial-failed reason and lets the hosted model be
  // tried.
  if (!remote.started) {
    recorder->record_event(telemetry_level::warn, chat_crosscheck_event,
                           {{"peer", c.peer.peer_id}, {"phase", "dial"}, {"error", remote.error_text}});
    co_return peer_check{std::nullopt, std::nullopt, cross_check_dial_failed};
  }
  // A serve error is only recorded; whatever text arrived is still parsed, and text without a
  // verdict line reads as inconclusive.
  if (remote.said.end == stream_end::error_event) {
    recorder->record_event(telemetry_level::warn, chat_crosscheck_event,
                           {{"peer", dial->peer_id()}, {"phase", "serve"}, {"error", remote.said.error_text}});
  }
  verdict_by got{c.profile.display_name, detail::peer_label(c.peer.peer_id), cross_check_verdict(remote.said.text)};
  recorder->record_event(telemetry_level::info, chat_crosscheck_event,
                         {{"peer", c.peer.peer_id},
                          {"profile", profile_id},
                          {"model", c.profile.display_name},
                          {"verdict", got.verdict.verdict}});
  co_return peer_check{std::move(got), std::nullopt, std::nullopt};
}

// The first live peer of another profile, asked for its verdict.
asio::awaitable<peer_check> ask_peer_verifier(cross_check_request request,
                                              std::shared_ptr<const hub_service> hub,
                                              std::string prompt) {
  auto opening = detail::open_cross_profile_access(request.state, *request.blocking, hub,
                                                   request.hub, request.data_dir);
  detail::hub_access_outcome access = co_await std::move(opening);
  // Without hub access no peer can be looked for, so the tracker-unavailable reason stands for the
  // hosted attempt.
  if (!access.hub) co_return peer_check{std::nullopt, std::nullopt, cross_check_tracker_unavailable};

  const std::string own_peer = access.identity ? access.identity->peer_id() : std::string();
  auto scanning = join_profile_queries(access.hub, hub->key_hex(), *request.blocking, own_peer,
                                       request.answering_profile);
  cross_profile_scan scan = co_await std::move(scanning);
  // The start event is recorded before the lease check, so the live count is logged even when the
  // turn has no lease.
  request.state->telemetry->record_event(
      telemetry_level::info, chat_crosscheck_event,
      {{"phase", "start"}, {"remote_live", std::to_string(scan.candidates.size())}});
  // The lease is checked before the candidate list, so a turn with no lease reports no_lease even
  // when peers are live.
  if (!access.lease_id) co_return peer_check{std::nullopt, std::nullopt, cross_check_no_lease};
  if (scan.candidates.empty()) co_return peer_check{std::nullopt, std::nullopt, cross_check_no_verifier_peer};
  // Only the first candidate is asked; the others are not tried if it fails.
  auto asking = ask_candidate(std::move(request), std::move(access), scan.candidates.front(), std::move(prompt));
  peer_check got = co_await std::move(asking);
  co_return got;
}

// What the model this node hosts said: its verdict, or that its answer was
// blank, or neither after a transport, status or body failure (each only
// leaves an event).
struct hosted_check {
  // The label is the catalog display name; a failed call leaves no verdict and empty set to false.
  std::string by;
  std::optional<cross_check_verdict_result> verdict;
  bool empty = false;
};

// Writes one warning event per failure kind; an answered outcome records nothing here.
void record_local_failure(telemetry::telemetry& recorder, const local_outcome& local) {
  switch (local.what) {
    case local_outcome::kind::transport:
      recorder.record_event(telemetry_level::warn, chat_crosscheck_event,
                            {{"phase", "local_dial"}, {"error", local.error_text}});
      return;
    case local_outcome::kind::status: {
      const std::string status = status_event_text(local.status);
      recorder.record_event(telemetry_level::warn, chat_crosscheck_event,
                            {{"phase", "local_status"}, {"status", status}});
      return;
    }
    case local_outcome::kind::body:
      recorder.record_event(telemetry_level::warn, chat_crosscheck_event,
                            {{"phase", "local_body"}, {"error", local.error_text}});
      return;
    case local_outcome::kind::answered: return;
  }
}

// The hosted model, asked through this node's own gateway.
asio::awaitable<hosted_check> ask_hosted_verifier(cross_check_request request,
                                                  std::shared_ptr<const hub_service> hub,
                                                  std::string prompt) {
  const std::shared_ptr<telemetry::telemetry> recorder = request.state->telemetry;
  hosted_check out;
  hosted_label_call label_call{catalog_source{request.hub, request.data_dir, std::move(hub),
                                              recorder, &request.state->identity_cell},
                               *request.served_profile};
  // The catalog read runs on the blocking executor before the gateway call.
  out.by = co_await run_blocking(*request.blocking, std::move(label_call));

  // A non-streaming request at temperature 0 to the served profile, with the prompt as the single
  // user message.
  json body = json::object();
  body["max_tokens"] = cross_check_max_tokens;
  body["messages"] = json::array({json{{"content", std::move(prompt)}, {"role", "user"}}});
  body["model"] = *request.served_profile;
  body["stream"] = false;
  body["temperature"] = 0.0;
  local_verifier_call call{request.gateway_addr, body.dump()};
  const local_outcome local = co_await run_blocking(*request.blocking, std::move(call));
  // On failure out has no verdict and empty is false, so cross_check_chat falls back to the peer's
  // reason.
  if (local.what != local_outcome::kind::answered) {
    record_local_failure(*recorder, local);
    co_return out;
  }
  // A blank answer sets empty, which ends the check as verifier-empty instead of inconclusive.
  if (trim_unicode_white_space(local.text).empty()) {
    out.empty = true;
    co_return out;
  }
  out.verdict = cross_check_verdict(local.text);
  recorder->record_event(telemetry_level::info, chat_crosscheck_event,
                         {{"model", out.by}, {"verdict", out.verdict->verdict}, {"origin", origin_local}});
  co_return out;
}

}  // namespace

// A fixed instruction block followed by the question and the answer, each cut to its own character
// limit.
std::string cross_check_prompt(std::string_view question, std::string_view answer) {
  std::string p =
      "You are the independent verifier in a Corvandel. A different model answered a user's message. Check that "
      "answer for factual errors, contradictions with the question, and wrong refusals. Do not rewrite it and do "
      "not answer the question yourself. Reply with EXACTLY one first line, in English:\n"
      "VERDICT: CONFIRMED\n"
      "or\n"
      "VERDICT: DISAGREE \u2014 one short reason\n"
      "Then stop.\n"
      "\n"
      "USER MESSAGE:\n";
  p += truncate_chars(question, cross_check_question_chars);
  p += "\n\nANSWER TO CHECK:\n";
  p += truncate_chars(answer, cross_check_answer_chars);
  return p;
}

void label_cross_checked_reply(chat_reply& reply, std::string_view by, std::optional<std::string> peer,
                               std::string_view verdict, std::optional<std::string> reason,
                               std::string_view origin) {
  // The verdict is appended to the mode text only when the reply already has one; the note is
  // always set as engaged.
  if (reply.mode) {
    *reply.mode += " \u00b7 cross-checked by " + std::string(by) + " (" + std::string(verdict) + ")";
  }
  reply.cross_check = cross_check_note{true,           std::move(reason), std::string(by), std::string(origin),
                                       std::move(peer), std::string(verdict)};
}

asio::awaitable<chat_reply> cross_check_chat(cross_check_request request,
                                             std::shared_ptr<const hub_service> hub) {
  chat_reply reply = std::move(request.reply);
  // No prompt means the reply has already been marked not engaged.
  const std::optional<std::string> prompt = cross_check_question(reply, request.messages);
  if (!prompt) co_return reply;

  // request is passed by value and is still an lvalue here, so it is copied and stays usable for
  // the hosted attempt below.
  auto asking_peer = ask_peer_verifier(request, hub, *prompt);
  peer_check peer = co_await std::move(asking_peer);
  if (peer.verdict) {
    label_cross_checked_reply(reply, peer.verdict->by, peer.verdict->peer, peer.verdict->verdict.verdict,
                              peer.verdict->verdict.reason, origin_remote);
    co_return reply;
  }
  // Only a missing dial identity sets stop.
  if (peer.stop) {
    set_not_engaged(reply, *peer.stop);
    co_return reply;
  }

  // The hosted model is asked only when it is a different profile from the one that answered, so
  // no model checks its own answer.
  if (request.served_profile && *request.served_profile != request.answering_profile) {
    auto asking_hosted = ask_hosted_verifier(request, hub, *prompt);
    hosted_check hosted = co_await std::move(asking_hosted);
    if (hosted.empty) {
      set_not_engaged(reply, cross_check_verifier_empty);
      co_return reply;
    }
    if (hosted.verdict) {
      label_cross_checked_reply(reply, hosted.by, std::nullopt, hosted.verdict->verdict, hosted.verdict->reason,
                                origin_local);
      co_return reply;
    }
  }

  // No verifier was reached.
  set_not_engaged(reply, peer.reason ? *peer.reason : cross_check_no_verifier);
  co_return reply;
}

}  // namespace cvn::desktop
