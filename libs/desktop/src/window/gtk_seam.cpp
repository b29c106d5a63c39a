#include "window/gtk_seam.hpp"

#include <glib.h>

#include <memory>

namespace cvn::desktop::window {
namespace {

gboolean run_once(gpointer data) noexcept {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void free_fn(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  // The main context takes the function; free_fn releases it after the run.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, owned.release(), free_fn);
}

}  // namespace cvn::desktop::window
