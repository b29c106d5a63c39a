// set_hosting against the real engine with the tiny model: its refusals,
// a start (gateway port fallback, listener, membership inputs, marker) and
// a switch-off that leaves nothing behind; with swarm pairing off, hosting
// without a listener. The catalog lookup, the model file and the
// membership loop are the test's own.

#include "cvn/desktop/hosting/hosting.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "assistant/assistant_bridge.hpp"
#include "command_fixture.hpp"
#include "cvn/desktop/assistant/assistant_payload.hpp"
#include "cvn/desktop/chat/chat_command.hpp"
#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/program/program_bodies.hpp"
#include "cvn/desktop/settings/conversation_commands.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/types/cloud_manifest.hpp"
#include "cvn/types/gguf_reader.hpp"
#include "cvn/types/model_identity.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// RFC 8032's first test key: a valid point the serving side can parse.
constexpr const char* hub_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

model_manifest tiny_manifest() {
  auto md = read_gguf_metadata(testkit::tiny_model_path());
  auto id = gguf_identity_hashes(*md);
  json j{
      {"schema_version", 2},
      {"hf_repo", "org/tiny"},
      {"hf_revision", "0123456789abcdef0123456789abcdef01234567"},
      {"artifact_hashes", json::array({{{"path", "tiny.gguf"}, {"sha256", std::string(64, 'a')}}})},
      {"tokenizer_hash", id->tokenizer_hash},
      {"chat_template_hash", id->chat_template_hash},
      {"architecture_hash", id->architecture_hash},
      {"quantization", {{"method", "Q8_0"}, {"bits", 8}}},
      {"runtime", {{"name", "llama.cpp"}, {"version", "b1"}, {"build_hash", std::string(64, 'c')}}},
      {"decoding_abi_version", 1},
      {"speculative_capabilities", json::array()}};
  return *read_model_manifest(j);
}

// The engine processes this test process started that still run.
int engine_children() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("llama-server") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == static_cast<long>(::getpid()) && state != 'Z') ++n;
  }
  return n;
}

// What the test's membership loop was given.
struct membership_seen {
  std::mutex mutex;
  std::optional<broadcast_receiver<std::vector<std::string>>> addresses;  // guarded by mutex
  std::string build;                                                      // guarded by mutex
  std::atomic<int> running{0};
};

struct switch_rig {
  test::command_fixture f{[](desktop_inner& s) {
    s.privacy_accepted = true;
    s.allow_swarm_pairing = true;
  }};
  std::shared_ptr<hosting_environment> env = std::make_shared<hosting_environment>();
  std::shared_ptr<membership_seen> seen = std::make_shared<membership_seen>();
  std::optional<model_catalog_error> lookup_failure;  // set: the catalog lookup fails with it

  switch_rig() {
    env->engine_dirs.resource_dir = testkit::engine_dir().parent_path();
    env->engine_threads = testkit::tiny_model_threads;
    f.hub = std::make_shared<const hub_service>("https://hub.example", hub_key);
    env->route_probe_addr = "127.0.0.1:80";
    env->lookup_profile = [this](command_context, std::string, std::filesystem::path,
                                 std::optional<std::string>)
        -> asio::awaitable<result<tracker_api::catalog_profile, model_catalog_error>> {
      if (lookup_failure) co_return unexpected(*lookup_failure);
      auto m = tiny_manifest();
      const std::string id = model_profile_id(m).text();
      co_return tracker_api::catalog_profile{std::move(m), id, "Tiny"};
    };
    env->ensure_artifact =
        [](command_context, model_manifest, std::filesystem::path,
           store::state_store*) -> asio::awaitable<result<model_file, artifact_error>> {
      co_return model_file{testkit::tiny_model_path(),
                           std::filesystem::file_size(testkit::tiny_model_path())};
    };
    env->prepare_family = family_engine_not_built;
    env->start_membership = [seen = seen](membership_inputs in, asio::any_io_executor ex,
                                          std::function<void(std::exception_ptr)> done) {
      {
        std::lock_guard l(seen->mutex);
        seen->addresses = in.advertised_addresses;
        seen->build = in.build;
      }
      ++seen->running;
      asio::co_spawn(
          ex,
          [](membership_inputs inputs,
             std::shared_ptr<membership_seen> record) -> asio::awaitable<void> {
            while (!inputs.stop.closed() && !inputs.stop.value()) {
              if (!co_await inputs.stop.changed()) break;
            }
            --record->running;
          }(std::move(in), seen),
          std::move(done));
    };
  }

