#pragma once
// The command bodies the browser tests run the page against: the program's
// own bodies where this build has them, small stand-ins for the others, and
// over all of them a script book through which a test decides what a command
// answers next (a fixed answer or failure, events before it, and a hold that
// keeps the call open until the test releases it).
//
// The stand-ins keep to the answers and texts the page reads and work on the
// same desktop state members as the program's bodies, so a stand-in and a
// real body of another command can meet (a stand-in set_hosting, the real
// status). What only a stand-in knows (whether it "hosts", which artifacts
// were requested) lives in `stand_in_state`.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/types/async_queue.hpp"

namespace cvn::desktop::browser_test {

// One scripted call: events emitted in order, then (after a release, when
// held) the answer or the failure text, or the command's own body when the
// call only goes `through`.
struct scripted_call {
  body_result result = nlohmann::json(nullptr);
  std::vector<std::pair<std::string, nlohmann::json>> events;
  bool hold = false;
  bool through = false;
};

// Reads one scripted call from its JSON form: {"ok": value}, {"error":
// text} or {"through": true}, with optional "events": [{"event",
// "payload"}] and "hold": true.
std::optional<scripted_call> parse_scripted_call(const nlohmann::json& j);

// What the tests scripted, per command. Any thread.
class script_book {
 public:
  // Replaces the command's script. Each call takes the next entry; with
  // `repeat_last` the last one answers every call after it, otherwise the
  // command goes back to its body once the entries are used.
  void set(const std::string& command, std::vector<scripted_call> calls, bool repeat_last);
  std::optional<scripted_call> next(const std::string& command);

  // Lets one held call of the command go on: the oldest one waiting, or else
  // the next one to be held, so a release may come before the call.
  void release(const std::string& command);
  // How many calls of the command wait for a release now.
  std::size_t held(const std::string& command);
  asio::awaitable<void> wait_for_release(std::string command);
  // Releases every held call and every later one, so that all calls can
  // end before the harness does.
  void release_all();

 private:
  struct script {
    std::deque<scripted_call> calls;
    bool repeat_last = false;
  };
  std::mutex mutex_;
  std::map<std::string, script> scripts_;
  std::map<std::string, std::size_t> permits_;
  std::map<std::string, std::deque<queue_sender<int>>> waiting_;
  bool all_released_ = false;
};

// The stand-ins' own state.
struct stand_in_state {
  std::mutex mutex;
  bool hosting = false;
  std::set<std::string> requested;  // artifact digests already requested
  // Where the setup assistant finds the hosted model's gateway while the
  // stand-in hosts: set, hosting builds the assistant's backing on it as
  // hosting does; unset, the assistant stays on the built-in help.
  std::optional<asio::ip::tcp::endpoint> assistant_gateway;
};

// The gateway address the hosting stand-in reports.
inline constexpr std::string_view stand_in_gateway = "127.0.0.1:11435";
// The tiny test model's row in the stand-in model list.
inline constexpr std::string_view tiny_profile_id =
    "cvn1:7a11e0c4d1b2c3a4f5e6d7c8b9a0f1e2d3c4b5a6978877665544332211009988";

// `real` with every unset body replaced by its stand-in (their names go to
// `stand_ins`), each body then answering from `book` while it holds a script.
// `installation_id` is what the hosting stand-ins report.
command_table browser_test_bodies(command_table real, std::shared_ptr<script_book> book,
                                   std::shared_ptr<stand_in_state> state, std::vector<std::string>& stand_ins,
                                   std::string installation_id);

}  // namespace cvn::desktop::browser_test
