#include "stand_in_bodies.hpp"

#include <type_traits>

#include "cvn/desktop/assistant/assistant_backing.hpp"
#include "cvn/desktop/chat/chat_command.hpp"
#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/desktop/family/family_probe.hpp"
#include "cvn/desktop/membership/census.hpp"
#include "cvn/desktop/membership/membership.hpp"
#include "cvn/desktop/membership/peer_lookup.hpp"
#include "cvn/desktop/models/model_hub.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/desktop/settings/conversation_commands.hpp"
#include "cvn/desktop/settings/settings_commands.hpp"
#include "cvn/desktop/status/resource_sample.hpp"
#include "cvn/desktop/status/status_report.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop::browser_test {

using nlohmann::json;

// The three forms are checked in a fixed order. "through": true wins over the others, and its
// result stays the default null. Otherwise an "ok" member of any value, even null, becomes the
// answer. Otherwise a string "error" becomes the failure. Anything else is rejected, as is a
// non-object.
std::optional<scripted_call> parse_scripted_call(const json& j) {
  if (!j.is_object()) return std::nullopt;
  scripted_call c;
  if (j.value("through", false)) {
    c.through = true;
  } else if (j.contains("ok")) {
    c.result = j["ok"];
  } else if (j.contains("error") && j["error"].is_string()) {
    c.result = unexpected(j["error"].get<std::string>());
  } else {
    return std::nullopt;
  }
  // A single bad event rejects the whole call rather than being skipped. A missing "payload"
  // becomes JSON null.
  if (j.contains("events")) {
    if (!j["events"].is_array()) return std::nullopt;
    for (const auto& e : j["events"]) {
      if (!e.is_object() || !e.contains("event") || !e["event"].is_string()) return std::nullopt;
      c.events.emplace_back(e["event"].get<std::string>(), e.value("payload", json(nullptr)));
    }
  }
  c.hold = j.value("hold", false);
  return c;
}

// Only the command's queue of calls is replaced. Permits and waiting calls from earlier releases
// stay as they are. operator[] creates the entry on first use.
void script_book::set(const std::string& command, std::vector<scripted_call> calls, bool repeat_last) {
  std::lock_guard lock(mutex_);
  auto& s = scripts_[command];
  s.calls.assign(std::make_move_iterator(calls.begin()), std::make_move_iterator(calls.end()));
  s.repeat_last = repeat_last;
}

// Returning nullopt sends the call to the command's body. With calls [A, B] and repeat_last, the
// answers are A, B, B, B and so on. Without repeat_last they are A, B and then the body.
std::optional<scripted_call> script_book::next(const std::string& command) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(command);
  if (it == scripts_.end() || it->second.calls.empty()) return std::nullopt;
  auto& calls = it->second.calls;
  // The last entry is copied rather than popped, so it stays in place for every later call.
  if (calls.size() == 1 && it->second.repeat_last) return calls.front();
  scripted_call c = std::move(calls.front());
  calls.pop_front();
  return c;
}

// With nobody waiting, the release is banked as a permit that the next held call of this command
// uses up. So a test may release before the page makes the call.
void script_book::release(const std::string& command) {
  std::optional<queue_sender<int>> waiter;
  {
    std::lock_guard lock(mutex_);
    auto& q = waiting_[command];
    if (q.empty()) {
      ++permits_[command];
      return;
    }
    waiter.emplace(std::move(q.front()));
    q.pop_front();
  }
  // The waiter is woken only after the lock is dropped, so the mutex is never held while the woken
  // call resumes.
  waiter->push(1);
}

std::size_t script_book::held(const std::string& command) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(command);
  // A command that has never held a call counts as zero.
  return it == waiting_.end() ? 0 : it->second.size();
}

// Swapping the waiters out under the lock and pushing afterwards wakes every one of them without
// holding the mutex. all_released_ is never reset, so each later hold also passes at once.
void script_book::release_all() {
  std::map<std::string, std::deque<queue_sender<int>>> waiting;
  {
    std::lock_guard lock(mutex_);
    all_released_ = true;
    waiting.swap(waiting_);
  }
  for (auto& [command, senders] : waiting) {
    for (auto& sender : senders) sender.push(1);
  }
}

// The queue is made before locking, so only the sender has to be stored under the mutex.
// all_released_ is checked before the permits, so after release_all no permit is used up.
asio::awaitable<void> script_book::wait_for_release(std::string command) {
  auto [sender, receiver] = make_async_queue<int>();
  {
    std::lock_guard lock(mutex_);
    if (all_released_) co_return;
    if (auto& permits = permits_[command]; permits > 0) {
      --permits;
      co_return;
    }
    waiting_[command].push_back(std::move(sender));
  }
  // Suspends until release or release_all pushes to this call's sender.
  co_await receiver.next();
}

