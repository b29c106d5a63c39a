#pragma once
// Test support for running the real program on a virtual X display: an Xvfb
// server of the test's own, finding a top-level window by its title, taking
// a screenshot of it, asking it to close, and the resident memory and the
// processor time of a process tree.

#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/run_until.hpp"

namespace cvn::desktop::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An Xvfb server on a display number it picks itself (-displayfd). Servers
// that start at the same moment can race for one number; the loser exits,
// so a server that is gone once its display answers is started again.
class xvfb_session {
 public:
  static constexpr int attempts = 5;

  xvfb_session(const fs::path& xvfb, const fs::path& log) {
    for (int attempt = 0; attempt < attempts && !display_handle_; ++attempt) start(xvfb, log);
  }
  ~xvfb_session() {
    if (display_handle_) XCloseDisplay(display_handle_);
  }

  bool ready() const noexcept { return display_handle_ != nullptr; }

 private:
  void start(const fs::path& xvfb, const fs::path& log) {
    server_ = std::make_unique<testkit::child_process>(
        xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x900x24", "-nolisten", "tcp"}, log);
    display_.clear();
    // The number arrives as a line of its own among the server's messages.
    testkit::wait_until([&] {
      std::istringstream lines(read_text(log));
      std::string line;
      while (display_.empty() && std::getline(lines, line)) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + line;
      }
      return !display_.empty() || !server_->running();
    }, std::chrono::seconds(30));
    if (display_.empty() || !server_->running()) return;
    testkit::wait_until([&] {
      display_handle_ = XOpenDisplay(display_.c_str());
      return display_handle_ != nullptr || !server_->running();
    }, std::chrono::seconds(30));
    // A display that answers while our server is gone belongs to another.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (display_handle_ && !server_->running()) {
      XCloseDisplay(display_handle_);
      display_handle_ = nullptr;
    }
  }

 public:
  const std::string& name() const noexcept { return display_; }
  Display* display() const noexcept { return display_handle_; }

 private:
  std::unique_ptr<testkit::child_process> server_;
  std::string display_;
  Display* display_handle_ = nullptr;
};

struct x_window {
  Window id = 0;
  int width = 0;
  int height = 0;
};

inline std::string utf8_title(Display* d, Window w) {
  Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

// The mapped top-level window with exactly this title.
inline std::optional<x_window> find_window(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::optional<x_window> found;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (utf8_title(d, children[i]) == title) found = x_window{children[i], a.width, a.height};
  }
  if (children) XFree(children);
  return found;
}

// Saves the window's pixels as PNG; returns how many distinct colours it has.
inline std::size_t screenshot(Display* d, const x_window& w, const fs::path& png) {
  XImage* img = XGetImage(d, w.id, 0, 0, static_cast<unsigned>(w.width), static_cast<unsigned>(w.height), AllPlanes,
                          ZPixmap);
  if (!img) return 0;
  std::vector<guchar> rgb(static_cast<std::size_t>(w.width) * w.height * 3);
  std::set<unsigned long> colours;
  for (int y = 0; y < w.height; ++y) {
    for (int x = 0; x < w.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      if (colours.size() < 4096) colours.insert(p);
      guchar* out = &rgb[(static_cast<std::size_t>(y) * w.width + x) * 3];
      out[0] = static_cast<guchar>((p & img->red_mask) >> 16);
      out[1] = static_cast<guchar>((p & img->green_mask) >> 8);
      out[2] = static_cast<guchar>(p & img->blue_mask);
    }
  }
  XDestroyImage(img);
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w.width, w.height, w.width * 3,
                                           nullptr, nullptr);
  fs::create_directories(png.parent_path());
  gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return colours.size();
}

// What a window manager sends when the user closes the window.
inline void request_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

struct tree_memory {
  std::uint64_t rss_bytes = 0;  // resident pages, shared ones counted in each process
  std::uint64_t pss_bytes = 0;  // shared pages divided among their users
};

// A process and all its descendants.
inline std::set<pid_t> process_tree_of(pid_t root) {
  std::map<pid_t, pid_t> parent_of;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream status(read_text(entry.path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) parent_of[std::stoi(name)] = std::stoi(line.substr(5));
    }
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent_of) {
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// Resident memory of a process and all its descendants.
inline tree_memory tree_memory_of(pid_t root) {
  tree_memory total;
  for (pid_t pid : process_tree_of(root)) {
    std::istringstream rollup(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Rss:")) total.rss_bytes += std::stoull(line.substr(4)) * 1024;
      if (line.starts_with("Pss:")) total.pss_bytes += std::stoull(line.substr(4)) * 1024;
    }
  }
  return total;
}

// Processor time (user plus system, in clock ticks) that each process of the
// tree below `root` has used, with its command name.
struct process_time {
  std::string name;
  std::uint64_t ticks = 0;
};
inline std::map<pid_t, process_time> tree_times_of(pid_t root) {
  std::map<pid_t, process_time> out;
  for (pid_t pid : process_tree_of(root)) {
    // "pid (name) state ppid ...": utime and stime are fields 14 and 15,
    // the 12th and 13th after the name.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::uint64_t ticks = 0;
    for (int i = 0; i < 13 && rest >> field; ++i) {
      if (i >= 11) ticks += std::stoull(field);
    }
    out[pid] = process_time{stat.substr(open + 1, close - open - 1), ticks};
  }
  return out;
}

// The processor use of the tree below `root` over `window`, in percent of
// one core: the root itself, its web processes (named WebKit...), and the
// rest (the engines it started). A process that starts within the window
// counts from zero; one that ends within it is left out.
struct tree_cpu {
  double program_percent = 0;
  double web_percent = 0;
  double other_percent = 0;
};
inline tree_cpu tree_cpu_over(pid_t root, std::chrono::seconds window) {
  const auto before = tree_times_of(root);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const auto after = tree_times_of(root);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double tick_seconds = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  tree_cpu out;
  for (const auto& [pid, now] : after) {
    const auto was = before.find(pid);
    const std::uint64_t used = was == before.end() || was->second.ticks > now.ticks ? now.ticks
                                                                                    : now.ticks - was->second.ticks;
    const double percent = static_cast<double>(used) * tick_seconds / seconds * 100;
    if (pid == root) {
      out.program_percent += percent;
    } else if (now.name.starts_with("WebKit")) {
      out.web_percent += percent;
    } else {
      out.other_percent += percent;
    }
  }
  return out;
}

}  // namespace cvn::desktop::test
