// The program behind the page for the browser tests: the page served by the
// same code as the window's scheme (fresh style nonce, policy header), the
// bridge over loopback HTTP into the real command dispatcher on a temporary
// data directory, and the page's events and the calls' answers as
// server-sent events. A fake hub on 127.0.0.1 answers the hub calls of the
// real bodies.
//
// A call's answer comes on the event stream, not as the reply to its post:
// a browser keeps at most six connections to one host, so calls held for a
// test's release, each waiting on a connection of its own, would leave the
// page's next calls queued in the browser once the page's clock had run far
// enough for enough polls.
//
// Routes:
//   GET  /index.html            the page
//   POST /__bridge/invoke       {id, command, args: JSON text} or {id, command, bytes: true}
//                               -> {"accepted": true}, or {"error": text} for a call not taken
//   POST /__bridge/close        records that the page closed its window
//   GET  /__bridge/events       one "data:" line each: an event {"event", "payload"}, or a
//                               call's answer {"answer": id, "envelope": {"ok": answer} or
//                               {"error": text}}, as the window's bridge answers
//   POST /__test/script         {command, calls: [scripted call...], repeat_last}: see stand_in_bodies.hpp
//   POST /__test/release        {command}: one held call goes on
//   GET  /__test/held?command=  {"held": calls waiting for a release}
//   POST /__test/emit           {event, payload}: an event to the page
//   POST /__test/hub            {path, status, body}: the fake hub's answer to GET path
//   GET  /__test/calls          every bridge call so far: {command, args}; the window's close
//                               and the link opener appear as "close" and "open_url"
//
// With --assistant-gateway, a stand-in for the hosted model's gateway
// answers the setup assistant: every chat completion gets a reply object
// that echoes the request's conversation and turn, and the hosting stand-in
// builds the assistant's backing on it.
//
// Prints "listening <base URL>" and then the commands that run on stand-ins,
// and runs until its standard input closes or it gets SIGTERM.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <future>
#include <mutex>
#include <thread>

#include "cvn/desktop/core/desktop_runtime.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/node_identity_cell.hpp"
#include "cvn/desktop/core/page_asset.hpp"
#include "cvn/desktop/core/shell_host.hpp"
#include "cvn/desktop/program/program_bodies.hpp"
#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/scripted_http_server.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/async_queue.hpp"
#include "cvn/types/json_writer.hpp"
#include "stand_in_bodies.hpp"

namespace cvn::desktop::browser_test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Events held while no page listens, as the window holds them while its page
// loads; beyond this the oldest go.
constexpr std::size_t max_held_events = 1024;
constexpr std::size_t max_request_bytes = 16 * 1024 * 1024;

// Every bridge call, in arrival order.
class call_log {
 public:
  void add(std::string command, json args) {
    std::lock_guard lock(mutex_);
    calls_.push_back({{"command", std::move(command)}, {"args", std::move(args)}});
  }
  json all() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  json calls_ = json::array();
};

// The shell of these tests: events go to every page that listens, links are
// recorded and never opened.
class test_shell final : public shell_host {
 public:
  explicit test_shell(call_log& log) : log_(log) {}

  void emit_event(std::string_view event, std::string payload_json) override {
    std::string line = "{\"event\":";
    append_json_string(line, event);
    line.append(",\"payload\":").append(payload_json).append("}");
    send_line(std::move(line));
  }

  // One line of the event stream, to every page that listens, or held until
  // one does.
  void send_line(std::string line) {
    std::lock_guard lock(mutex_);
    if (listeners_.empty()) {
      if (held_.size() == max_held_events) held_.pop_front();
      held_.push_back(std::move(line));
      return;
    }
    std::erase_if(listeners_, [&](auto& sender) { return !sender.push(line); });
  }

  result<void, link_error> open_url(const std::string& url) override {
    log_.add("open_url", json{{"url", url}});
    return {};
  }

  // A new listener; it gets the events held so far first.
  queue_receiver<std::string> listen() {
    auto [sender, receiver] = make_async_queue<std::string>();
    std::lock_guard lock(mutex_);
    while (!held_.empty()) {
      sender.push(std::move(held_.front()));
      held_.pop_front();
    }
    listeners_.push_back(std::move(sender));
    return std::move(receiver);
  }

 private:
  call_log& log_;
  std::mutex mutex_;
  std::vector<queue_sender<std::string>> listeners_;
  std::deque<std::string> held_;
};