  command_context ctx() {
    auto c = f.ctx();
    c.hosting_env = env;
    return c;
  }
  body_result set(bool on) { return f.run(set_hosting(ctx(), on)); }
  std::vector<std::string> advertised() {
    std::lock_guard l(seen->mutex);
    return seen->addresses ? seen->addresses->value() : std::vector<std::string>{};
  }
};

TEST(HostingSwitch, RefusalsLeaveHostingOff) {
  switch_rig r;
  {
    auto inner = r.f.lock();
    inner->privacy_accepted = false;
  }
  EXPECT_EQ(r.set(true).error(), "accept the privacy disclosure first");
  r.f.lock()->privacy_accepted = true;

  r.lookup_failure = model_catalog_error{model_catalog_errc::empty, {}, {}, {}};
  EXPECT_EQ(r.set(true).error(), "catalog: catalog has no active profile");
  r.lookup_failure.reset();

  testkit::temp_dir empty;
  r.env->engine_dirs = engine_search_dirs{empty.path(), empty.path()};
  EXPECT_EQ(r.set(true).error(), "pinned engine not found next to the app (expected " +
                                     (empty / "engine" / "llama-server").string() + ")");
  EXPECT_FALSE(r.f.lock()->hosting);
  EXPECT_EQ(r.seen->running.load(), 0);
  // Off while off still answers, and removes a marker left behind.
  std::ofstream(r.f.dir / "hosting.autostart").close();
  EXPECT_EQ(*r.set(false), (json{{"hosting", false}}));
  EXPECT_FALSE(std::filesystem::exists(r.f.dir / "hosting.autostart"));
}

