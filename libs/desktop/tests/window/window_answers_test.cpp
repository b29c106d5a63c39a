// The real program's window driven as a user drives it, through the
// accessibility tree WebKitGTK gives the page: on a virtual display with a
// session bus and an accessibility bus of the test's own, against the local
// hub serving the tiny model. The test accepts the privacy warning, picks
// the tiny model, which starts hosting, chats and reads the reply in the
// transcript, then asks the setup assistant, first backed by the hosted
// model and then, switched off, from the built-in help. It finds the page's
// elements by id and role, presses them through their actions and types
// through the keyboard; it never looks at pixels.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/ports.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/text.hpp"
#include "accessible_page.hpp"

namespace cvn::desktop {
namespace {

using namespace std::chrono_literals;
using test::by_id;
using test::children_of;
using test::dump;
using test::find;
using test::html_id;
using test::name_of;
using test::node;
using test::press;
using test::read_text;
using test::text_of;
using test::type_into;
namespace fs = std::filesystem;
using testkit::exit_code_of;

constexpr const char* program = CVN_TEST_PROGRAM;
constexpr const char* local_hub = CVN_TEST_LOCAL_HUB;
constexpr std::string_view hub_seed_hex = CVN_TEST_HUB_SEED_HEX;
constexpr std::string_view hub_key_hex = CVN_TEST_HUB_KEY_HEX;
constexpr const char* xvfb = CVN_TEST_XVFB;
constexpr const char* dbus_daemon = CVN_TEST_DBUS_DAEMON;
constexpr const char* a11y_bus_launcher = CVN_TEST_A11Y_BUS_LAUNCHER;
constexpr const char* artifacts = CVN_TEST_ARTIFACT_DIR;

// The sentence the tiny model's greedy answer starts with, and a prompt
// whose answer the engine serves whole (for some prompts it refuses its own
// output mid-stream).
constexpr std::string_view prompt = "Hello there";
constexpr std::string_view tiny_model_sentence = "Hello from the tiny test model";

// Everything a page step may wait for: a model download, an engine start
// and a turn on a slow, loaded machine under the sanitizers.
constexpr auto step_limit = 300s;

// Waits for `done` as long as a page step may take.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = step_limit) {
  return test::wait_for(done, limit);
}

// ---- The page, as the user sees it ----

// A transcript's lines as the tree gives them: WebKitGTK leaves out the
// message's own box, so a message is its text, and a finished reply's text
// is followed by the line under it. `streaming` while a reply comes in.
struct transcript_lines {
  std::vector<std::string> lines;
  bool streaming = false;
};

transcript_lines lines_of(AtspiAccessible* transcript) {
  transcript_lines out;
  for (auto& line : children_of(transcript)) {
    out.streaming |= name_of(line.get()) == "generating…";
    out.lines.push_back(text_of(line.get()));
  }
  return out;
}

// The assistant's transcript has no role or label, so the tree leaves it out
// too: its lines are the panel's objects between the facts line and the
// question's form.
transcript_lines lines_between(AtspiAccessible* page, std::string_view after_id,
                               std::string_view before_id) {
  transcript_lines out;
  node after = by_id(page, after_id);
  node panel{after ? atspi_accessible_get_parent(after.get(), nullptr) : nullptr};
  if (!panel) return out;
  bool inside = false;
  for (auto& c : children_of(panel.get())) {
    const std::string id = html_id(c.get());
    if (id == before_id) break;
    if (inside) out.lines.push_back(text_of(c.get()));
    inside |= id == after_id;
  }
  return out;
}

// Readable: whole UTF-8 with no replacement or control characters, and
// something to read.
bool readable(std::string_view s) {
  if (trim_ascii_space(s).empty() || !is_valid_utf8(s)) return false;
  if (s.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; });
}

// ---- The test's own session ----

