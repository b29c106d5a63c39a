// corvandel-node-driver: the program without its window, for tests that run
// several nodes on one machine. It starts the same state, dispatcher and
// launch tasks as the window program (start_program_core) on the data
// directory that HOME (or LOCALAPPDATA) names, and speaks JSON lines:
//
//   stdin:  {"id": n, "cmd": name, "args": {...}}       one command per line
//   stdout: {"id": n, "ok": answer} | {"id": n, "error": text}
//           {"event": name, "payload": value}           every event the page would get
//
// Commands are the dispatcher's, plus the driver's own below (never part of
// the page's table). Answers come in any order; the driver exits when its
// standard input closes.
//
//   peer_request {addresses: [text...], peer_id, message, max_tokens,
//                 capability_token}
//       one chat turn sent from this node's requester to another peer, with
//       the lease token given, else one this node earns at the hub:
//       {text, finish_reason, route, address, receipt} (receipt: the
//       countersigned job receipt, checked against the serving peer's
//       signature before it is kept).
//
//   corvandel-node-driver [--relay-check-ms N] [--membership-cycle-ms N]
//                         [--listen-wait-ms N] [--serving-idle-ms N]
//                         [--engine-threads N]
//
// Environment: CVN_HUB_URL and CVN_HUB_KEY_HEX name the hub this node uses
// (what the window program has built in), CVN_ROUTE_PROBE_ADDR as for the
// program; the rest is read by the parts of the program that read it.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/core/desktop_runtime.hpp"
#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/desktop/hosting/hosting_environment.hpp"
#include "cvn/desktop/membership/lease.hpp"
#include "cvn/desktop/program/program_core.hpp"
#include "cvn/node/data_dir.hpp"
#include "cvn/node/relay_ticket_cache.hpp"
#include "cvn/node/remote.hpp"
#include "cvn/types/job_receipt.hpp"
#include "cvn/types/json_writer.hpp"

namespace {

using namespace cvn;
using namespace cvn::desktop;
using nlohmann::json;

// Writes whole lines to standard output; any thread.
class line_writer {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class line_shell final : public shell_host {
 public:
  explicit line_shell(line_writer& out) : out_(out) {}

  void emit_event(std::string_view event, std::string payload_json) override {
    std::string line = "{\"event\":";
    append_json_string(line, event);
    line.append(",\"payload\":").append(payload_json).append("}");
    out_.write(line);
  }

  // Links are never opened here; the attempt is reported as an event.
  result<void, link_error> open_url(const std::string& url) override {
    emit(*this, "open-url", json{{"url", url}});
    return {};
  }