namespace {

using state_ptr = std::shared_ptr<stand_in_state>;

// Turns a ready value into an awaitable, so that constant answers fit the command body shape.
asio::awaitable<body_result> ready(body_result r) { co_return r; }

bool stand_in_hosting(stand_in_state& s) {
  std::lock_guard lock(s.mutex);
  return s.hosting;
}

void set_stand_in_hosting(stand_in_state& s, bool on) {
  std::lock_guard lock(s.mutex);
  s.hosting = on;
}

// Writes the settings part of the state, as every settings command does.
body_result save_settings(desktop_inner& in) {
  persisted_config c;
  c.tracker = in.tracker;
  c.profile_id = in.profile_id;
  c.allow_swarm_pairing = in.allow_swarm_pairing;
  c.allow_content_carriage = in.allow_content_carriage;
  c.allow_cross_check = in.allow_cross_check;
  c.preset = in.preset;
  c.composed_unlock = in.composed_unlock;
  c.assistant_acknowledged = in.assistant_acknowledged;
  c.assistant_enabled = in.assistant_enabled;
  auto saved = save_persisted_config(in.data_dir, c, in.config_rejected);
  // A failed save returns its display text. The in-memory members changed by the caller stay
  // changed.
  if (!saved) return unexpected(display_text(saved.error()));
  return json(nullptr);
}

json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

asio::awaitable<body_result> set_flag(state_ptr s, bool desktop_inner::*flag, std::string refusal, command_context ctx,
                                      bool allowed) {
  auto in = co_await ctx.state->lock();
  if (!refusal.empty() && stand_in_hosting(*s)) co_return unexpected(std::move(refusal));
  (*in).*flag = allowed;
  co_return save_settings(*in);
}

// The preset name is parsed before the state lock is taken, so an unknown name fails without
// touching state.
asio::awaitable<body_result> set_preset(command_context ctx, std::string preset) {
  auto parsed = parse_execution_preset(preset);
  if (!parsed) co_return unexpected("unknown execution preset " + debug_quote(preset));
  auto in = co_await ctx.state->lock();
  in->preset = *parsed;
  co_return save_settings(*in);
}

asio::awaitable<body_result> accept_privacy(command_context ctx) {
  auto in = co_await ctx.state->lock();
  in->privacy_accepted = true;
  co_return json(nullptr);
}

// The census chip follows the counts. With no counts it reads "census n/a" and peers is null. When
// counts exist, a missing id gives 0 and "first peer", 1 gives "1 peer", and 3 gives "3 peers"
// with peers set to 3.
asio::awaitable<body_result> list_models(command_context ctx) {
  auto in = co_await ctx.state->lock();
  const std::string id(tiny_profile_id);
  json chip = "census n/a";
  json peers = nullptr;
  if (in->census_counts) {
    auto it = in->census_counts->find(id);
    const std::uint64_t n = it == in->census_counts->end() ? 0 : it->second;
    chip = n == 0 ? "first peer" : n == 1 ? "1 peer" : std::to_string(n) + " peers";
    peers = n;
  }
  co_return json::array({{{"profile_id", id},
                          {"display_name", "Tiny test model"},
                          {"quantization", "Q8_0"},
                          {"is_cloud", false},
                          {"selected", in->profile_id == id},
                          {"downloaded", nullptr},
                          {"recommended", true},
                          {"fit", "ram_only"},
                          {"hw", {{"download_mb", 1}, {"ram_mb_est", 512}}},
                          {"census_chip", chip},
                          {"peers", peers}}});
}

// A hosting record with what the real status report reads (installation id,
// gateway address, an approved enrollment) and no running node behind it.
std::shared_ptr<hosting_record> stand_in_hosting_record(const std::string& installation_id) {
  auto record = std::make_shared<hosting_record>();
  record->node.installation_id = installation_id;
  const auto colon = stand_in_gateway.rfind(':');
  record->node.gateway_addr = {asio::ip::make_address(std::string(stand_in_gateway.substr(0, colon))),
                               static_cast<std::uint16_t>(std::stoi(std::string(stand_in_gateway.substr(colon + 1))))};
  record->enrollment = std::make_shared<enrollment_cell>();
  record->enrollment->status.phase = "enrolled";
  return record;
}

body_result start_hosting(stand_in_state& s, const std::string& installation_id, desktop_inner& in) {
  if (!in.privacy_accepted) return unexpected(std::string("accept the privacy disclosure first"));
  if (!in.profile_id) return unexpected(std::string("choose a model first"));
  set_stand_in_hosting(s, true);
  in.hosting = stand_in_hosting_record(installation_id);
  return json{{"hosting", true},
              {"profile_id", *in.profile_id},
              {"gateway_addr", std::string(stand_in_gateway)},
              {"installation_id", installation_id}};
}

// Carries what build_assistant_backing needs into run_blocking. The pool is held by pointer and
// must outlive the call.
struct backing_call {
  std::filesystem::path data_dir;
  assistant::gateway_target gateway;
  asio::thread_pool* blocking;
  assistant::built_backing operator()() const {
    return assistant::build_assistant_backing(data_dir, gateway, *blocking);
  }
};

// Once the stand-in hosts: the assistant's backing on the stand-in gateway,
// or the gap that explains its absence, as hosting builds them; nothing
// without a stand-in gateway.
asio::awaitable<std::optional<assistant::built_backing>> stand_in_backing(state_ptr s, command_context ctx,
                                                                          std::filesystem::path data_dir,
                                                                          std::string profile_id) {
  // Without an assistant gateway, nullopt leaves the assistant and its gap exactly as they were.
  if (!s->assistant_gateway) co_return std::nullopt;
  backing_call make_backing{std::move(data_dir), assistant::gateway_target{*s->assistant_gateway, std::move(profile_id)},
                            ctx.blocking};
  // The backing is built on the blocking pool. The callers await it while still holding the
  // desktop state lock.
  co_return co_await run_blocking(*ctx.blocking, std::move(make_backing));
}

void attach_assistant(desktop_inner& in, std::optional<assistant::built_backing> built) {
  if (!built) return;
  in.assistant = std::move(built->backing);
  in.assistant_gap = std::move(built->gap_label);
}

void detach_assistant(const stand_in_state& s, desktop_inner& in) {
  // Like stand_in_backing, this does nothing without an assistant gateway, so the two stay paired.
  if (!s.assistant_gateway) return;
  in.assistant.reset();
  in.assistant_gap = "not_hosting";
}

asio::awaitable<body_result> set_hosting(state_ptr s, std::string installation_id, command_context ctx, bool on) {
  auto in = co_await ctx.state->lock();
  if (!on) {
    set_stand_in_hosting(*s, false);
    in->hosting.reset();
    detach_assistant(*s, *in);
    co_return json{{"hosting", false}};
  }
  // Turning hosting on while it is already on answers only {"hosting": true}, without the profile
  // or the gateway fields that a fresh start reports.
  if (stand_in_hosting(*s)) co_return json{{"hosting", true}};
  auto started = start_hosting(*s, installation_id, *in);
  if (!started) co_return started;
  // start_hosting has already checked profile_id, so dereferencing it here is covered.
  auto built = co_await stand_in_backing(s, ctx, in->data_dir, *in->profile_id);
  attach_assistant(*in, std::move(built));
  co_return started;
}

asio::awaitable<body_result> select_model(state_ptr s, std::string installation_id, command_context ctx,
                                          std::string profile_id) {
  auto in = co_await ctx.state->lock();
  if (!in->privacy_accepted) co_return unexpected(std::string("accept the privacy disclosure first"));
  // Choosing the model that is already hosted is answered at once, without saving or restarting.
  if (stand_in_hosting(*s) && in->profile_id == profile_id) {
    co_return json{{"hosting", true}, {"profile_id", profile_id}};
  }
  in->profile_id = profile_id;
  // The profile is saved before hosting restarts. A failed save returns with profile_id already
  // changed in memory and hosting untouched.
  if (auto saved = save_settings(*in); !saved) co_return saved;
  // Hosting is stopped and then started for the new model. It is started even if it was off before
  // the selection.
  set_stand_in_hosting(*s, false);
  in->hosting.reset();
  detach_assistant(*s, *in);
  auto started = start_hosting(*s, installation_id, *in);
  if (!started) co_return started;
  auto built = co_await stand_in_backing(s, ctx, in->data_dir, *in->profile_id);
  attach_assistant(*in, std::move(built));
  co_return started;
}

asio::awaitable<body_result> set_tracker(state_ptr s, command_context ctx, std::string url) {
  auto in = co_await ctx.state->lock();
  if (stand_in_hosting(*s)) co_return unexpected(std::string("stop hosting before changing the tracker"));
  // Surrounding white space and every trailing slash are stripped before the scheme check. An
  // entry with spaces around it and three trailing slashes is stored with neither. The scheme
  // match is case-sensitive.
  std::string_view v = trim_unicode_white_space(url);
  while (v.ends_with('/')) v.remove_suffix(1);
  if (!v.starts_with("http://") && !v.starts_with("https://")) {
    co_return unexpected(std::string("tracker URL must start with http:// or https://"));
  }
  in->tracker = std::string(v);
  co_return save_settings(*in);
}

asio::awaitable<body_result> store_cloud_key(command_context ctx, std::string provider, std::string key) {
  auto in = co_await ctx.state->lock();
  auto stored = set_cloud_key(in->data_dir, provider, key);
  if (!stored) co_return unexpected(display_text(stored.error()));
  co_return json{{"stored", true}};
}

asio::awaitable<body_result> drop_cloud_key(command_context ctx) {
  auto in = co_await ctx.state->lock();
  clear_cloud_key(in->data_dir);
  co_return json{{"stored", false}};
}

asio::awaitable<body_result> send_chat(command_context ctx, std::string message, std::optional<std::uint32_t>,
                                       std::optional<double>) {
  // A reply in three pieces, streamed before the answer as the local route does.
  const std::vector<std::string> pieces = {"You said: ", message.substr(0, 200), "."};
  std::string content;
  for (const auto& p : pieces) {
    emit(*ctx.shell, event_chat_delta, json{{"delta", p}});
    content += p;
  }
  auto in = co_await ctx.state->lock();
  in->chat_history.push_back({"user", message});
  in->chat_history.push_back({"assistant", content});
  // completion_tokens counts the pieces, so it is always 3. served_profile is null until a model
  // is chosen.
  co_return json{{"mode", "local single"},
                 {"content", content},
                 {"completion_tokens", pieces.size()},
                 {"tokens_per_second", 42.0},
                 {"elapsed_ms", 71},
                 {"served_by", "local"},
                 {"served_profile", or_null(in->profile_id)}};
}

asio::awaitable<body_result> clear_chat(command_context ctx) {
  auto in = co_await ctx.state->lock();
  in->chat_history.clear();
  emit(*ctx.shell, event_chat_cleared, nullptr);
  // The history is emptied before the cleared event, so a status read after the event sees no
  // turns.
  co_return json{{"cleared", true}, {"chat_turns", 0}};
}

asio::awaitable<body_result> assistant_turn(command_context ctx, std::string) {
  bool enabled = false;
  {
    // The lock is held only to read the flag, in its own scope, so it is released before the event
    // is emitted.
    auto in = co_await ctx.state->lock();
    enabled = in->assistant_enabled;
  }
  // Without a hosted model every turn is answered from the built-in help.
  json payload = {
      {"kind", "static"},
      {"line", enabled ? "Built-in help — the model-backed assistant needs hosting (not_hosting)."
                       : "Built-in help — the model-backed assistant is switched off."},
      {"entries",
       json::array({{{"label", "not_hosting"}, {"text", "hosting is off, so the model-backed assistant has no model"}},
                    {{"label", "ram_only"}, {"text", "the model runs on the CPU from system memory"}}})},
  };
  // The emitted event and the returned answer carry the same payload.
  emit(*ctx.shell, event_assistant_turn, payload);
  co_return payload;
}

asio::awaitable<body_result> assistant_reset(command_context ctx) {
  emit(*ctx.shell, event_assistant_reset, nullptr);
  co_return json{{"reset", true}};
}

asio::awaitable<body_result> assistant_acknowledge(command_context ctx) {
  auto in = co_await ctx.state->lock();
  in->assistant_acknowledged = true;
  co_return save_settings(*in);
}

asio::awaitable<body_result> open_approval_page(command_context ctx, std::string url) {
  // Only a plain prefix match on the hub's verify address is done, after trimming. The trimmed
  // text is both the one checked and the one opened.
  const std::string prefix = std::string(builtin_hub_url()) + "/verify";
  const std::string candidate(trim_unicode_white_space(url));
  if (!candidate.starts_with(prefix)) co_return unexpected("refusing to open non-tracker URL: " + candidate);
  auto opened = ctx.shell->open_url(candidate);
  if (!opened) co_return unexpected(display_text(opened.error()));
  co_return json(nullptr);
}

asio::awaitable<body_result> hf_search(std::string query) {
  const auto q = trim_unicode_white_space(query);
  // The length is counted in bytes of the trimmed query. The query is matched case-sensitively as
  // a substring of two fixed repo names, so "tiny" finds both and "chat" finds only the second.
  if (q.empty() || q.size() > 100) co_return unexpected(std::string("search query must be 1–100 characters"));
  json hits = json::array();
  for (const char* repo : {"corvandel-test/tiny-gguf", "corvandel-test/tiny-chat-gguf"}) {
    if (std::string_view(repo).find(q) != std::string_view::npos) {
      hits.push_back({{"repo", repo}, {"downloads", 12345}, {"likes", 7}});
    }
  }
  co_return hits;
}

asio::awaitable<body_result> hf_list(std::string repo) {
  // The id must have exactly one slash with text on both sides. "a/b" passes, while "/b", "a/" and
  // "a/b/c" fail.
  const auto slash = repo.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size() ||
      repo.find('/', slash + 1) != std::string::npos) {
    co_return unexpected(std::string("not a valid huggingface repo id"));
  }
  json files = json::array();
  // Any other valid id gets the same revision with an empty list of files.
  if (repo == "corvandel-test/tiny-gguf") {
    files.push_back({{"path", "tiny-q8_0.gguf"},
                     {"bytes", 1250000000},
                     {"sha256", std::string(64, 'a')},
                     {"quant_method", "Q8_0"},
                     {"quant_bits", 8},
                     {"hw", {{"ram_mb_est", 1536}}}});
  }
  co_return json{{"revision", std::string(40, 'c')}, {"files", files}};
}