// A switch on and off and on again. The usual gateway port is taken: the
// node starts on a free one. The rig holds a port of its own and names it as
// the usual one, so other tests' nodes on 11435 play no part.
struct on_off_rig : switch_rig {
  asio::io_context io;
  asio::ip::tcp::acceptor holder{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string listener;  // the address hosting listens on, once on

  on_off_rig() { env->gateway_port = holder.local_endpoint().port(); }

  // Switch hosting on and check its answer and the autostart marker.
  void switch_on_and_check_the_answer() {
    auto on = set(true);
    ASSERT_TRUE(on) << on.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : on->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"gateway_addr", "hosting", "installation_id",
                                              "profile_id"}));
    EXPECT_NE((*on)["gateway_addr"], "127.0.0.1:" + std::to_string(env->gateway_port));
    EXPECT_EQ((*on)["profile_id"], model_profile_id(tiny_manifest()).text());
    EXPECT_TRUE(std::filesystem::is_regular_file(f.dir / "hosting.autostart"));
  }

  // Check the listener, what the membership loop was given and the engine.
  void check_the_listener_and_the_membership_inputs() {
    {
      auto inner = f.lock();
      ASSERT_TRUE(inner->hosting);
      ASSERT_TRUE(inner->listener_addr);
      listener = *inner->listener_addr;
      ASSERT_TRUE(inner->family);
      EXPECT_EQ(inner->family->reason, "engine_bridge_not_compiled");
    }
    EXPECT_TRUE(listener.starts_with("/ip4/127.0.0.1/udp/")) << listener;
    EXPECT_EQ(advertised(), std::vector<std::string>{listener});
    EXPECT_EQ(seen->running.load(), 1);
    {
      std::lock_guard l(seen->mutex);
      EXPECT_EQ(seen->build, std::string(64, 'c'));
    }
    EXPECT_EQ(engine_children(), 1);
  }

  // The record names the node's executor and the profile its serving loop
  // answers peers for, so a chat turn of that profile takes the swarm route.
  void chat_through_the_swarm_route() {
    const std::string hosted = model_profile_id(tiny_manifest()).text();
    {
      auto inner = f.lock();
      EXPECT_TRUE(inner->hosting->serving_executor);
      EXPECT_EQ(inner->hosting->serving_executor, inner->hosting->node.executor);
      EXPECT_EQ(inner->hosting->serving_profile_id, hosted);
      EXPECT_FALSE(inner->cloud_label);
    }
    auto routed = std::make_shared<std::vector<std::string>>();
    chat_routes routes;
    routes.swarm_chat = [routed](swarm_turn t) -> asio::awaitable<std::optional<chat_reply>> {
      routed->push_back(t.profile_id);
      chat_reply from_peers;
      from_peers.content = "from peers";
      from_peers.mode = "swarm";
      co_return from_peers;
    };
    auto reply = f.run(send_chat_command(ctx(), "hi", 4u, 0.0, routes));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*routed, std::vector<std::string>{hosted});
    EXPECT_EQ((*reply)["served_by"], "swarm");
  }

  // Switch hosting off: nothing of it is left, the listener's port is free
  // again and the membership loop has ended.
  void switch_off_and_check_nothing_is_left() {
    EXPECT_EQ(*set(false), (json{{"hosting", false}}));
    {
      auto inner = f.lock();
      EXPECT_FALSE(inner->hosting);
      EXPECT_FALSE(inner->listener_addr);
      EXPECT_FALSE(inner->family);
      EXPECT_FALSE(inner->relay_tickets);
      EXPECT_EQ(inner->assistant_gap, "not_hosting");
    }
    EXPECT_FALSE(std::filesystem::exists(f.dir / "hosting.autostart"));
    const auto port =
        static_cast<unsigned short>(std::stoi(listener.substr(listener.find("/udp/") + 5)));
    EXPECT_TRUE(testkit::run_until(
        f.runtime.io(),
        [&] {
          asio::ip::udp::socket s(io);
          boost::system::error_code bind_ec;
          s.open(asio::ip::udp::v4(), bind_ec);
          s.bind({asio::ip::address_v4::any(), port}, bind_ec);
          return !bind_ec && seen->running.load() == 0 && engine_children() == 0;
        },
        60s));
  }

  // Swarm pairing off: hosting without a listener, the membership loop with
  // no addresses.
  void switch_on_without_swarm_pairing() {
    f.lock()->allow_swarm_pairing = false;
    ASSERT_TRUE(set(true));
    {
      auto inner = f.lock();
      EXPECT_TRUE(inner->hosting);
      EXPECT_FALSE(inner->listener_addr);
      ASSERT_TRUE(inner->family);
      EXPECT_EQ(inner->family->state, "off");
      EXPECT_EQ(inner->family->reason, "pairing_disabled");
      EXPECT_EQ(inner->family->detail, "the allow-swarm-pairing setting is off");
      // No serving loop answers peers: chat does not take the swarm route.
      EXPECT_FALSE(inner->hosting->serving_executor);
      EXPECT_FALSE(inner->hosting->serving_profile_id);
    }
    EXPECT_TRUE(advertised().empty());
    EXPECT_TRUE(set(false));
  }
};

TEST(HostingSwitch, OnServesFromAListenerAndOffLeavesNothingBehind) {
  on_off_rig r;
  ASSERT_NO_FATAL_FAILURE(r.switch_on_and_check_the_answer());
  ASSERT_NO_FATAL_FAILURE(r.check_the_listener_and_the_membership_inputs());
  ASSERT_NO_FATAL_FAILURE(r.chat_through_the_swarm_route());
  // Once on, on again changes nothing.
  EXPECT_EQ(*r.set(true), (json{{"hosting", true}}));
  ASSERT_NO_FATAL_FAILURE(r.switch_off_and_check_nothing_is_left());
  ASSERT_NO_FATAL_FAILURE(r.switch_on_without_swarm_pairing());
}