std::string envelope(const command_answer& a) {
  if (a.ok) return "{\"ok\":" + a.text + "}";
  std::string out = "{\"error\":";
  append_json_string(out, a.text);
  return out + "}";
}

// The HTTP side. Its io_context is declared first so that it is destroyed
// last: the event senders that the shell holds wake their listeners through
// it when they go.
struct harness {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<dispatcher> commands;
  std::shared_ptr<test_shell> shell;
  std::shared_ptr<script_book> book;
  testkit::fake_hub* hub = nullptr;
  call_log* log = nullptr;
  std::atomic<int> in_flight{0};  // commands dispatched and not yet answered
  bool closing = false;            // on the io thread: no command is taken any more

  using request = http::request<http::string_body>;
  using response = http::response<http::string_body>;

  static response reply(const request& req, http::status status, std::string body,
                        std::string_view type = "application/json") {
    response res{status, req.version()};
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
  }

  // A taken call's one answer: the command's, or, when the command lets its
  // answer go unsent, a failure, so that no page waits for it.
  struct answer_slot {
    harness& h;
    std::uint64_t id;
    bool sent = false;
    answer_slot(harness& owner, std::uint64_t call) : h(owner), id(call) {}
    answer_slot(const answer_slot&) = delete;
    answer_slot& operator=(const answer_slot&) = delete;
    ~answer_slot() { send({false, "the command ended without an answer"}); }
    void send(const command_answer& a) {
      if (sent) return;
      sent = true;
      h.shell->send_line("{\"answer\":" + std::to_string(id) + ",\"envelope\":" + envelope(a) + "}");
      --h.in_flight;
    }
  };

  // Takes a call; its answer goes out on the event stream.
  response invoke(const request& req) {
    const json msg = json::parse(req.body(), nullptr, false);
    if (!msg.is_object() || !msg.contains("command") || !msg["command"].is_string() || !msg.contains("id") ||
        !msg["id"].is_number_unsigned()) {
      return reply(req, http::status::ok, envelope({false, "refused: malformed bridge message"}));
    }
    const std::string name = msg["command"].get<std::string>();
    const std::uint64_t id = msg["id"].get<std::uint64_t>();
    if (closing) return reply(req, http::status::ok, envelope({false, "the harness is stopping"}));
    command_args args;
    if (msg.value("bytes", false)) {
      args = bytes_payload{};
      log->add(name, "bytes");
    } else {
      const std::string text = msg.contains("args") && msg["args"].is_string() ? msg["args"].get<std::string>() : "{}";
      args = text;
      log->add(name, json::parse(text, nullptr, false));
    }
    ++in_flight;
    auto slot = std::make_shared<answer_slot>(*this, id);
    if (!commands->dispatch(name, std::move(args), [slot](command_answer a) { slot->send(a); })) {
      slot->sent = true;
      --in_flight;
      return reply(req, http::status::ok, envelope({false, command_not_found_text(name)}));
    }
    return reply(req, http::status::ok, "{\"accepted\":true}");
  }

  response control(const request& req, const std::string& path, const std::string& query) {
    const json body = json::parse(req.body().empty() ? "null" : req.body(), nullptr, false);
    auto bad = [&](std::string why) { return reply(req, http::status::bad_request, json{{"error", why}}.dump()); };
    if (path == "/__test/calls") return reply(req, http::status::ok, log->all().dump());
    if (path == "/__test/held") {
      const std::string command = query.starts_with("command=") ? query.substr(8) : "";
      return reply(req, http::status::ok, json{{"held", book->held(command)}}.dump());
    }
    if (!body.is_object()) return bad("the body must be a JSON object");
    if (path == "/__test/script") {
      std::vector<scripted_call> calls;
      for (const auto& c : body.value("calls", json::array())) {
        auto parsed = parse_scripted_call(c);
        if (!parsed) return bad("not a scripted call: " + c.dump());
        calls.push_back(std::move(*parsed));
      }
      book->set(body.value("command", ""), std::move(calls), body.value("repeat_last", false));
    } else if (path == "/__test/release") {
      book->release(body.value("command", ""));
    } else if (path == "/__test/emit") {
      emit(*shell, body.value("event", ""), body.value("payload", json(nullptr)));
    } else if (path == "/__test/hub") {
      const int status = body.value("status", 200);
      const json answer = body.value("body", json(nullptr));
      hub->on("GET", body.value("path", ""),
              [status, answer](const testkit::hub_request&) { return testkit::fake_hub::json_reply(status, answer); });
    } else {
      return reply(req, http::status::not_found, "{}");
    }
    return reply(req, http::status::ok, "{}");
  }

