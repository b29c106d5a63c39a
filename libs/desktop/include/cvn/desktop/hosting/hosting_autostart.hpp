#pragma once
// Hosting autostart: after the program starts, hosting resumes when the user
// left it on (the marker file `hosting.autostart` or the consent row
// "hosting-autostart" of this installation), with up to five attempts after
// the waits of the environment (5 s, 30 s, 120 s, 600 s, 1800 s).
//
// One detached task per process, started by the setup after the desktop
// state exists. It takes the state's parts only to look (never across a
// wait or the switch), tests its conditions again before every attempt, and
// reports only through "host.autostart" events on the desktop's recorder.

#include <functional>

#include "cvn/desktop/core/dispatcher.hpp"

namespace cvn::desktop {

// How an attempt switches hosting on; set_hosting(ctx, true) unless a test
// gives its own.
using autostart_switch = std::function<asio::awaitable<body_result>(command_context ctx)>;

// Ends silently when hosting is on already, or when neither the marker nor
// the consent row is there (an unreadable store or identity counts as no
// row); otherwise switches on: "resumed" (info, with the attempt), or
// "retry_scheduled" (info, with the error) after attempts 1 to 4 and
// "gave_up" (warn) after the fifth.
asio::awaitable<void> hosting_autostart_task(command_context ctx, autostart_switch switch_on = {});

// Spawns the task on `ex`, detached; an escaped exception is recorded.
void start_hosting_autostart(command_context ctx, asio::any_io_executor ex);

}  // namespace cvn::desktop
