/*
 * Earns a lease token for one profile and caches it. earn_lease reuses a cached token for the same
 * profile while enough time remains. Otherwise it reads lease.id, opens a tracker client, times a
 * single non-streamed completion on the node's own gateway, and reports that time through the hub
 * challenge (start, then complete). It then stores the returned capacity class and requests the
 * lease itself. Each blocking step is a named call object run with run_blocking. Any failed step
 * records a "lease.earn" warn event with a reason and a detail, and yields no token.
 */
#include "cvn/desktop/membership/lease.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/dns/http_client.hpp"
#include "cvn/eligibility/lease.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/tracker_api/hub_records.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using telemetry::telemetry_level;

constexpr std::string_view challenge_start_path = "/peers/challenge/start";
constexpr std::string_view challenge_complete_path = "/peers/challenge/complete";
constexpr std::string_view gateway_path = "/v1/chat/completions";

// Why a call gives no lease: the event's `reason` and `detail`.
struct lease_failure {
  std::string reason;
  std::string detail;
};

// Every stage returns this, so a failure carries its event reason and detail straight to
// record_failure.
template <class T>
using step = result<T, lease_failure>;

lease_failure failure(std::string_view reason, std::string detail) {
  return lease_failure{std::string(reason), std::move(detail)};
}

std::string api_path(std::string_view path) {
  return std::string(tracker_api::api_prefix) + std::string(path);
}

// Clamps instead of wrapping: a = max − 5 and b = 10 give max rather than 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct read_lease_id {
  fs::path path;
  step<std::string> operator()() const {
    auto text = read_file_whole(path);
    // A file that cannot be read and one that is not valid UTF-8 are both reported as a missing
    // id.
    if (!text || !is_valid_utf8(*text)) {
      return unexpected(failure("no_lease_id", "lease.id missing \u2014 register first"));
    }
    // Surrounding white space is dropped, so "abc\n" reads as "abc"; a file holding only white
    // space falls to the empty case.
    const std::string_view id = trim_unicode_white_space(*text);
    if (id.empty()) return unexpected(failure("no_lease_id", "lease.id empty"));
    return std::string(id);
  }
};

struct open_client {
  std::shared_ptr<const hub_service> hub;
  std::string tracker;
  fs::path data_dir;
  std::shared_ptr<desktop_state> state;
  step<std::shared_ptr<tracker_api::tracker_client>> operator()() const {
    // The client is opened through the hub service and shares the state's identity cell.
    auto client = hub->open_client(tracker, data_dir, *state->telemetry, state->identity_cell);
    if (!client) return unexpected(failure("tracker_client", display_text(client.error())));
    return std::move(*client);
  }
};

struct timed_answer {
  json body;
  std::uint64_t elapsed_ms = 0;
};

// The timed request on the node's own gateway. Its client speaks only to
// this machine, so no proxy from the environment may carry it.
struct timed_request {
  std::string gateway_addr;
  std::string profile_id;
  step<timed_answer> operator()() const {
    // With temperature 0 and no streaming, the whole answer arrives in one body; keys are written
    // in sorted order.
    const json body = {{"max_tokens", lease_challenge_max_tokens},
                       {"messages", json::array({{{"content", lease_challenge_prompt}, {"role", "user"}}})},
                       {"model", profile_id},
                       {"stream", false},
                       {"temperature", 0.0}};
    dns::http_request req;
    req.method = "POST";
    req.url = "http://" + gateway_addr + std::string(gateway_path);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    const auto client = dns::http_client::builder()
                            .without_proxy()
                            .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(lease_challenge_timeout))
                            .build();
    // The clock starts after the client is built, so elapsed covers only the exchange.
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.send(req);
    if (!answer) return unexpected(failure("challenge_engine", "local gateway: " + answer.error().text));
    // The status is not looked at: a refusal's JSON body is read like any
    // other answer and judged by its members.
    json_reader reader(answer->body);
    auto value = reader.read_value();
    result<void, json_error> end;
    // finish runs only after a value was read, and it rejects anything after that first value.
    if (value) end = reader.finish();
    if (!value || !end) {
      // Reports whichever of the two steps failed.
      const json_error& e = value ? end.error() : value.error();
      return unexpected(failure("challenge_engine", "local gateway body: " + e.text()));
    }
    return timed_answer{std::move(*value), whole_ms_since(start)};
  }
};

