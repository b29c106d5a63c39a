#pragma once
// The one seam between the GTK main thread and the Asio threads.
//
// GTK and WebKit are touched only on the main thread. An Asio thread that
// needs the window hands a function to post_to_main(), which queues it on
// the main loop's default context (g_main_context_invoke) and returns at
// once. The main thread hands work back by posting onto the Asio executor
// (asio::post); neither side ever waits for the other.

#include <functional>

namespace cvn::desktop::window {

// Runs `fn` on the GTK main thread, soon; never inline on the caller's
// thread unless that is the main thread's own dispatch. An exception that
// escapes `fn` is dropped: none may cross the C main loop.
void post_to_main(std::function<void()> fn);

}  // namespace cvn::desktop::window
