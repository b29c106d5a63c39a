#pragma once
// The real program's page reached as a user reaches it, through the
// accessibility tree WebKitGTK gives the page: a desktop session of the
// caller's own (a session bus and an accessibility bus beside a virtual
// display), the page's document found by the program's process, and its
// elements found by id and role, pressed through their actions and typed
// into through the keyboard. For the window tests and benchmarks; one
// thread drives it.

#include <atspi/atspi.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "x11_session.hpp"

namespace cvn::desktop::test {

struct g_object_release {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
// One reference to an object of the tree. Its calls go over the
// accessibility bus to the program; a call that fails (the object went away
// with a redraw) answers empty, and the caller looks again.
using node = std::unique_ptr<AtspiAccessible, g_object_release>;

inline std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The element's HTML id, which WebKitGTK gives as the attribute "id".
inline std::string html_id(AtspiAccessible* a) {
  GHashTable* attrs = atspi_accessible_get_attributes(a, nullptr);
  if (!attrs) return {};
  const auto* id = static_cast<const char*>(g_hash_table_lookup(attrs, "id"));
  std::string out = id ? id : "";
  g_hash_table_unref(attrs);
  return out;
}

inline std::string name_of(AtspiAccessible* a) { return take(atspi_accessible_get_name(a, nullptr)); }

inline std::string text_of(AtspiAccessible* a) {
  std::unique_ptr<AtspiText, g_object_release> text(atspi_accessible_get_text_iface(a));
  if (!text) return {};
  const gint n = atspi_text_get_character_count(text.get(), nullptr);
  return n > 0 ? take(atspi_text_get_text(text.get(), 0, n, nullptr)) : std::string();
}

inline std::vector<node> children_of(AtspiAccessible* a) {
  std::vector<node> out;
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    if (node c{atspi_accessible_get_child_at_index(a, i, nullptr)}) out.push_back(std::move(c));
  }
  return out;
}

// The first object under `root` (depth first, `root` included) that
// `match` takes. The page is a few hundred objects deep at most.
inline node find(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match, int depth = 0) {
  if (depth > 64) return {};
  if (match(root)) return node{static_cast<AtspiAccessible*>(g_object_ref(root))};
  for (auto& c : children_of(root)) {
    if (node found = find(c.get(), match, depth + 1)) return found;
  }
  return {};
}

inline node by_id(AtspiAccessible* root, std::string_view id) {
  return find(root, [&](AtspiAccessible* a) { return html_id(a) == id; });
}

// The element's default action: a button's press, a menu item's click.
inline bool press(AtspiAccessible* a) {
  std::unique_ptr<AtspiAction, g_object_release> action(atspi_accessible_get_action_iface(a));
  return action && atspi_action_do_action(action.get(), 0, nullptr);
}

// Types `text` into the field as keystrokes: WebKitGTK gives its fields no
// EditableText, so the field takes the keyboard focus and the registry
// daemon types the string through XTest into the focused window.
inline bool type_into(AtspiAccessible* field, const std::string& text) {
  std::unique_ptr<AtspiComponent, g_object_release> component(atspi_accessible_get_component_iface(field));
  return component && atspi_component_grab_focus(component.get(), nullptr) &&
         atspi_generate_keyboard_event(0, text.c_str(), ATSPI_KEY_STRING, nullptr);
}

// The tree as text, for a failure message.
inline void dump(AtspiAccessible* a, std::string& out, int depth = 0) {
  if (depth > 64 || out.size() > 64 * 1024) return;
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + take(atspi_accessible_get_role_name(a, nullptr)) +
         " #" + html_id(a) + " \"" + name_of(a) + "\" " + text_of(a).substr(0, 120) + "\n";
  for (auto& c : children_of(a)) dump(c.get(), out, depth + 1);
}

// The program's top-level accessible, found by its process id.
inline node application_of(pid_t pid) {
  node desktop{atspi_get_desktop(0)};
  for (auto& app : children_of(desktop.get())) {
    if (atspi_accessible_get_process_id(app.get(), nullptr) == static_cast<guint>(pid)) return std::move(app);
  }
  return {};
}

// Waits for `done`, handing the accessibility bus's queued signals to
// libatspi between looks.
inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  return testkit::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      limit, std::chrono::milliseconds(250));
}

// The program's page once it is in the tree: the web document that holds
// an element of id `marker`. Empty when the program ends or `limit` passes
// first.
inline node page_of(testkit::child_process& program, std::string_view marker, std::chrono::seconds limit) {
  node document;
  wait_for(
      [&] {
        node found = application_of(program.pid());
        if (found)
          document = find(found.get(), [&](AtspiAccessible* a) {
            return atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_DOCUMENT_WEB && by_id(a, marker);
          });
        return document || !program.running();
      },
      limit);
  return document;
}

inline bool has_root_property(Display* d, const char* name) {
  const Atom atom = XInternAtom(d, name, True);
  if (atom == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool set = XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 1024, False, AnyPropertyType, &type,
                                      &format, &count, &after, &data) == Success &&
                   type != None;
  if (data) XFree(data);
  return set;
}

// The buses of a desktop session on the display `x`: a session bus and the
// accessibility bus, started as a desktop session starts them, and libatspi
// connected to them. The programs started afterwards find both through the
// environment this sets (DISPLAY, DBUS_SESSION_BUS_ADDRESS, no
// NO_AT_BRIDGE). Throws when a bus does not come up; its log is in `dir`.
class accessibility_session {
 public:
  accessibility_session(const xvfb_session& x, const fs::path& dir, const fs::path& dbus_daemon,
                        const fs::path& bus_launcher) {
    const fs::path bus_socket = dir / "session-bus";
    bus_.emplace(dbus_daemon,
                 std::vector<std::string>{"--session", "--nofork", "--address=unix:path=" + bus_socket.string()},
                 dir / "bus.log");
    if (!testkit::wait_until([&] { return fs::exists(bus_socket) || !bus_->running(); }, std::chrono::seconds(60)) ||
        !bus_->running())
      throw std::runtime_error("the session bus did not start: " + read_text(dir / "bus.log"));
    ::setenv("DISPLAY", x.name().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus_socket.string()).c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");
    // Once it runs, the launcher names the bus on the display's root window,
    // where the program's toolkit and libatspi look first; asked for on the
    // session bus before that, D-Bus would start a second launcher of its
    // own.
    a11y_.emplace(bus_launcher, std::vector<std::string>{"--launch-immediately"}, dir / "a11y.log");
    if (!testkit::wait_until([&] { return has_root_property(x.display(), "AT_SPI_BUS") || !a11y_->running(); },
                             std::chrono::seconds(60)) ||
        !a11y_->running())
      throw std::runtime_error("the accessibility bus did not start: " + read_text(dir / "a11y.log"));
    if (atspi_init() != 0) throw std::runtime_error("libatspi did not connect");
    // Names, roles and children are read from the program each time: the
    // page changes under the caller faster than their change signals
    // arrive. States stay cached, kept by their signals: libatspi reads a
    // state inside its own signal dispatch, and a state it has to ask the
    // bus for there never comes back.
    atspi_accessible_set_cache_mask(node{atspi_get_desktop(0)}.get(), ATSPI_CACHE_STATES);
  }
  ~accessibility_session() { atspi_exit(); }
  accessibility_session(const accessibility_session&) = delete;
  accessibility_session& operator=(const accessibility_session&) = delete;

 private:
  std::optional<testkit::child_process> bus_;
  std::optional<testkit::child_process> a11y_;
};

}  // namespace cvn::desktop::test