 private:
  line_writer& out_;
};

void answer(line_writer& out, const json& id, const command_answer& a) {
  std::string line = "{\"id\":" + id.dump() + ",";
  if (a.ok) {
    line.append("\"ok\":").append(a.text);
  } else {
    line.append("\"error\":");
    append_json_string(line, a.text);
  }
  out.write(line + "}");
}

// The driver's own request from this node to a peer: the requester side as
// chat uses it (remote_dial_task), with this node's identity and a lease it
// earns from its own gateway and the hub.
asio::awaitable<body_result> peer_request(command_context ctx, json args) {
  if (!args.is_object() || !args.contains("addresses") || !args["addresses"].is_array() ||
      args["addresses"].empty() || !args.contains("peer_id") || !args["peer_id"].is_string() ||
      !args.contains("message") || !args["message"].is_string())
    co_return unexpected(std::string("invalid args: addresses, peer_id and message are required"));
  const auto addresses = args["addresses"].get<std::vector<std::string>>();
  const std::uint32_t max_tokens = args.value("max_tokens", 16u);

  std::string hub, gateway, profile;
  std::filesystem::path data_dir;
  std::shared_ptr<node::relay_ticket_cache> tickets;
  {
    auto inner = co_await ctx.state->hosting.lock();
    if (!inner->hosting || !inner->hosting->node.profile_id)
      co_return unexpected(std::string("this node does not host a model, so it earns no lease"));
    gateway = "127.0.0.1:" + std::to_string(inner->hosting->node.gateway_addr.port());
    profile = *inner->hosting->node.profile_id;
    tickets = inner->relay_tickets;
  }
  {
    auto inner = co_await ctx.state->settings.lock();
    hub = inner->tracker;
    data_dir = inner->data_dir;
  }
  auto identity = ctx.state->identity_cell.get_or_init(data_dir, *ctx.state->telemetry);
  if (!identity) co_return unexpected("identity: " + node::display_text(identity.error()));

  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::optional<std::string> token;
  if (args.contains("capability_token") && args["capability_token"].is_string()) {
    token = args["capability_token"].get<std::string>();
  } else {
    lease_request lease_in{hub, data_dir, gateway, profile, now_ms, hub_service_of(ctx)};
    auto earning = earn_lease(ctx.state, ctx.blocking, std::move(lease_in));
    token = co_await std::move(earning);
  }
  if (!token) co_return unexpected(std::string("no lease: see the lease.earn event in the node's log"));

  gateway::execution_request request;
  request.request_id = "driver-" + std::to_string(now_ms);
  request.profile_id = profile;
  request.messages = {{"user", args["message"].get<std::string>()}};
  request.temperature = 0;
  request.max_tokens = max_tokens;
  request.deadline_ms = 120'000;
  request.capability_token = *token;
  request.stream = true;
  auto dial = node::remote_dial_new(addresses.front(), args["peer_id"].get<std::string>(), *identity);
  dial->set_candidate_addrs(addresses);
  if (tickets) dial->relay_tickets = node::relay_ticket_source_from(tickets);
  dial->blocking_pool = ctx.blocking;

  auto opened = node::remote_dial_task(request, dial);
  auto stream = co_await std::move(opened);
  if (!stream) co_return unexpected("dial: " + std::string(gateway::display_text(stream.error().error)));
  json out{{"text", ""}, {"finish_reason", nullptr}};
  std::string text;
  while (auto ev = co_await stream->next()) {
    if (auto* t = std::get_if<gateway::events::text_delta>(&*ev)) text += t->text;
    if (auto* done = std::get_if<gateway::events::done>(&*ev))
      out["finish_reason"] = std::string(gateway::finish_reason_text(done->reason));
    if (auto* e = std::get_if<gateway::events::error>(&*ev)) co_return unexpected("answer: " + e->code);
  }
  out["text"] = text;
  if (auto path = dial->path()) {
    out["route"] = path->route == transport::dial_route::direct ? "direct" : "relay";
    out["address"] = path->address;
  }
  auto receipt = dial->take_receipt(request.request_id);
  out["receipt"] = receipt ? job_receipt_to_value(*receipt) : json(nullptr);
  co_return out;
}

struct options {
  std::optional<std::chrono::milliseconds> relay_check, membership_cycle, listen_wait, serving_idle;
  std::optional<std::uint32_t> engine_threads;
};

std::optional<options> parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    char* end = nullptr;
    const long long v = std::strtoll(argv[++i], &end, 10);
    if (*end != '\0' || v <= 0) return std::nullopt;
    const std::chrono::milliseconds ms(v);
    if (arg == "--engine-threads") {
      if (v > 1024) return std::nullopt;
      o.engine_threads = static_cast<std::uint32_t>(v);
    } else if (arg == "--relay-check-ms") o.relay_check = ms;
    else if (arg == "--membership-cycle-ms") o.membership_cycle = ms;
    else if (arg == "--listen-wait-ms") o.listen_wait = ms;
    else if (arg == "--serving-idle-ms") o.serving_idle = ms;
    else return std::nullopt;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parse_options(argc, argv);
  if (!opts) {
    std::fputs(
        "usage: corvandel-node-driver [--relay-check-ms N] [--membership-cycle-ms N] [--listen-wait-ms N]"
        " [--serving-idle-ms N] [--engine-threads N]\n",
        stderr);
    return 2;
  }
  const auto data_dir = node::resolve_data_dir();
  if (auto ec = node::create_data_dir(data_dir)) {
    std::fprintf(stderr, "corvandel-node-driver: cannot create %s: %s\n", data_dir.c_str(), ec.message().c_str());
    return 1;
  }
  auto env = std::make_shared<hosting_environment>(program_hosting_environment());
  if (opts->relay_check) env->relay_check_interval = *opts->relay_check;
  if (opts->membership_cycle) env->membership_cycle_wait = *opts->membership_cycle;
  if (opts->listen_wait) env->listen_address_wait = *opts->listen_wait;
  if (opts->serving_idle) env->serving_idle_wait = *opts->serving_idle;
  if (opts->engine_threads) env->engine_threads = opts->engine_threads;

  line_writer out;
  desktop_runtime runtime;
  auto shell = std::make_shared<line_shell>(out);
  auto core = start_program_core(runtime, data_dir, hub_service_from_env(), shell, env);
  out.write(json{{"event", "driver-ready"}, {"payload", {{"data_dir", data_dir.string()}}}}.dump());

  std::string line;
  while (std::getline(std::cin, line)) {
    const json msg = json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      out.write(json{{"id", msg.is_object() ? msg.value("id", json()) : json()},
                     {"error", "refused: a line must be {\"id\", \"cmd\", \"args\"}"}}
                    .dump());
      continue;
    }
    const json id = msg["id"];
    const std::string cmd = msg["cmd"].get<std::string>();
    const json args = msg.value("args", json::object());
    if (cmd == "peer_request") {
      asio::co_spawn(runtime.executor(), peer_request(core.ctx, args),
                     [&out, id](std::exception_ptr e, body_result r) {
                       if (e) return answer(out, id, {false, "the request failed unexpectedly"});
                       if (!r) return answer(out, id, {false, r.error()});
                       answer(out, id, {true, r->dump()});
                     });
      continue;
    }
    if (!core.commands->dispatch(cmd, args.dump(), [&out, id](command_answer a) { answer(out, id, a); }))
      answer(out, id, {false, command_not_found_text(cmd)});
  }

  // Standard input closed: the process ends as the window program's does;
  // the engine processes go with it (they die with their parent).
  runtime.stop_executor();
  std::fflush(nullptr);
  ::_exit(0);
}
