#pragma once
// The records the engine server's answers are read into. Reading is strict:
// unknown members are skipped; a repeated member, a missing required one, a
// wrong type, an integer out of range or with a fraction, and trailing text
// fail the whole read. Optional members treat null as absent; members with a
// default take it only when absent (null fails). Codecs only: no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn::runtime {

// GET /v1/models
struct models_response {
  std::vector<nlohmann::json> data;  // default: empty
};

// The context one request has on the served model: `meta.n_ctx` of the
// first entry of `data`, which the engine server fills with its per-sequence
// context (already capped by the model's training context). Absent unless it
// is an integer from 1 to 2^32-1.
std::optional<std::uint32_t> served_context_tokens(const models_response& models);

// POST /tokenize
struct tokenize_response {
  std::vector<std::uint32_t> tokens;  // required
};

// POST /detokenize
struct detokenize_response {
  std::string content;  // required
};

struct logprob_entry {
  std::optional<std::uint32_t> id;
  std::optional<std::vector<std::uint8_t>> bytes;
};

struct choice_logprobs {
  std::vector<logprob_entry> content;  // default: empty
};

struct usage {
  std::uint64_t prompt_tokens = 0;      // default 0
  std::uint64_t completion_tokens = 0;  // default 0
};

struct choice {
  std::string text;  // required
  std::optional<choice_logprobs> logprobs;
};

// POST /v1/completions without streaming
struct completions_response {
  std::vector<choice> choices;  // required
  std::optional<usage> usage_;  // "usage"
};

struct stream_choice {
  std::string text;  // default ""
  std::optional<choice_logprobs> logprobs;
  std::optional<std::string> finish_reason;
};

struct stream_timings {
  std::optional<std::uint64_t> prompt_n;
  std::optional<double> prompt_ms;
  std::optional<std::uint64_t> predicted_n;
  std::optional<double> predicted_ms;
};

// The data of one server-sent event of a streamed completion.
struct stream_chunk {
  std::vector<stream_choice> choices;  // default: empty
  std::optional<stream_timings> timings;
  std::optional<nlohmann::json> error;  // any value but null
};

cvn::result<models_response, cvn::json_error> read_models_response(std::string_view text);
cvn::result<tokenize_response, cvn::json_error> read_tokenize_response(std::string_view text);
cvn::result<detokenize_response, cvn::json_error> read_detokenize_response(std::string_view text);
cvn::result<completions_response, cvn::json_error> read_completions_response(std::string_view text);
cvn::result<stream_chunk, cvn::json_error> read_stream_chunk(std::string_view text);

}  // namespace cvn::runtime
