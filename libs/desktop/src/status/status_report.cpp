#include "cvn/desktop/status/status_report.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/core/built_in.hpp"
#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/core/update_status.hpp"
#include "cvn/desktop/family/family_status.hpp"
#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view cohort_marker = "{N}";
constexpr std::string_view circuit_marker = "/p2p-circuit";

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// The engine counts as there when its path names a regular file once links
// are followed: the resolver and hosting's start accept nothing else, so a
// folder or a device of that name would only be refused later.
bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The family status in its report form; null while hosting has not decided.
json family_report(const desktop_inner& inner) {
  return inner.family ? family_status_json(*inner.family) : json(nullptr);
}

json enrollment_json(const enrollment_status& e) {
  return {{"error", e.error},
          {"expires_at", e.expires_at},
          {"phase", e.phase},
          {"user_code", e.user_code},
          {"verify_url", e.verify_url}};
}

// The first advertised address that runs through a relay.
json relay_circuit_addr(const hosting_record& h) {
  if (!h.listen_addrs) return nullptr;
  const std::vector<std::string> addrs = h.listen_addrs->value();
  for (const auto& a : addrs) {
    if (a.find(circuit_marker) != std::string::npos) return a;
  }
  return nullptr;
}

// relay.addr wins over the address the hub announced; the file is read
// whether or not hosting is on.
json relay_config(const desktop_inner& inner) {
  if (auto file = read_relay_addr_file(inner.data_dir)) return {{"addr", *file}, {"source", "file"}};
  if (inner.hub_relay_addr) {
    if (auto hub = inner.hub_relay_addr->value()) return {{"addr", *hub}, {"source", "tracker"}};
  }
  return nullptr;
}

json standing_json(const desktop_inner& inner) {
  if (!inner.standing) return nullptr;
  const std::optional<tracker_api::standing> s = inner.standing->value();
  if (!s) return nullptr;
  return {{"grade", s->grade},
          {"served_tok_per_sec", finite_or_null(s->served_tok_per_sec)},
          {"served_tokens_decayed", finite_or_null(s->served_tokens_decayed)},
          {"strikes", s->strikes}};
}

// Why hosting ended by itself, while the page should still say so: the
// code, how many times the engine ended and how it last ended, and the
// sentence the page shows.
json engine_stopped_json(const desktop_inner& inner) {
  if (!inner.engine_stopped) return nullptr;
  const runtime::engine_give_up& g = *inner.engine_stopped;
  return {{"code", runtime::wire_name(g.code)},
          {"ends", g.ends},
          {"last_exit", text_or_null(engine_last_exit_text(g))},
          {"text", engine_stopped_text(g)}};
}

json node_json(const desktop_inner& inner, const std::optional<enrollment_status>& enrollment) {
  const hosting_record* h = inner.hosting.get();
  json n = {{"engine_backend", nullptr},
            {"engine_port", nullptr},
            {"engine_stopped", engine_stopped_json(inner)},
            {"enrollment", enrollment ? enrollment_json(*enrollment) : json(nullptr)},
            {"gateway_addr", nullptr},
            {"hosting", h != nullptr},
            {"installation_id", nullptr},
            {"listener_addr", text_or_null(inner.listener_addr)},
            {"relay_circuit_addr", nullptr},
            {"relay_config", relay_config(inner)},
            {"running", h != nullptr},
            {"standing", standing_json(inner)}};
  if (h) {
    if (h->node.engine) {
      n["engine_backend"] = h->node.engine->backend;
      n["engine_port"] = h->node.engine->port;
    }
    n["gateway_addr"] = socket_address_text(h->node.gateway_addr);
    n["installation_id"] = h->node.installation_id;
    n["relay_circuit_addr"] = relay_circuit_addr(*h);
  }
  return n;
}

json assistant_json(const desktop_inner& inner) {
  const bool backing = inner.assistant != nullptr;
  const bool hosted = backing && inner.assistant_enabled;
  std::string gap = hosted ? "none" : backing ? "disabled" : inner.assistant_gap;
  return {{"acknowledged", inner.assistant_acknowledged},
          {"enabled", inner.assistant_enabled},
          {"gap", std::move(gap)},
          {"hosted", hosted},
          {"identity", hosted && !inner.assistant_acknowledged ? json(assistant_identity_notice) : json(nullptr)}};
}

// Only the provider leaves this function; the record, key included, goes
// with it.
json cloud_json(const desktop_inner& inner, const status_environment& env) {
  auto record = load_cloud_key(inner.data_dir, env.protection);
  if (!record) return nullptr;
  return {{"configured", true}, {"provider", std::move(record->provider)}};
}

struct report_call {
  const desktop_inner* inner;  // the caller's snapshot, kept until this has run
  const status_environment* env;
  std::optional<enrollment_status> enrollment;
  json operator()() const { return status_report(*inner, *env, enrollment); }
};

}  // namespace

status_environment program_status_environment() {
  return {program_engine_dirs(), std::string(app_version), default_key_protection()};
}

std::string_view execution_preset_disclosure(execution_preset p) noexcept {
  switch (p) {
    case execution_preset::fast:
      return "One host answers; every same-model peer checks it. The everyday speed path.";
    case execution_preset::balanced:
      return "Same checks as Fast; your own machine drafts ahead and verifies in one pass when that is measurably "
             "faster \u2014 otherwise it steps aside.";
    case execution_preset::deep:
      return "Every same-model peer verifies every reply; any disagreement forces a clean recompute.";
    case execution_preset::verified:
      return "Everything Deep does, plus a second, different model family sanity-checks the answer; the receipt "
             "shows it.";
    case execution_preset::maximum:
      return "The whole swarm checks everything, and the receipt records it \u2014 signed and tamper-evident. "
             "Slowest by design.";
  }
  return "";
}