  asio::awaitable<void> stream_events(beast::tcp_stream& stream) {
    auto events = shell->listen();
    boost::system::error_code ec;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    while (!ec) {
      auto line = co_await events.next();
      if (!line) co_return;
      const std::string frame = "data: " + *line + "\n\n";
      co_await asio::async_write(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(max_request_bytes);
      boost::system::error_code ec;
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      request req = parser.release();
      const std::string target(req.target());
      const auto q = target.find('?');
      const std::string path = target.substr(0, q);
      const std::string query = q == std::string::npos ? "" : target.substr(q + 1);

      response res;
      if (req.method() == http::verb::get && path == "/__bridge/events") {
        co_await stream_events(stream);
        co_return;
      } else if (req.method() == http::verb::post && path == "/__bridge/invoke") {
        res = invoke(req);
      } else if (req.method() == http::verb::post && path == "/__bridge/close") {
        log->add("close", nullptr);
        res = reply(req, http::status::ok, "{\"ok\":null}");
      } else if (path == "/favicon.ico") {
        // Chromium asks for it on its own; the window's web view does not.
        res = reply(req, http::status::no_content, "", "text/plain");
      } else if (path.starts_with("/__test/")) {
        res = control(req, path, query);
      } else if (req.method() == http::verb::get) {
        if (auto asset = serve_asset(path == "/" ? "" : path)) {
          res = reply(req, http::status::ok, std::move(asset->body), asset->content_type);
          res.set("Content-Security-Policy", asset->content_security_policy);
        } else {
          res = reply(req, http::status::not_found, "no such page", "text/plain");
        }
      } else {
        res = reply(req, http::status::method_not_allowed, "", "text/plain");
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(s)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::fprintf(stderr, "page harness: a connection failed: %s\n", x.what());
        }
      });
    }
  }
};

// What the stand-in gateway's model says to every question.
constexpr std::string_view stand_in_assistant_reply = "The tiny test model fits this machine in system memory.";

// The gateway's answer to one assistant request: a reply object echoing the
// conversation and turn of the request body (the user message), in the
// OpenAI-style envelope; 400 for anything else.
testkit::scripted_reply echo_assistant_reply(const testkit::recorded_request& req) {
  const json completion = json::parse(req.body, nullptr, false);
  const json* user = nullptr;
  if (completion.is_object() && completion.contains("messages") && completion["messages"].is_array()) {
    for (const auto& m : completion["messages"])
      if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) user = &m;
  }
  const json body = user ? json::parse((*user)["content"].get<std::string>(), nullptr, false) : json();
  if (!body.is_object() || !body.contains("turn") || !body["turn"].is_object()) return {400, {}, "{}"};
  const json reply = {{"schema", "advisory-assistant/v1"},
                      {"conversation_id", body["turn"].value("conversation_id", "")},
                      {"turn", body["turn"].value("turn", 0)},
                      {"reply", stand_in_assistant_reply},
                      {"hints", json::array()}};
  const json envelope = {{"choices", json::array({{{"index", 0},
                                                   {"message", {{"role", "assistant"}, {"content", reply.dump()}}},
                                                   {"finish_reason", "stop"}}})}};
  return {200, {{"Content-Type", "application/json"}}, envelope.dump()};
}

// The tests' own environment: nothing reaches the user's folders, the
// network's name service or the update service.
void use_the_tests_own_environment(const testkit::temp_dir& dir) {
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  ::setenv("CVN_NO_AUTOUPDATE", "1", 1);
  ::setenv("CVN_DNS", "system", 1);
}

// The fake hub's answers to the page's first reads: no peer online, no model.
void answer_as_an_empty_network(testkit::fake_hub& hub) {
  hub.on("GET", "/api/v1/stats", [](const testkit::hub_request&) {
    return testkit::fake_hub::json_reply(200, {{"peersOnline", 0}, {"models", json::array()}});
  });
  hub.on("GET", "/api/v1/peers", [](const testkit::hub_request&) {
    return testkit::fake_hub::json_reply(200, {{"peers", json::array()}});
  });
}

// The program's data folder, with the fake hub as its tracker.
std::filesystem::path write_the_data_folder(const testkit::temp_dir& dir,
                                            const testkit::fake_hub& hub) {
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "config.json") << json{{"tracker", hub.base_url()}}.dump();
  return data;
}