// The gateway's answer passes when its first choice carries a message with
// string content, whatever the text.
std::optional<lease_failure> gateway_refusal(const json& v) {
  // A usable choice is checked first, and only then error.code. For example,
  // {"error":{"code":"busy"}} gives "local gateway error: busy", while a body that is not an
  // object, or has neither, gives no_choices.
  if (v.is_object()) {
    auto choices = v.find("choices");
    if (choices != v.end() && choices->is_array() && !choices->empty()) {
      const json& first = (*choices)[0];
      if (first.is_object()) {
        auto message = first.find("message");
        if (message != first.end() && message->is_object()) {
          auto content = message->find("content");
          if (content != message->end() && content->is_string()) return std::nullopt;
        }
      }
    }
    auto error = v.find("error");
    if (error != v.end() && error->is_object()) {
      auto code = error->find("code");
      if (code != error->end() && code->is_string()) {
        return failure("challenge_engine", "local gateway error: " + code->get<std::string>());
      }
    }
  }
  return failure("challenge_engine", "local gateway error: no_choices");
}

// The challenge at the hub: opened, then completed with the measured time.
// The answer of the completion (its capacity class) on success.
struct hub_challenge {
  std::shared_ptr<tracker_api::tracker_client> hub;
  std::string lease_id;
  std::string profile_id;
  std::uint64_t elapsed_ms = 0;
  step<json> operator()() const {
    auto opened = hub->send_signed_json("POST", api_path(challenge_start_path),
                                        {{"leaseId", lease_id}, {"profileId", profile_id}});
    if (!opened) return unexpected(failure("challenge_refused", tracker_api::display_text(opened.error())));
    // The challenge id must be present and must be a string; it is sent back unchanged in the
    // completion.
    if (!opened->is_object() || !opened->contains("challengeId") || !(*opened)["challengeId"].is_string()) {
      return unexpected(failure("challenge_refused", "no challengeId in response"));
    }
    const json body = {{"challengeId", (*opened)["challengeId"]},
                       {"leaseId", lease_id},
                       {"profileId", profile_id},
                       {"timings", {{"firstTokenMs", elapsed_ms}, {"totalMs", elapsed_ms}}}};
    auto completed = hub->send_signed_json("POST", api_path(challenge_complete_path), body);
    if (!completed) return unexpected(failure("challenge_refused", tracker_api::display_text(completed.error())));
    return std::move(*completed);
  }
};

struct lease_call {
  std::shared_ptr<tracker_api::tracker_client> hub;
  std::string lease_id;
  std::string profile_id;
  step<std::string> operator()() const {
    auto token = tracker_api::request_lease(*hub, lease_id, profile_id);
    if (!token) return unexpected(failure("lease_denied", tracker_api::display_text(token.error())));
    return std::move(*token);
  }
};

void record_failure(telemetry::telemetry& recorder, const lease_failure& f) {
  recorder.record_event(telemetry_level::warn, "lease.earn", {{"reason", f.reason}, {"detail", f.detail}});
}

