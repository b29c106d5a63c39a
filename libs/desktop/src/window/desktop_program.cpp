#include "cvn/desktop/window/desktop_program.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/core/desktop_runtime.hpp"
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/desktop/program/program_core.hpp"
#include "cvn/desktop/window/main_window.hpp"
#include "cvn/desktop/window/single_instance.hpp"
#include "cvn/node/data_dir.hpp"

namespace cvn::desktop::window {
namespace {

constexpr int exit_no_display = 1;
constexpr int exit_instance = 1;
constexpr int exit_shell_failed = 101;

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// The desktop's default handler for a URL, given the URL as one argument:
// no shell ever sees it.
result<void, link_error> launch_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  if (!error) return unexpected(link_error{link_errc::handler_not_started, {}});
  link_error failed{link_errc::handler_failed, error->message};
  g_error_free(error);
  return unexpected(std::move(failed));
}

}  // namespace

int run_desktop_program(int argc, char** argv) {
  if (!has_display()) {
    std::fputs("corvandel: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); the desktop window needs one\n",
               stderr);
    return exit_no_display;
  }

  // The web view paints in software (see main_window.cpp); its DMA-BUF
  // renderer would still load a GL stack and its worker threads into this
  // process (about 50 MB resident). Set before any thread starts; a value
  // the user set stays.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

  const auto data_dir = node::resolve_data_dir();
  if (auto ec = node::create_data_dir(data_dir)) {
    std::fprintf(stderr, "corvandel: cannot create the data directory %s: %s\n", data_dir.c_str(),
                 ec.message().c_str());
    return exit_instance;
  }

  // The focus request arrives on the instance thread; the window exists by
  // the time a request can be served, or the request is dropped.
  std::shared_ptr<main_window> window;
  std::mutex window_mutex;
  auto claim = claim_instance(data_dir, [&window, &window_mutex] {
    std::lock_guard lock(window_mutex);
    if (window) window->request_focus();
  });
  if (!claim) {
    std::fprintf(stderr, "corvandel: %s\n", display_text(claim.error()).c_str());
    return exit_instance;
  }
  if (std::holds_alternative<handed_over>(*claim)) return 0;

  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("corvandel desktop shell failed to start: the display cannot be opened\n", stderr);
    return exit_shell_failed;
  }

  desktop_runtime runtime;
  link_opener opener(std::string(builtin_hub_url()), launch_default_handler);
  auto made = main_window::create(std::move(opener));
  if (!made) {
    std::fprintf(stderr, "corvandel desktop shell failed to start: %s\n",
                 std::string(display_text(made.error())).c_str());
    return exit_shell_failed;
  }
  {
    std::lock_guard lock(window_mutex);
    window = *made;
  }

  auto core = start_program_core(runtime, data_dir, built_in_hub_service(), window);
  auto commands = std::move(core.commands);
  window->set_dispatcher(commands);
  window->load_page();

  gtk_main();

  // The window has closed: unfinished commands end with the process. Blocking
  // calls in flight (a transfer with minutes left) are not waited for.
  runtime.stop_executor();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace cvn::desktop::window