asio::awaitable<body_result> request_model(state_ptr s, command_context, json payload) {
  // Every one of the six keys must be a string in an object payload. The first one that is missing
  // or mistyped fails the whole request.
  for (const char* key : {"hf_repo", "hf_revision", "artifact_path", "artifact_sha256", "quant_method", "display_name"}) {
    if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string()) {
      co_return unexpected(std::string("request payload failed validation"));
    }
  }
  std::lock_guard lock(s->mutex);
  // Requests are de-duplicated by artifact digest. The first request of a digest answers "queued"
  // and each repeat answers "exists".
  const bool fresh = s->requested.insert(payload["artifact_sha256"].get<std::string>()).second;
  co_return json{{"status", fresh ? "queued" : "exists"}};
}

asio::awaitable<body_result> not_in_this_build(std::string name) {
  co_return unexpected("the " + name + " command is not available in this build");
}

// When there is no script, the body runs. A scripted call emits its events first, then holds if
// asked, then returns its result. A through call emits and holds like any other before handing the
// call to the body.
template <class... Args>
asio::awaitable<body_result> run_scripted(std::shared_ptr<script_book> book, std::string name,
                                          command_body<Args...> body, command_context ctx, Args... args) {
  auto scripted = book->next(name);
  if (scripted) {
    for (const auto& [event, payload] : scripted->events) emit(*ctx.shell, event, payload);
    if (scripted->hold) co_await book->wait_for_release(name);
    if (!scripted->through) co_return std::move(scripted->result);
  }
  auto pending = body(std::move(ctx), std::move(args)...);
  co_return co_await std::move(pending);
}

