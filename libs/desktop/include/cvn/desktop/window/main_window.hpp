#pragma once
// The window "main": a GTK window holding one web view that shows only the
// embedded page, served through the app:// scheme, and the script bridge
// through which the page calls commands and receives events.
//
// The bridge puts one frozen global object, `window.corvandel`, into the
// page before the page's own script runs:
//   invoke(command, args) -> Promise: resolves with the command's JSON answer
//       or rejects with its failure text. `args` travels as JSON text.
//   listen(event, handler) -> Promise<unlisten>: the handler receives
//       {event, payload} for each event of that name.
//   close() -> Promise: closes the window, which ends the program.
// Every message from the page is checked for its shape and for the page's
// origin before anything acts on it.
//
// Lockdown: navigation away from the page's origin and new windows are
// refused, no window can be created from the page, the context menu and the
// developer tools are off, scripts cannot open windows, and the web process
// runs in its sandbox.
//
// Created and driven on the GTK main thread; emit_event, open_url and
// request_focus may be called from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/link_policy.hpp"
#include "cvn/desktop/core/shell_host.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop::window {

// Why the window could not be built.
enum class window_errc {
  bridge_not_registered = 1,  // WebKit refused the script bridge's message handler
};

constexpr std::string_view display_text(window_errc e) noexcept {
  switch (e) {
    case window_errc::bridge_not_registered:
      return "the script bridge could not be registered";
  }
  return "the window could not be built";
}

class main_window final : public shell_host {
 public:
  // Builds the window and its web view (main thread, after gtk_init). The
  // page is not loaded yet.
  static result<std::shared_ptr<main_window>, window_errc> create(link_opener opener);
  ~main_window() override;

  // Main thread: the dispatcher that answers the page's calls; set before
  // load_page.
  void set_dispatcher(std::shared_ptr<dispatcher> d);
  // Main thread: shows the window and loads the page.
  void load_page();

  // Any thread: asks the window to take the input focus, unless minimised.
  void request_focus();

  void emit_event(std::string_view event, std::string payload_json) override;
  result<void, link_error> open_url(const std::string& url) override;

  struct impl;

 private:
  explicit main_window(std::shared_ptr<impl> p) : impl_(std::move(p)) {}
  std::shared_ptr<impl> impl_;
};

}  // namespace cvn::desktop::window