std::string_view builtin_hub_host() noexcept { return built_in::hub_host(); }

std::string family_verification_disclosure(std::uint32_t cohort) {
  std::string text =
      "Family verification ON: your conversation \u2014 in a form the receiving computers can read \u2014 goes to "
      "every verification peer this turn ({N}). It is slower than single-peer chat, not faster. The hub (";
  text += builtin_hub_host();
  text += ") never sees any of it.";
  const std::string n = std::to_string(cohort);
  for (auto at = text.find(cohort_marker); at != std::string::npos; at = text.find(cohort_marker, at + n.size())) {
    text.replace(at, cohort_marker.size(), n);
  }
  return text;
}

std::optional<std::string> engine_last_exit_text(const runtime::engine_give_up& g) {
  if (g.last_signal) {
    std::string text = "signal " + std::to_string(*g.last_signal);
    if (const char* name = ::sigabbrev_np(*g.last_signal)) text += " (SIG" + std::string(name) + ")";
    return text;
  }
  if (g.last_exit_status) return "exit status " + std::to_string(*g.last_exit_status);
  return std::nullopt;
}

std::string engine_stopped_text(const runtime::engine_give_up& g) {
  std::string text = "the engine stopped, so hosting is off: ";
  if (g.ends > 0) {
    text += g.ends == 1 ? "it ended once" : "it ended " + std::to_string(g.ends) + " times";
    if (const auto last = engine_last_exit_text(g)) {
      text += g.ends == 1 ? ", " : ", the last time ";
      text += (g.last_signal ? "by " : "with ") + *last;
    }
  }
  if (g.code == runtime::engine_give_up_code::spawn_failed) {
    text += g.ends > 0 ? ", and could not be started again: " : "it could not be started: ";
    text += runtime::os_error_text(g.spawn_error.value());
  }
  return text + " \u2014 switch hosting on to start it again";
}

std::string socket_address_text(const asio::ip::tcp::endpoint& ep) {
  const auto port = std::to_string(ep.port());
  const auto address = ep.address();
  if (address.is_v4()) return address.to_v4().to_string() + ":" + port;
  auto v6 = address.to_v6();
  const unsigned long scope = v6.scope_id();
  v6.scope_id(0);  // written below as a number, never as an interface name
  std::string out = "[" + v6.to_string();
  if (scope != 0) out += "%" + std::to_string(scope);
  return out + "]:" + port;
}

json status_report(const desktop_inner& inner, const status_environment& env,
                   const std::optional<enrollment_status>& enrollment) {
  const std::uint32_t cohort = inner.family_cohort.value_or(1);
  const fs::path engine = resolve_cpu_engine_path(env.engine_dirs);
  json artifact = nullptr;
  if (inner.artifact) artifact = {{"bytes", inner.artifact->bytes}, {"path", lossy_utf8(inner.artifact->path)}};
  return {
      {"artifact", std::move(artifact)},
      {"assistant", assistant_json(inner)},
      {"chat_turns", inner.chat_history.size()},
      {"cloud", cloud_json(inner, env)},
      {"content_carriage_allowed", inner.allow_content_carriage},
      {"data_dir", path_text(inner.data_dir)},
      {"engine_available", names_regular_file(engine)},
      {"engine_path", path_text(engine)},
      {"execution_preset", wire_name(inner.preset)},
      {"execution_preset_disclosure", execution_preset_disclosure(inner.preset)},
      {"family", family_report(inner)},
      {"family_verified_chat",
       {{"cohort", cohort}, {"disclosure", family_verification_disclosure(cohort)}, {"elected", true}}},
      {"gpu_engine_available", resolve_vulkan_engine_path(env.engine_dirs).has_value()},
      {"license_accepted", inner.privacy_accepted},
      {"node", node_json(inner, enrollment)},
      {"pairing_allowed", inner.allow_swarm_pairing},
      {"profile_id", text_or_null(inner.profile_id)},
      {"tracker", inner.tracker},
      {"updater", updater_status_json(inner.updater)},
      {"version", env.version},
  };
}

asio::awaitable<body_result> get_status_command(command_context ctx, status_environment env) {
  // Each part is copied under its own lock in turn; hosting's part is
  // published only when a change is over, so a start under way never holds
  // the report up.
  desktop_inner inner = co_await ctx.state->snapshot();
  std::optional<enrollment_status> enrollment;
  {
    // The hosting part is copied again and held while the enrollment status
    // is read, so that both belong to the same hosting run.
    auto hosting = co_await ctx.state->hosting.lock();
    static_cast<hosting_part&>(inner) = *hosting;
    if (hosting->hosting && hosting->hosting->enrollment) {
      // Waits while the membership loop writes; released before anything
      // else is read.
      std::shared_ptr<enrollment_cell> cell = hosting->hosting->enrollment;
      auto guard = co_await cell->mutex.lock();
      enrollment = cell->status;
    }
  }
  report_call call{&inner, &env, std::move(enrollment)};
  if (!ctx.blocking) co_return call();
  json report = co_await run_blocking(*ctx.blocking, std::move(call));
  co_return report;
}

}  // namespace cvn::desktop