std::string seed_bytes() {
  auto bytes = from_hex(hub_seed_hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The user's session, built up step by step; members end in the reverse
// order, the program first and the local hub last.
class WindowAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {xvfb, dbus_daemon, a11y_bus_launcher}) {
      if (!*tool || !fs::exists(tool))
        GTEST_SKIP()
            << "Xvfb, dbus-daemon and at-spi-bus-launcher are needed (Debian packages xvfb, dbus, "
               "at-spi2-core); missing: "
            << (*tool ? tool : "a tool the build did not find");
    }
  }

  // The local hub with the key the program is built for, serving the tiny
  // model; its first lines name the model as the picker shows it.
  void start_local_hub() {
    const fs::path hub_dir = dir / "hub";
    fs::create_directories(hub_dir);
    std::ofstream(hub_dir / "hub.key", std::ios::binary) << seed_bytes();
    {
      testkit::child_process print(local_hub,
                                   {"--key", (hub_dir / "hub.key").string(), "--print-key-hex"},
                                   dir / "hub-key.log");
      ASSERT_EQ(exit_code_of(print, 60s), 0) << read_text(dir / "hub-key.log");
      ASSERT_EQ(trim_ascii_space(read_text(dir / "hub-key.log")), hub_key_hex)
          << "the program's built-in hub key is not the key of the seed the test gives its hub";
    }
    hub_port = testkit::free_tcp_port();
    files_port = testkit::free_tcp_port();
    hub.emplace(local_hub,
                std::vector<std::string>{"--key", (hub_dir / "hub.key").string(), "--state",
                                         (hub_dir / "state.json").string(), "--port",
                                         std::to_string(hub_port), "--model-hub-port",
                                         std::to_string(files_port), "--model",
                                         testkit::tiny_model_path().string()},
                dir / "hub.log");
    // "corvandel-local-hub: <profile id> <display name> (<file address>)"
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          std::istringstream lines(read_text(dir / "hub.log"));
          std::string line;
          while (std::getline(lines, line)) {
            constexpr std::string_view lead = "corvandel-local-hub: cvn1:";
            if (!line.starts_with(lead)) continue;
            const auto name_at = line.find(' ', lead.size()) + 1;
            tiny_name = line.substr(name_at, line.rfind(" (") - name_at);
          }
          return !tiny_name.empty() || !hub->running();
        },
        120s))
        << read_text(dir / "hub.log");
    ASSERT_TRUE(hub->running()) << read_text(dir / "hub.log");
  }

  // A desktop of the test's own: the virtual display, the user's data and
  // environment, the session bus and the accessibility bus.
  void start_desktop_session() {
    x.emplace(xvfb, dir / "xvfb.log");
    ASSERT_TRUE(x->ready()) << read_text(dir / "xvfb.log");

    // The user's data: the local hub as the tracker, and a short assistant
    // reply (the tiny model repeats itself up to any limit).
    const fs::path data = dir / ".corvandel";
    fs::create_directories(data);
    std::ofstream(data / "config.json") << "{\"tracker\":\"http://127.0.0.1:" << hub_port << "\"}";
    std::ofstream(data / "advisory.json") << R"({"assistant.max_completion_tokens":8})";

    ::setenv("HOME", dir.path().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("CVN_LLAMACPP_URL");
    ::unsetenv("CVN_LLAMACPP_TOKEN");
    ::setenv("CVN_DNS", "system", 1);
    ::setenv("CVN_NO_AUTOUPDATE", "1", 1);
    ::setenv("CVN_MODEL_HUB_URL", ("http://127.0.0.1:" + std::to_string(files_port)).c_str(), 1);
    // Hosting learns its own address from the route towards this address (a
    // UDP connect, nothing sent); loopback keeps even that on this machine.
    ::setenv("CVN_ROUTE_PROBE_ADDR", "127.0.0.1:80", 1);

    try {
      buses.emplace(*x, dir.path(), dbus_daemon, a11y_bus_launcher);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  // The program, until its page is in the accessibility tree. It runs on
  // one processor, and so does the engine it starts, with the engine's
  // default thread count: one worker, as every test engine runs, so that
  // other tests' engines beside it cannot hold up its tokens.
  void launch_program() {
    {
      testkit::one_processor_for_children one_processor;
      app.emplace(program, std::vector<std::string>{}, dir / "app.log");
    }
    document = test::page_of(*app, "chat-input", step_limit);
    ASSERT_TRUE(document) << "the page never appeared in the accessibility tree\n" << read_text(dir / "app.log");
    ASSERT_TRUE(app->running()) << read_text(dir / "app.log");
    page = document.get();
  }

  // The tree and the program's output, for a failure message.
  std::string tree() {
    std::string out;
    dump(page, out);
    return out + "\nprogram output:\n" + read_text(dir / "app.log");
  }

  // The privacy warning, accepted.
  void accept_privacy_warning() {
    node accept;
    ASSERT_TRUE(wait_for([&] { return bool(accept = by_id(page, "accept-btn")); })) << tree();
    ASSERT_TRUE(press(accept.get()));
    ASSERT_TRUE(wait_for([&] { return !by_id(page, "accept-btn"); })) << tree();
  }

  // The tiny model, picked in the model picker: it downloads from the local
  // hub's model hub, and hosting starts on it.
  void host_the_tiny_model() {
    node option;
    ASSERT_TRUE(wait_for([&] {
      node picker = by_id(page, "model-select");
      if (picker)
        option = find(picker.get(), [&](AtspiAccessible* a) {
          return atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_MENU_ITEM &&
                 name_of(a).starts_with(tiny_name);
        });
      return bool(option);
    })) << "no option "
        << tiny_name << " in the model picker\n"
        << tree();
    ASSERT_TRUE(press(option.get()));
    ASSERT_TRUE(wait_for([&] {
      node line = by_id(page, "swarm-line");
      return line && text_of(line.get()).find("serving " + tiny_name + " on this machine") !=
                         std::string::npos;
    })) << tree();

    // The footer counts this machine among the hub's peers once it has
    // registered; a turn sent before then finds no session at the hub.
    ASSERT_TRUE(wait_for([&] {
      node census = by_id(page, "census-strip");
      return census && text_of(census.get()).starts_with("peers online: 1 ");
    })) << tree();
  }

  // The message typed and sent; `chat` is the transcript once the reply has
  // come in whole.
  void send_chat_turn(transcript_lines& chat) {
    node input = by_id(page, "chat-input");
    node send = by_id(page, "send-btn");
    ASSERT_TRUE(input && send) << tree();
    // The window has the keyboard, as after the user's first click into it.
    ASSERT_TRUE(wait_for([&] {
      return (window = test::find_window(x->display(), std::string(main_window_title))).has_value();
    }));
    XSetInputFocus(x->display(), window->id, RevertToParent, CurrentTime);
    XSync(x->display(), False);
    // The page enabled the field when it showed hosting on.
    ASSERT_TRUE(type_into(input.get(), std::string(prompt)));
    ASSERT_TRUE(wait_for([&] { return text_of(input.get()) == prompt; })) << tree();
    ASSERT_TRUE(press(send.get()));
    ASSERT_TRUE(wait_for([&] {
      node transcript = by_id(page, "transcript");
      chat = transcript ? lines_of(transcript.get()) : transcript_lines{};
      return chat.lines.size() >= 3 && !chat.streaming;
    })) << tree();
  }

  // Opens the menu and clicks its item.
  bool open_menu_item(const char* menu, const std::string& item) {
    node button = by_id(page, menu);
    if (!button || !press(button.get())) return false;
    node entry;
    wait_for([&] {
      entry = find(page, [&](AtspiAccessible* a) {
        return atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_MENU_ITEM && name_of(a) == item;
      });
      return bool(entry);
    });
    return entry && press(entry.get());
  }

  // The panel's line that says which assistant answers.
  bool assistant_mode_starts_with(const std::string& mode) {
    return wait_for([&] {
      node line = by_id(page, "assistant-mode");
      return line && text_of(line.get()).starts_with(mode);
    });
  }

  // Asks the question and waits until the panel's transcript holds `count`
  // lines.
  std::vector<std::string> ask(const std::string& question, std::size_t count) {
    transcript_lines answers;
    node field, ask_button;
    EXPECT_TRUE(wait_for([&] {
      field = by_id(page, "assistant-input");
      ask_button = by_id(page, "assistant-send");
      return field && ask_button;
    })) << tree();
    if (!field || !ask_button || !type_into(field.get(), question) ||
        !wait_for([&] { return text_of(field.get()) == question; }) || !press(ask_button.get())) {
      ADD_FAILURE() << "the question could not be asked\n" << tree();
      return answers.lines;
    }
    EXPECT_TRUE(wait_for([&] {
      answers = lines_between(page, "assistant-facts", "assistant-form");
      return answers.lines.size() >= count;
    })) << tree();
    return answers.lines;
  }

  // The assistant's switch in its settings, pressed.
  void switch_the_assistant_off() {
    ASSERT_TRUE(open_menu_item("settings-menu-btn", "Assistant…")) << tree();
    node assistant_switch;
    ASSERT_TRUE(wait_for([&] { return bool(assistant_switch = by_id(page, "assistant-switch")); }))
        << tree();
    ASSERT_TRUE(press(assistant_switch.get()));
  }

  testkit::temp_dir dir;
  std::optional<testkit::child_process> hub;
  std::string tiny_name;
  std::uint16_t hub_port = 0;
  std::uint16_t files_port = 0;
  std::optional<test::xvfb_session> x;
  std::optional<test::accessibility_session> buses;
  std::optional<testkit::child_process> app;
  node document;
  AtspiAccessible* page = nullptr;
  std::optional<test::x_window> window;
};

TEST_F(WindowAnswers, TheTinyModelChatsAndTheAssistantAnswersInTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start_local_hub());
  ASSERT_NO_FATAL_FAILURE(start_desktop_session());
  ASSERT_NO_FATAL_FAILURE(launch_program());
  ASSERT_NO_FATAL_FAILURE(accept_privacy_warning());
  ASSERT_NO_FATAL_FAILURE(host_the_tiny_model());

  // A chat turn: the reply is the model's text.
  transcript_lines chat;
  ASSERT_NO_FATAL_FAILURE(send_chat_turn(chat));
  // The message, the reply, and the line under the reply.
  ASSERT_EQ(chat.lines.size(), 3u) << tree();
  EXPECT_EQ(chat.lines[0], prompt);
  const std::string& reply = chat.lines[1];
  EXPECT_TRUE(readable(reply)) << reply;
  EXPECT_TRUE(reply.starts_with(tiny_model_sentence)) << reply;
  EXPECT_NE(chat.lines[2].find(" tok/s (measured)"), std::string::npos) << chat.lines[2];
  // No failure stood in the banner.
  node banner = by_id(page, "error-banner");
  EXPECT_TRUE(!banner || text_of(banner.get()).empty()) << text_of(banner.get());

  // The setup assistant, opened from the Help menu and backed by the hosted
  // model: the tiny model cannot write the assistant's reply object, so the
  // turn reaches it and ends in the schema gap, which the panel says in
  // words.
  ASSERT_TRUE(open_menu_item("help-menu-btn", "Setup assistant…")) << tree();
  ASSERT_TRUE(assistant_mode_starts_with("model-backed")) << tree();
  const std::vector<std::string> model_backed = {
      "Which model should I host?",
      "Built-in help — the model-backed assistant is off/unavailable (schema).",
      "model-backed turn failed (schema) — the next message retries"};
  EXPECT_EQ(ask(model_backed[0], 3), model_backed) << tree();

  // Switched off in its settings, it answers from the built-in help.
  ASSERT_NO_FATAL_FAILURE(switch_the_assistant_off());
  ASSERT_TRUE(open_menu_item("help-menu-btn", "Setup assistant…")) << tree();
  ASSERT_TRUE(assistant_mode_starts_with(
      "Built-in help — the model-backed assistant is off/unavailable (disabled)"))
      << tree();
  const auto answers = ask("What does ram_only mean?", 8);
  ASSERT_EQ(answers.size(), 8u) << tree();
  EXPECT_EQ(answers[3], "What does ram_only mean?");
  EXPECT_EQ(answers[4],
            "Built-in help — the model-backed assistant is off/unavailable (disabled).");
  EXPECT_EQ(answers[5], "built-in help");
  EXPECT_TRUE(answers[6].starts_with("ram_only — ")) << answers[6];
  EXPECT_TRUE(readable(answers[6])) << answers[6];
  EXPECT_EQ(answers[7], "built-in help entry");

  // Closing the window ends the program, hosting and all.
  test::screenshot(x->display(), *window, fs::path(artifacts) / "corvandel-window-answers.png");
  test::request_close(x->display(), window->id);
  EXPECT_EQ(exit_code_of(*app, 120s), 0) << read_text(dir / "app.log");
}

}  // namespace
}  // namespace cvn::desktop