// Hosting switched on by its command: the page's chat and the setup
// assistant both answer through the node's gateway on the tiny model. The
// chat shows the model's readable sentence, cut at the page's token limit,
// with its token count. The assistant's turn reaches the model and brings
// its text back; the tiny model cannot shape it as the reply object (it does
// not echo the conversation), so the turn ends as the model's gap, not as a
// transport failure. Its settings file keeps the turn to 8 tokens.
TEST(HostingSwitch, ChatAndAssistantAnswerOnTheHostedModel) {
  switch_rig r;
  std::ofstream(r.f.dir / "advisory.json") << R"({"assistant.max_completion_tokens":8})";
  auto on = r.set(true);
  ASSERT_TRUE(on) << on.error();

  auto chat = r.f.run(send_chat_command(r.ctx(), "Hello there", 40, std::nullopt, {}));
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ((*chat)["mode"], "local single");
  EXPECT_EQ((*chat)["content"],
            "Hello from the tiny test model, chat works \u2713 and every reply repeats this sentence until its token "
            "limit.\nHello from the tiny test model, chat works \u2713 and");
  EXPECT_EQ((*chat)["completion_tokens"], 40);

  auto turn = r.f.run(assistant_turn_command(r.ctx(), "Which model should I host?", desktop_assistant_core()));
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(*turn, (json{{"kind", "gap"}, {"gap", "schema"}, {"chip", assistant::assistant_chip}}));

  EXPECT_EQ(*r.set(false), (json{{"hosting", false}}));
}

// A cloud profile: the mode label that local chat replies carry is set by
// the start and cleared by the switch-off.
TEST(HostingSwitch, ACloudProfileSetsTheCloudModeLabel) {
  switch_rig r;
  cloud_manifest cloud;
  cloud.schema_version = 2;
  cloud.provider = cloud_provider::deepseek;
  cloud.model = "deepseek-chat";
  cloud.context_tokens = 65536;
  cloud.max_output_tokens = 8192;
  r.env->lookup_profile = [cloud](command_context, std::string, std::filesystem::path,
                                  std::optional<std::string>)
      -> asio::awaitable<result<tracker_api::catalog_profile, model_catalog_error>> {
    co_return tracker_api::catalog_profile{cloud, "cvn1:" + std::string(64, 'd'), "Cloud"};
  };
  ASSERT_TRUE(set_cloud_key(r.f.dir.path(), "deepseek", "sk-test-not-a-real-key"));

  auto on = r.set(true);
  ASSERT_TRUE(on) << on.error();
  {
    auto inner = r.f.lock();
    EXPECT_EQ(inner->cloud_label, "cloud \u2014 deepseek deepseek-chat (API)");
    EXPECT_EQ(engine_children(), 0);
  }
  EXPECT_TRUE(r.set(false));
  EXPECT_FALSE(r.f.lock()->cloud_label);
}

// A hosting start that waits in its catalog lookup does not hold up the
// page's status read: get_status answers, through the dispatcher, while
// set_hosting is still under way, and the start then ends on its own.
TEST(HostingSwitch, StatusAnswersWhileAStartIsUnderWay) {
  switch_rig r;
  struct gate {
    std::promise<void> entered;
    broadcast_sender<bool> open{false};
  };
  auto g = std::make_shared<gate>();
  auto open_cell = g->open.subscribe();
  r.env->lookup_profile = [g, open_cell](command_context, std::string, std::filesystem::path,
                                         std::optional<std::string>) mutable
      -> asio::awaitable<result<tracker_api::catalog_profile, model_catalog_error>> {
    g->entered.set_value();
    while (!open_cell.closed() && !open_cell.value()) {
      if (!co_await open_cell.changed()) break;
    }
    co_return unexpected(model_catalog_error{model_catalog_errc::empty, {}, {}, {}});
  };

  dispatcher d(r.ctx(), program_commands(r.f.hub), r.f.runtime.executor());
  auto call = [&](const std::string& name, const std::string& args) {
    auto p = std::make_shared<std::promise<command_answer>>();
    EXPECT_TRUE(d.dispatch(name, args, [p](command_answer a) { p->set_value(std::move(a)); }));
    return p->get_future();
  };

  auto start = call("set_hosting", R"({"on":true})");
  g->entered.get_future().wait();
  auto status = call("get_status", "{}").get();
  EXPECT_TRUE(status.ok) << status.text;
  EXPECT_EQ(json::parse(status.text)["node"]["hosting"], false);
  // The start is still waiting in its lookup: nothing has let it go on.
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);

  g->open.send(true);
  EXPECT_EQ(start.get(), (command_answer{false, "catalog: catalog has no active profile"}));
  EXPECT_FALSE(r.f.lock()->hosting);
}

}  // namespace
}  // namespace cvn::desktop