// Clamps to the int64 range of the cache field: values above int64 max are stored as that max.
std::int64_t as_cache_time(std::uint64_t ms) noexcept {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// Refusals from outside this file are recorded with the challenge_refused reason.
void record_lease_refusal(telemetry::telemetry& recorder, std::string_view detail) {
  record_failure(recorder, failure("challenge_refused", std::string(detail)));
}

// The expiry is the earlier of now plus the cache lifetime and the token's own expires_at. If the
// token does not decode or its time does not parse, the cap is used. A time before the epoch gives
// 0. For example, 1 700 000 000 s with 250 000 000 ns gives 1 700 000 000 250 ms, and that is
// returned when it lies below the cap.
std::uint64_t lease_cache_expiry_ms(std::string_view token, std::uint64_t now_ms) {
  const std::uint64_t cap = saturating_add(now_ms, lease_cache_lifetime_ms);
  auto lease = eligibility::decode_lease_token(token);
  if (!lease) return cap;
  auto expires = identity::parse_rfc3339(lease->expires_at);
  if (!expires) return cap;
  const std::int64_t seconds = identity::unix_seconds(*expires);
  if (seconds < 0) return 0;
  const std::uint64_t ms = static_cast<std::uint64_t>(seconds) * 1000 + expires->nanosecond / 1'000'000;
  return std::min(cap, ms);
}

asio::awaitable<std::optional<std::string>> earn_lease(std::shared_ptr<desktop_state> state,
                                                       asio::thread_pool* blocking, lease_request request) {
  {
    // The lock is scoped to this block so that it is not held across the blocking steps that
    // follow.
    auto inner = co_await state->membership.lock();
    const auto& cached = inner->lease_cache;
    // A cached token is reused only for the same profile, with a non-negative expiry, and with
    // more than lease_reuse_margin_ms still left. For example, expiry 10 000 and now 9 000 leave 1
    // 000 ms, which must exceed the margin.
    if (cached && cached->profile_id == request.profile_id && cached->expires_at_ms >= 0) {
      const auto expiry = static_cast<std::uint64_t>(cached->expires_at_ms);
      if (expiry > request.now_ms && expiry - request.now_ms > lease_reuse_margin_ms) co_return cached->token;
    }
  }
  telemetry::telemetry& recorder = *state->telemetry;

  read_lease_id read{request.data_dir / "lease.id"};
  auto lease_id = co_await run_blocking(*blocking, std::move(read));
  if (!lease_id) {
    record_failure(recorder, lease_id.error());
    co_return std::nullopt;
  }

  // Falls back to the built-in hub service when the request names none.
  open_client open{request.hub ? request.hub : built_in_hub_service(), request.tracker,
                   request.data_dir, state};
  auto hub = co_await run_blocking(*blocking, std::move(open));
  if (!hub) {
    record_failure(recorder, hub.error());
    co_return std::nullopt;
  }

  timed_request timed{request.gateway_addr, request.profile_id};
  auto answer = co_await run_blocking(*blocking, std::move(timed));
  if (!answer) {
    record_failure(recorder, answer.error());
    co_return std::nullopt;
  }
  // A readable body can still be a refusal; it is judged by its members.
  if (auto refused = gateway_refusal(answer->body)) {
    record_failure(recorder, *refused);
    co_return std::nullopt;
  }

  hub_challenge challenge{*hub, *lease_id, request.profile_id, answer->elapsed_ms};
  auto completed = co_await run_blocking(*blocking, std::move(challenge));
  if (!completed) {
    record_failure(recorder, completed.error());
    co_return std::nullopt;
  }
  {
    auto inner = co_await state->membership.lock();
    const json& v = *completed;
    // A missing or non-string class resets the field, so a class from an earlier challenge does
    // not linger.
    if (v.is_object() && v.contains("capacityClass") && v["capacityClass"].is_string()) {
      inner->capacity_class = v["capacityClass"].get<std::string>();
    } else {
      inner->capacity_class.reset();
    }
  }

  lease_call ask{*hub, *lease_id, request.profile_id};
  auto token = co_await run_blocking(*blocking, std::move(ask));
  if (!token) {
    record_failure(recorder, token.error());
    co_return std::nullopt;
  }
  const std::string elapsed = std::to_string(answer->elapsed_ms);
  recorder.record_event(telemetry_level::info, "lease.earned", {{"profile", request.profile_id}, {"challenge_ms", elapsed}});
  {
    auto inner = co_await state->membership.lock();
    // The cache entry is keyed by profile; its expiry is clamped into the int64 field by
    // as_cache_time.
    inner->lease_cache = cached_lease{request.profile_id, *token,
                                      as_cache_time(lease_cache_expiry_ms(*token, request.now_ms))};
  }
  co_return std::move(*token);
}

}  // namespace cvn::desktop
