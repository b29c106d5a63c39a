#pragma once
// The model library's page commands: the model list behind the picker
// (list_models), this machine's hardware (analyze_hardware), choosing a
// model (select_model, which downloads it when needed and re-hosts),
// fetching the catalog's first model file (download_model) and asking the
// hub to add a model hub file to the catalog (request_model). The model hub
// search and listing are in model_hub.hpp.
//
// What the commands need from outside the model library comes in through
// model_library_options: the key the catalog is trusted under, the model
// hub's address, the wall clock of the size cache, and the hosting switch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/page_arguments.hpp"

namespace cvn::desktop {

// What selection asks of hosting. Each member may be empty (hosting not in
// this build): then nothing is hosted, stopping only drops the record, and
// starting fails with the unavailable text.
struct hosting_switch {
  // The profile id the running hosting serves; nothing when hosting is off
  // or serves nothing. The caller holds the hosting part.
  std::function<std::optional<std::string>(const hosting_part&)> served_profile;
  // Stops the running hosting for a re-host, under hosting's switch: takes
  // the hosting record out of the hosting part, signals its tasks to stop
  // and waits for the node to shut down. Leaves the autostart marker, its
  // row and the other hosting members as they are.
  std::function<asio::awaitable<void>(command_context)> stop;
  // set_hosting with `on` true: takes hosting's switch itself; its answer or
  // failure is passed on unchanged.
  std::function<asio::awaitable<body_result>(command_context)> start;
};

struct model_library_options {
  // The model hub's base address (model_hub_origin()).
  std::string model_hub;
  hosting_switch hosting;
  // Milliseconds since the Unix epoch; the model list's size cache ages by it.
  std::function<std::int64_t()> wall_clock_ms;
  // The model list's pause before its one retry of a failed catalog fetch.
  std::chrono::milliseconds catalog_retry_pause{1000};
  // The model list's limit on each size (HEAD) request. The list holds the
  // library's part across them, so a silent server must not hold the other
  // library commands for long: well below the page's 15 s poll.
  std::chrono::milliseconds size_query_limit{5000};
};

// The model hub of model_hub_origin(), the system clock, the production
// pauses; no hosting switch. The hub's key is the context's hub service's.
model_library_options default_model_library_options();

inline constexpr std::string_view catalog_error_event = "catalog.error";
inline constexpr std::string_view model_request_event = "model.request";
inline constexpr std::string_view catalog_requests_path = "/api/v1/catalog/requests";
inline constexpr std::string_view request_invalid_text = "request payload failed validation";
inline constexpr std::string_view privacy_first_text = "accept the privacy disclosure first";

// The page's name and argument keys of these commands, in the order they are read.
namespace commands {
inline constexpr command_signature<> list_models{"list_models", {}};
inline constexpr command_signature<> analyze_hardware{"analyze_hardware", {}};
inline constexpr command_signature<std::string> select_model{"select_model", {"profileId"}};
inline constexpr command_signature<> download_model{"download_model", {}};
inline constexpr command_signature<nlohmann::json> request_model{"request_model", {"payload"}};
}  // namespace commands

// The page's model list: every active catalog profile joined with this
// machine's hardware, the model files on disk, the census and the size
// cache, in the picker's order. Holds the library's part for the whole call.
asio::awaitable<body_result> list_models_command(command_context ctx, model_library_options options);

// {cpu_cores, gpu: null or {name, vram_mb}, ram_mb} of the once-probed
// hardware; takes no lock and never fails.
asio::awaitable<body_result> analyze_hardware_command(command_context ctx);

// Selects `profile_id`: its model file is made present and verified (with
// "download" events) while the old model keeps serving, then hosting is
// stopped, the selection saved and hosting started with it. Already hosting
// exactly that profile: answers {hosting: true, profile_id} at once.
asio::awaitable<body_result> select_model_command(command_context ctx, std::string profile_id,
                                                  model_library_options options);

// Makes the catalog's first profile's model file present and verified (with
// "download" events), then selects it in memory only and records it as the
// state's artifact. Answers {bytes, display_name, path, profile_id}.
asio::awaitable<body_result> download_model_command(command_context ctx, model_library_options options);

// The body posted to the hub: the eight members, names in byte order.
nlohmann::json model_request_body(const model_request& r);

// Checks the payload, records "model.request", posts it unsigned to the
// hub's catalog requests and answers the hub's JSON unchanged.
asio::awaitable<body_result> request_model_command(command_context ctx, nlohmann::json payload);

}  // namespace cvn::desktop