template <class... Args>
void install(command_table& table, std::string_view name, std::type_identity_t<command_body<Args...>> stand_in,
             const std::shared_ptr<script_book>& book, std::vector<std::string>& stand_ins) {
  // install changes the body only through this reference into the table's slot for the signature.
  command_body<Args...>& slot = *find_command(table, name)->template body<Args...>();
  if (!slot) {
    stand_ins.emplace_back(name);
    slot = std::move(stand_in);
  }
  slot = [book, name = std::string(name), body = std::move(slot)](command_context ctx, Args... args) {
    return run_scripted<Args...>(book, name, body, std::move(ctx), std::move(args)...);
  };
}

template <class... Args>
void install(command_table& table, const command_signature<Args...>& sig,
             std::type_identity_t<command_body<Args...>> stand_in, const std::shared_ptr<script_book>& book,
             std::vector<std::string>& stand_ins) {
  install<Args...>(table, sig.name, std::move(stand_in), book, stand_ins);
}

}  // namespace

command_table browser_test_bodies(command_table b, std::shared_ptr<script_book> book, state_ptr s,
                                   std::vector<std::string>& stand_ins, std::string installation_id) {
  auto& out = stand_ins;
  const std::string id = installation_id;
  // Builds a body that ignores its arguments and always answers the same value. unavailable builds
  // one that always fails with the command's name.
  auto answer = [](json v) { return [v](command_context, auto&&...) { return ready(v); }; };
  auto unavailable = [](std::string name) {
    return [name](command_context, auto&&...) { return not_in_this_build(name); };
  };
  // The model library's bodies reach the hub's catalog, the public model hub
  // and hosting; the page runs against stand-ins of them here (the bodies
  // are tested against the fake hubs on their own).
  find_command(b, commands::list_models.name)->clear_body();
  find_command(b, commands::analyze_hardware.name)->clear_body();
  find_command(b, commands::select_model.name)->clear_body();
  find_command(b, commands::download_model.name)->clear_body();
  find_command(b, commands::hf_search_models.name)->clear_body();
  find_command(b, commands::hf_list_ggufs.name)->clear_body();
  find_command(b, commands::request_model.name)->clear_body();

  install(b, commands::get_status, unavailable("get_status"), book, out);
  install(b, commands::set_pairing_allowed, [s](command_context c, bool v) {
    return set_flag(s, &desktop_inner::allow_swarm_pairing, "stop hosting before changing swarm pairing", std::move(c), v);
  }, book, out);
  install(b, commands::set_execution_preset, set_preset, book, out);
  install(b, commands::set_content_carriage, [s](command_context c, bool v) {
    return set_flag(s, &desktop_inner::allow_content_carriage,
                    "stop hosting before changing conversation carriage (applies at the next hosting start)", std::move(c),
                    v);
  }, book, out);
  install(b, commands::accept_privacy, accept_privacy, book, out);
  install(b, commands::list_models, list_models, book, out);
  install(b, commands::census, unavailable("census"), book, out);
  install(b, commands::resource_sample,
            answer({{"gpu_utilization_percent", nullptr},
                    {"gpu_vram_used_bytes", nullptr},
                    {"process_tree_cpu_percent", nullptr},
                    {"process_tree_working_set_bytes", nullptr},
                    {"system_ram_total_bytes", nullptr},
                    {"system_ram_used_bytes", nullptr},
                    {"system_ram_used_percent", nullptr}}),
            book, out);
  install(b, commands::download_model, unavailable("download_model"), book, out);
  // This command is installed by name, so Args is spelled out where no signature can supply it.
  install<bool>(b, "set_hosting",
                [s, id](command_context c, bool on) { return set_hosting(s, id, std::move(c), on); }, book, out);
  install(b, commands::set_cloud_key, store_cloud_key, book, out);
  install(b, commands::set_tracker,
                       [s](command_context c, std::string url) { return set_tracker(s, std::move(c), std::move(url)); },
                       book, out);
  install(b, commands::clear_cloud_key, drop_cloud_key, book, out);
  install(b, commands::select_model, [s, id](command_context c, std::string p) {
    return select_model(s, id, std::move(c), std::move(p));
  }, book, out);
  install(b, commands::lookup_peers, answer(json::array()), book, out);
  install(b, commands::family_probe,
            answer({{"probed", false}, {"opened", false}, {"reason", "no_presentable_lease"}}), book, out);
  // The chat body needs a running node; the page's chat runs against the
  // stand-in here (the body is tested against scripted and real gateways on
  // its own).
  find_command(b, commands::send_chat.name)->clear_body();
  install(b, commands::send_chat, send_chat, book,
                                                                             out);
  install(b, commands::clear_chat, clear_chat, book, out);
  install(b, commands::assistant_turn, assistant_turn, book, out);
  install(b, commands::assistant_reset, assistant_reset, book, out);
  install(b, commands::assistant_acknowledge, assistant_acknowledge, book, out);
  install(b, commands::set_assistant_enabled, [s](command_context c, bool v) {
    return set_flag(s, &desktop_inner::assistant_enabled, "", std::move(c), v);
  }, book, out);
  install(b, commands::open_approval_page, open_approval_page, book, out);
  install(b, commands::hf_search_models,
                       [](command_context, std::string q) { return hf_search(std::move(q)); }, book, out);
  install(b, commands::hf_list_ggufs,
                       [](command_context, std::string r) { return hf_list(std::move(r)); }, book, out);
  install(b, commands::request_model,
                [s](command_context c, json p) { return request_model(s, std::move(c), std::move(p)); }, book, out);
  install(b, commands::analyze_hardware,
            answer({{"cpu_cores", 8}, {"gpu", nullptr}, {"ram_mb", 16384}}), book, out);
  return b;
}

}  // namespace cvn::desktop::browser_test
