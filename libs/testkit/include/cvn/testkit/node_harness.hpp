#pragma once
// Several real nodes on one machine, each a separate process of the headless
// node driver (apps/node_driver) with a HOME of its own, so each has its own
// data directory (HOME/.corvandel), identity, engine and sockets. The test
// brings the hub (a fake_hub with the membership routes and a catalog, and a
// fake model hub for the model file) and names it in hub_endpoint; every
// node started by the harness uses it.
//
// Typical use (every call blocks the calling test thread only):
//
//   node_harness h(driver_path, hub_endpoint{hub.base_url(), key_hex, files.base_url()});
//   auto& a = h.start_node("a");
//   a.call("accept_privacy");
//   auto on = a.call("set_hosting", {{"on", true}});   // result<json, std::string>
//   a.wait_event("chat-delta", pred);                  // the page's events
//   a.log_events("listener.bound");                    // the node's event log
//   a.call("peer_request", {{"addresses", {...}}, {"peer_id", id}, {"message", "hi"}});
//   h.restart_node("a");                               // SIGKILL, same HOME, fresh process
//
// Commands are the dispatcher's (set_hosting, send_chat, get_status, ...)
// plus the driver's own (peer_request, see apps/node_driver/main.cpp). The
// hub's roster is the test's own (local_hub_rig.hpp: registered(),
// peer_id_of()). A hosting node earns its own lease through the hub's
// capacity challenge, as a chat turn does; peer_request may be handed one
// the test signs with the hub's key instead
// (apps/node_driver/node_driver_fixture.hpp, lease_token_for).
// Waits take generous limits: every node runs a real engine and the machine
// may be loaded; nothing asserts on time. A node's process (and with it its
// engine, which dies with its parent) goes when the harness goes.
//
// Thread safety: one test thread drives a node; its reader thread only
// fills what the node's calls read under its mutex.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/result.hpp"

namespace cvn::testkit {

// The hub every node of a harness talks to.
struct hub_endpoint {
  std::string url;            // the hub's base address, http://127.0.0.1:P
  std::string key_hex;        // its Ed25519 public key, 64 hex digits
  std::string model_hub_url;  // where model files download from; "" leaves it unset
};

// How one node is started beyond its HOME.
struct node_options {
  std::vector<std::string> driver_args;  // e.g. {"--relay-check-ms", "500"}
  std::vector<std::pair<std::string, std::string>> env;  // added to (and overriding) the harness's
  // The named network namespace (cvn/testkit/netns.hpp) the driver and its
  // engine run in; "" is the test's own.
  // (The default keeps two-member braces {args, env} free of a
  // missing-initializer warning.)
  std::string netns = {};
};

// One event line of the driver: an event the page would get.
struct driver_event {
  std::string name;
  nlohmann::json payload;
  std::chrono::steady_clock::time_point received = {};  // when its line was read
};

inline constexpr std::chrono::seconds default_call_limit{240};

// One running driver process. Destroying it closes its input, gives it a
// moment to end and then kills its process group.
class driver_node {
 public:
  driver_node(const std::filesystem::path& driver, const std::filesystem::path& home,
              const std::vector<std::pair<std::string, std::string>>& env,
              const std::vector<std::string>& args, const std::string& netns = {});
  ~driver_node();
  driver_node(const driver_node&) = delete;
  driver_node& operator=(const driver_node&) = delete;

  pid_t pid() const noexcept { return pid_; }
  const std::filesystem::path& home() const noexcept { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".corvandel"; }

  // True once the driver has built its state (its "driver-ready" line).
  bool wait_ready(std::chrono::milliseconds limit = default_call_limit);

  // Sends one command and waits for its answer: the answer value, or the
  // failure text ("no answer within the limit" / "the node has exited" too).
  result<nlohmann::json, std::string> call(const std::string& cmd,
                                           nlohmann::json args = nlohmann::json::object(),
                                           std::chrono::milliseconds limit = default_call_limit);

  // The events received so far, in order.
  std::vector<driver_event> events() const;
  // The first event named `name` (from the start) that `match` accepts.
  std::optional<driver_event> wait_event(const std::string& name,
                                         const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds limit = default_call_limit);

  // The records of the node's event log (data_dir/logs/node.jsonl) whose
  // "event" member is `name`, parsed; lines that do not parse are skipped.
  std::vector<nlohmann::json> log_events(const std::string& name) const;

  // Kills the driver's process group at once (its engine with it) and reaps
  // it.
  void kill();
  bool running();

 private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path home_;
  int to_child_ = -1;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_id_ = 1;                     // guarded by mutex_
  std::map<std::uint64_t, nlohmann::json> answers_;  // guarded by mutex_
  std::vector<driver_event> events_;              // guarded by mutex_
  bool ready_ = false;                            // guarded by mutex_
  bool ended_ = false;                            // guarded by mutex_: output closed
};

class node_harness {
 public:
  node_harness(std::filesystem::path driver, hub_endpoint hub);
  ~node_harness();

  // Starts the node `name` in HOME <harness dir>/<name> (made on first use,
  // kept across restarts) and waits until it is ready. Throws when the
  // driver does not start.
  driver_node& start_node(const std::string& name, node_options options = {});
  // Kills the node (SIGKILL, no switch-off) and starts it again on the same
  // HOME with the options it was started with.
  driver_node& restart_node(const std::string& name);
  // Ends the node: its input closes and its process group goes.
  void stop_node(const std::string& name);
  driver_node& node(const std::string& name);

  const hub_endpoint& hub() const noexcept { return hub_; }
  std::filesystem::path home_of(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path driver_;
  hub_endpoint hub_;
  temp_dir dir_;
  std::map<std::string, std::unique_ptr<driver_node>> nodes_;
  std::map<std::string, node_options> options_;
};

// Read from /proc for one process: its resident memory, its threads, its
// open descriptors, the UDP sockets it holds and the TCP ports it listens on
// (the local ports, from /proc/net/udp and /proc/net/tcp matched by inode).
struct process_footprint {
  std::uint64_t rss_bytes = 0;  // VmRSS
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  std::vector<std::uint16_t> udp_ports;
  std::vector<std::uint16_t> tcp_listening_ports;
  std::vector<std::string> descriptor_targets;  // what each descriptor names, for failure messages
};
process_footprint footprint_of(pid_t pid);

// The live (not zombie) child processes of `pid` whose command name contains
// `name`: their ids, and how many there are.
std::vector<pid_t> child_pids_named(pid_t pid, const std::string& name);
int children_named(pid_t pid, const std::string& name);
// Their process ids.
std::vector<pid_t> child_pids_named(pid_t pid, const std::string& name);

}  // namespace cvn::testkit
