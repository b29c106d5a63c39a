#pragma once
// The public model hub as the model library reaches it: its address, its
// HTTP client, the repository-id check, and the two stateless page commands
// that search it for GGUF repositories and list the quantised GGUF files of
// one repository at its current revision, so that the user can pick a file
// and ask the hub to add it to the catalog.
//
// The hub's address is built in (an HTTPS origin). CVN_MODEL_HUB_URL moves
// it only to a loopback address literal (the tests' fake hub, the run
// command's local hub); any other value is ignored, so nothing outside this
// machine can stand in for the public hub.
//
// The commands take no lock and keep nothing: each call builds its own
// client, sends its requests one after another on the blocking pool (12 s
// each) and answers JSON or one line of text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/desktop/core/model_hub_answers.hpp"
#include "cvn/dns/http_client.hpp"
#include "cvn/types/environment.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view model_hub_url_env = "CVN_MODEL_HUB_URL";
inline constexpr std::chrono::seconds model_hub_timeout{12};
// A client of the model hub follows at most this many redirects per request.
inline constexpr unsigned model_hub_max_redirects = 10;
inline constexpr std::string_view model_hub_user_agent = "corvandel-desktop";

inline constexpr std::size_t search_hits_max = 20;
inline constexpr std::size_t tree_entries_max = 1000;
// An answer larger than this is refused as a broken body; a search of 20
// hits or a tree of 1000 entries is a small fraction of it.
inline constexpr std::size_t model_hub_answer_max_bytes = 32 * 1024 * 1024;

inline constexpr std::string_view invalid_repo_text = "not a valid huggingface repo id";
inline constexpr std::string_view no_tree_text = "hub returned no file tree";

// The model hub's base address without a trailing "/": the loopback address
// of CVN_MODEL_HUB_URL when it names one, else the built-in origin.
std::string model_hub_origin(const env_reader& env = process_env);

// Whether `url` is an http(s) URL whose host is a loopback address literal
// (127.0.0.0/8 or ::1). Names are not trusted: a resolver may map any name
// anywhere.
bool is_loopback_url(const std::string& url);

// A client for model hub calls: the shared name resolver, 12 s per request
// (answer body included), redirects followed. Building a client of these
// settings cannot fail: a bad address fails at the request.
dns::http_client build_model_hub_client();

// The file rows of a tree answer (an array), smallest first, ties in the
// answer's order: entries whose `path` ends in ".gguf", with a non-negative
// integer `size`, an `lfs` object with a 64-byte text `oid`, and a path that
// names a quantisation.
nlohmann::json gguf_file_rows(const nlohmann::json& tree);

// One exchange whose answer is JSON, read whole (at most
// model_hub_answer_max_bytes). Blocking: run it on the blocking pool.
struct json_exchange {
  enum class step {
    unsent,      // no answer: the request could not be built or sent, or timed out before the head
    status,      // an answer with status 400 to 599; its body is not read
    body,        // the body broke off or is not JSON
    done,        // `value` holds the answer
  } reached = step::unsent;
  std::string failure;  // the HTTP client's failure description, for all but done
  int status = 0;
  nlohmann::json value;
};
json_exchange exchange_json(const dns::http_client& client, const dns::http_request& req);

// The page's name and argument keys of these commands, in the order they are read.
namespace commands {
inline constexpr command_signature<std::string> hf_search_models{"hf_search_models", {"query"}};
inline constexpr command_signature<std::string> hf_list_ggufs{"hf_list_ggufs", {"repo"}};
}  // namespace commands

// The page commands; `origin` is the model hub's base address.
asio::awaitable<body_result> hf_search_models_command(command_context ctx, std::string query, std::string origin);
asio::awaitable<body_result> hf_list_ggufs_command(command_context ctx, std::string repo, std::string origin);

}  // namespace cvn::desktop