// The bridge's side: the script book, the shell, the hub and the call log,
// and the dispatcher over the program's commands. Answers the names of the
// commands that run on stand-ins.
std::vector<std::string> wire_the_bridge(harness& h, call_log& log, testkit::fake_hub& hub,
                                         const std::shared_ptr<desktop_state>& state,
                                         desktop_runtime& runtime,
                                         const std::shared_ptr<stand_in_state>& stand_ins_state,
                                         const std::string& installation_id) {
  h.book = std::make_shared<script_book>();
  h.shell = std::make_shared<test_shell>(log);
  h.hub = &hub;
  h.log = &log;
  std::vector<std::string> stand_ins;
  // Hosting would start an engine and a node, which the page's tests do not
  // run: its stand-in answers instead.
  auto real = program_commands();
  find_command(real, "set_hosting")->clear_body();
  auto bodies = browser_test_bodies(std::move(real), h.book, stand_ins_state, stand_ins, installation_id);
  h.commands = std::make_shared<dispatcher>(command_context{state, h.shell, &runtime.blocking()}, std::move(bodies),
                                            runtime.executor());
  return stand_ins;
}

// Listens on a loopback port and serves on a thread of its own.
std::thread serve_on_loopback(harness& h) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  h.acceptor.open(ep.protocol());
  h.acceptor.bind(ep);
  h.acceptor.listen();
  asio::co_spawn(h.ioc, h.accept_loop(), [](std::exception_ptr) {});
  return std::thread([&h] { h.ioc.run(); });
}

// Prints the base URL and the commands that run on stand-ins.
void announce(const harness& h, const std::vector<std::string>& stand_ins) {
  std::printf("listening http://127.0.0.1:%u\n", static_cast<unsigned>(h.acceptor.local_endpoint().port()));
  std::printf("stand-ins:");
  for (const auto& name : stand_ins) std::printf(" %s", name.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// Until standard input closes (the test ended) or a signal asks to stop.
void wait_for_the_end() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  std::thread([] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
}

// No command is taken any more, held calls go on, and every call taken ends
// before the runtime stops, so that no command task is left parked with the
// state it holds. The page may still be polling: a call that came after the
// release would be held or run with nothing left to answer it.
void shut_down(harness& h, std::thread& server, desktop_runtime& runtime) {
  std::promise<void> closed;
  asio::post(h.ioc, [&] {
    h.closing = true;
    boost::system::error_code ignored;
    h.acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  h.book->release_all();
  while (h.in_flight > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  h.ioc.stop();
  server.join();
  runtime.stop_executor();
}

int run(bool assistant_gateway) {
  testkit::temp_dir dir;
  use_the_tests_own_environment(dir);
  testkit::fake_hub hub(std::nullopt, testkit::fake_hub_options{});
  answer_as_an_empty_network(hub);
  const auto data = write_the_data_folder(dir, hub);

  // Declared before the runtime, so that the command tasks the runtime drops
  // at the end release the shell while the HTTP side still stands.
  call_log log;
  harness h;
  desktop_runtime runtime(2);
  auto state = build_desktop_state(build_options{data, hub.base_url(), nullptr, {}});
  std::string installation_id;
  if (auto id = process_identity_cell().get_or_init(data, *state->telemetry))
    installation_id = installation_id_of(*id);

  std::optional<testkit::scripted_http_server> gateway;
  auto stand_ins_state = std::make_shared<stand_in_state>();
  if (assistant_gateway) {
    gateway.emplace(echo_assistant_reply);
    stand_ins_state->assistant_gateway =
        tcp::endpoint(asio::ip::address_v4::loopback(), gateway->port());
  }

  const std::vector<std::string> stand_ins =
      wire_the_bridge(h, log, hub, state, runtime, stand_ins_state, installation_id);
  std::thread server = serve_on_loopback(h);
  announce(h, stand_ins);
  wait_for_the_end();
  shut_down(h, server, runtime);
  return 0;
}

}  // namespace
}  // namespace cvn::desktop::browser_test

int main(int argc, char** argv) {
  const bool assistant_gateway = argc == 2 && std::string_view(argv[1]) == "--assistant-gateway";
  if (argc > 1 && !assistant_gateway) {
    std::fprintf(stderr, "usage: %s [--assistant-gateway]\n", argv[0]);
    return 2;
  }
  // Ends with the test that started it, and takes the stop signals in one place.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return cvn::desktop::browser_test::run(assistant_gateway);
}
