#pragma once
// Running a prepared chat request on the executor: attempts with the retry
// rule, and the JSON reply or the server-sent-event frames. Shared by the
// connection code of the server; no socket here, so tests can drive it.

#include <cstdint>
#include <functional>
#include <string>

#include "cvn/gateway/executor.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::gateway::detail {

// Ties a running request to its client, on the connection's strand: when the
// client goes away the current event stream is closed, which tells the
// executor to stop, and no further attempt starts.
struct client_link {
  bool gone = false;
  event_stream* current = nullptr;  // the attempt's stream while one is read

  void client_left() {
    gone = true;
    if (current) current->close();
  }
};

struct json_reply {
  unsigned status = 200;
  std::string body;
};

// The non-streamed completion: a chat.completion object or an error body.
asio::awaitable<json_reply> run_plain_completion(executor& ex, execution_request request, client_link& link);

// Sends one frame; false when the client is gone.
using frame_writer = std::function<asio::awaitable<bool>(std::string frame)>;

// The streamed completion: first chunk, text chunks, then the final chunk and
// "[DONE]" or one error frame.
asio::awaitable<void> run_streamed_completion(executor& ex, execution_request request, client_link& link,
                                              frame_writer write);

// JSON documents of the replies.
std::string error_body(std::string_view code, std::string_view message, bool retryable);
std::string model_list_body(const std::vector<std::pair<std::string, std::uint32_t>>& models);

}  // namespace cvn::gateway::detail
