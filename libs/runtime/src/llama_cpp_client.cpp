/*
 * Implements an inference runtime that talks to a llama.cpp HTTP server over loopback. Every
 * non-streamed call (model list, tokenize, detokenize, one-token completion) goes through the
 * private `request` routine, which parses the base URL, sends one request bounded by the
 * configured timeout and turns transport, status and parse failures into runtime errors. Streamed
 * decoding hands out a llama_stream that holds the client through shared_from_this, sends its
 * completion request on the first next() call, and turns server-sent events into stream items
 * through a shared decode state. Both paths write prefill and decode rates into the same mutable
 * throughput record. The client must be owned by a shared_ptr, as new_sidecar_client does, because
 * every operation calls shared_from_this.
 */
#include "cvn/runtime/llama_cpp_client.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "cvn/runtime/engine_records.hpp"
#include "cvn/runtime/engine_supervisor.hpp"
#include "cvn/runtime/stream_decoder.hpp"
#include "cvn/runtime/throughput_record.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/http_status.hpp"
#include "cvn/types/json_writer.hpp"
#include "cvn/types/text.hpp"
#include "cvn/types/wall_clock.hpp"
#include "loopback_http.hpp"

namespace cvn::runtime {
namespace {

using clock = std::chrono::steady_clock;
using ids = std::vector<std::uint32_t>;

// Answer bodies kept in api errors are cut to this many characters; exceeds_context relies on its
// type string falling inside them.
constexpr std::size_t max_error_body_chars = 300;
// Cancel uses this fixed limit instead of the configured timeout.
constexpr std::chrono::seconds cancel_timeout{2};

// Whole microseconds since `start` as milliseconds; 0 below 1 µs.
double elapsed_ms(clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
  // For example 1500 µs gives 1.5 ms; returning 0 lets callers skip a rate update that would
  // divide by zero.
  return us >= 1 ? static_cast<double>(us) / 1000.0 : 0.0;
}

// A timeout reports the whole milliseconds since the exchange began; any other transport failure
// keeps its text as an http error.
runtime_error from_transport(const detail::transport_failure& f, clock::time_point start) {
  if (f.timed_out) return runtime_error::timeout(whole_ms_since(start));
  return runtime_error::http(f.text);
}

// The code of an error answer: error.code when it is a string, else error
// when that is a string, else "unknown".
std::string error_body_code(std::string_view body) {
  // Input that is not JSON, or not a JSON object, yields "unknown"; so does
  // {"error":{"code":500}}, because a numeric code is not a string.
  auto v = cvn::parse_json(body);
  if (!v || !v->is_object()) return "unknown";
  const auto e = v->find("error");
  if (e == v->end()) return "unknown";
  if (e->is_object()) {
    const auto c = e->find("code");
    if (c != e->end() && c->is_string()) return c->get<std::string>();
    return "unknown";
  }
  if (e->is_string()) return e->get<std::string>();
  return "unknown";
}

// The status is narrowed to 16 bits, and only the first max_error_body_chars characters of the
// body are kept.
runtime_error api_error(unsigned status, std::string_view body) {
  return runtime_error::api(static_cast<std::uint16_t>(status), error_body_code(body),
                            cvn::truncate_chars(body, max_error_body_chars));
}

// Each id is written as 4 little-endian bytes, so the hash does not depend on host byte order; for
// example id 258 becomes 02 01 00 00.
std::string prefix_hash(const ids& tokens) {
  std::string bytes;
  bytes.reserve(tokens.size() * 4);
  for (auto t : tokens) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((t >> (8 * i)) & 0xFF);
  }
  return cvn::sha256_hex(std::string_view(bytes));
}

// Declared ahead so llama_stream can hold the client; the stream's methods are defined after the
// class so they can reach its accessors.
class llama_cpp_client;

// One streamed completion. Owned by its consumer; holds the client alive.
class llama_stream final : public decode_stream {
 public:
  // Only builds the request body; nothing is sent until the first next() call.
  llama_stream(std::shared_ptr<const llama_cpp_client> client, ids prompt, engine_sampling sampling,
               std::uint32_t max_tokens, std::chrono::nanoseconds time_limit);
  asio::awaitable<std::optional<stream_item>> next() override;

 private:
  // Ends the stream. It may first yield one held timings event, and it records a decode rate at
  // most once.
  std::optional<stream_item> finish();

  // Keeps the client, and so its config and throughput record, alive for as long as the stream
  // exists.
  std::shared_ptr<const llama_cpp_client> client_;
  // State shared with parse_stream_chunk: token count, limit, eos, done flag and held timings.
  decode_stream_state state_;
  // The JSON body built once in the constructor and sent on the first next() call.
  std::string body_;
  // Reported as an error on the first next() call rather than thrown from the constructor.
  bool empty_prompt_ = false;
  // Ensures the completion request is sent at most once.
  bool started_request_ = false;
  // Set once the stream has returned its final nullopt; every later call returns nullopt straight
  // away.
  bool ended_ = false;
  // Construction time: the origin of the request deadline, of timeout reports and of the fallback
  // decode rate.
  clock::time_point started_;
  std::chrono::nanoseconds time_limit_;
  // The open connection. Resetting it closes the connection, which is done once the stream ends.
  std::optional<detail::streamed_response> response_;
  // Buffers raw body bytes until complete server-sent events can be taken from it.
  sse_event_buffer events_;
};

class llama_cpp_client final : public inference_runtime, public std::enable_shared_from_this<llama_cpp_client> {
 public:
  explicit llama_cpp_client(sidecar_client_config config) : config_(std::move(config)) {}

  runtime_descriptor descriptor() const override {
    // Without pins, it reports the unpinned engine version and a hash of 64 '0' characters.
    auto d = config_.pinned ? runtime_descriptor::make("llama.cpp", config_.pinned->first, config_.pinned->second)
                            : runtime_descriptor::make("llama.cpp", std::string(unpinned_engine_version),
                                                       std::string(64, '0'));
    // The pinned pair comes from the built-in pins, so a refusal here is a
    // fault of the program, not a result.
    if (!d) std::terminate();
    return std::move(*d);
  }

  // An empty profile is rejected before any request is made. Querying /v1/models confirms the
  // server answers and supplies the served context size. Handle numbers come from an atomic
  // counter starting at 1, so concurrent loads still get distinct numbers.
  asio::awaitable<runtime_result<model_handle>> load(std::string profile_id) override {
    // Keeps the client alive across the suspension points below; the same holds in every
    // operation.
    auto self = shared_from_this();
    if (profile_id.empty()) co_return unexpected(runtime_error::invalid_profile(""));
    std::string path = "/v1/models";
    std::optional<std::string> no_body;
    auto r = co_await request<models_response>(detail::http::verb::get, std::move(path), std::move(no_body),
                                               read_models_response);
    if (!r) co_return unexpected(std::move(r).error());
    co_return model_handle{std::move(profile_id), next_handle_.fetch_add(1), served_context_tokens(*r)};
  }

  asio::awaitable<runtime_result<ids>> tokenize(std::string text) override {
    auto self = shared_from_this();
    // Sends {"content": text}; the ids come back in the tokenize response.
    std::optional<std::string> body = cvn::compact_json(nlohmann::json{{"content", std::move(text)}});
    std::string path = "/tokenize";
    auto r = co_await request<tokenize_response>(detail::http::verb::post, std::move(path), std::move(body),
                                                 read_tokenize_response);
    if (!r) co_return unexpected(std::move(r).error());
    co_return std::move(r->tokens);
  }

  asio::awaitable<runtime_result<std::string>> detokenize(ids tokens) override {
    auto self = shared_from_this();
    std::optional<std::string> body = cvn::compact_json(nlohmann::json{{"tokens", std::move(tokens)}});
    std::string path = "/detokenize";
    auto r = co_await request<detokenize_response>(detail::http::verb::post, std::move(path), std::move(body),
                                                   read_detokenize_response);
    if (!r) co_return unexpected(std::move(r).error());
    co_return std::move(r->content);
  }

  // Sends a one-token, non-streamed completion so that the server evaluates the whole span. The
  // model handle is ignored. The span returned covers [0, size) and is keyed by the hash of its
  // ids.
  asio::awaitable<runtime_result<prefix_span>> prefill(model_handle, ids tokens) override {
    auto self = shared_from_this();
    if (tokens.empty()) co_return unexpected(runtime_error::malformed("prefill of empty token span"));
    const auto start = clock::now();
    std::optional<std::string> body =
        cvn::compact_json(nlohmann::json{{"max_tokens", 1}, {"prompt", tokens}, {"stream", false}});
    std::string path = "/v1/completions";
    auto r = co_await request<completions_response>(detail::http::verb::post, std::move(path), std::move(body),
                                                    read_completions_response);
    if (!r) co_return unexpected(std::move(r).error());
    // Prefers the server's own prompt-token count; for example 512 tokens in 128 ms sets a prefill
    // rate of 4 tokens/ms.
    const std::uint64_t evaluated = r->usage_ ? r->usage_->prompt_tokens : tokens.size();
    if (const double ms = elapsed_ms(start); evaluated != 0 && ms > 0.0) {
      throughput_.set_prefill(static_cast<double>(evaluated) / ms);
    }
    co_return prefix_span{prefix_hash(tokens), 0, static_cast<std::uint32_t>(tokens.size())};
  }

  asio::awaitable<runtime_result<std::uint32_t>> decode_step(model_handle, ids prefix,
                                                             engine_sampling sampling) override {
    auto self = shared_from_this();
    co_return co_await step(std::move(prefix), sampling);
  }

  // Drains a stream. Ending normally returns the tokens so far; an error item returns only the
  // error and drops the collected tokens; timings and other non-token items are skipped.
  asio::awaitable<runtime_result<ids>> decode(model_handle model, ids prompt, engine_sampling sampling,
                                              std::uint32_t max_tokens, std::chrono::nanoseconds time_limit) override {
    auto self = shared_from_this();
    auto stream = decode_stream_events(std::move(model), std::move(prompt), sampling, max_tokens, time_limit);
    ids out;
    // Capped so that a very large max_tokens does not preallocate a huge vector.
    out.reserve(std::min<std::uint32_t>(max_tokens, 1024));
    for (;;) {
      auto item = co_await stream->next();
      if (!item) co_return out;
      if (!*item) co_return unexpected(std::move(*item).error());
      if (const auto* t = std::get_if<stream_token>(&**item)) out.push_back(t->id);
    }
  }

  // The model handle is ignored; the stream does no work until its first next() call.
  std::unique_ptr<decode_stream> decode_stream_events(model_handle, ids prompt, engine_sampling sampling,
                                                      std::uint32_t max_tokens,
                                                      std::chrono::nanoseconds time_limit) override {
    return std::make_unique<llama_stream>(shared_from_this(), std::move(prompt), sampling, max_tokens, time_limit);
  }

  measured_throughput throughput() const override { return throughput_.get(); }

  // A request of its own, with its own time limit: it does not wait behind
  // the client's other work, and on the caller's executor it blocks nothing.
  asio::awaitable<runtime_result<void>> cancel(task_id task) override {
    auto self = shared_from_this();
    auto target = detail::parse_base_url(config_.base_url);
    if (!target) co_return unexpected(runtime_error::http("cancel build failed: " + target.error()));
    nlohmann::json body = {{"task_id", task.value}};
    const auto start = clock::now();
    // Only the status line and headers are read; the connection closes when `response` goes out of
    // scope.
    detail::http_call call{detail::http::verb::post, "/cancel", config_.bearer_token, cvn::compact_json(body),
                           start + cancel_timeout};
    detail::streamed_response response;
    auto status = co_await response.start(std::move(*target), std::move(call));
    if (!status) co_return unexpected(from_transport(status.error(), start));
    co_return runtime_result<void>{};  // any answer, 404 of a server without the route included
  }

  // Produces up to n tokens, one completion request each, with fixed sampling. Every step re-sends
  // the whole context plus the tokens generated so far. The configured timeout bounds the whole
  // loop and is checked before each step. Reaching eos stops the loop, and the eos token is not
  // returned.
  asio::awaitable<runtime_result<ids>> decode_steps(model_handle, ids prefix, std::uint32_t n) override {
    auto self = shared_from_this();
    ids out;
    if (n == 0) co_return out;
    const auto start = clock::now();
    const engine_sampling greedy{std::nullopt, 1.0F, 1.0F, 40};
    ids context = std::move(prefix);
    out.reserve(n);
    const auto eos = config_.vocabulary ? config_.vocabulary->eos_token_id : std::nullopt;
    while (out.size() < n) {
      if (clock::now() - start >= config_.timeout) co_return unexpected(runtime_error::timeout(whole_ms_since(start)));
      // A copy, because step consumes its argument and the context is still needed for the next
      // round.
      ids sent = context;
      auto id = co_await step(std::move(sent), greedy);
      if (!id) co_return unexpected(std::move(id).error());
      if (eos && *id == *eos) break;
      context.push_back(*id);
      out.push_back(*id);
    }
    co_return out;
  }

  // Shared with the streams.
  const sidecar_client_config& config() const noexcept { return config_; }
  // Returns a mutable reference from a const method because the field is mutable; streams write
  // their rates through it.
  throughput_record& throughput_cell() const noexcept { return throughput_; }

 private:
  // The request routine of every non-streamed call.
  template <class T, class Read>
  asio::awaitable<runtime_result<T>> request(detail::http::verb method, std::string path,
                                             std::optional<std::string> body, Read read) const {
    const auto start = clock::now();
    auto target = detail::parse_base_url(config_.base_url);
    if (!target) co_return unexpected(runtime_error::http(target.error()));
    detail::http_call call{method, path, config_.bearer_token, std::move(body), start + config_.timeout};
    auto sent = co_await detail::send_request(std::move(*target), std::move(call));
    if (!sent) co_return unexpected(from_transport(sent.error(), start));
    if (!is_http_success(sent->reply.status)) co_return unexpected(api_error(sent->reply.status, sent->reply.body));
    if (sent->body_failure) co_return unexpected(runtime_error::http("body read failed: " + sent->body_failure->text));
    auto record = read(sent->reply.body);
    if (!record) co_return unexpected(runtime_error::malformed(path + ": " + record.error().text()));
    co_return std::move(*record);
  }

  // Gets one token from a one-token completion. With a vocabulary configured, logprobs are
  // requested and the first entry is resolved to an id. If the entry is not known, or no
  // vocabulary is set, the returned text is tokenized and its first id is used. A resolve error
  // aborts the step.
  asio::awaitable<runtime_result<std::uint32_t>> step(ids prefix, engine_sampling sampling) {
    if (prefix.empty()) co_return unexpected(runtime_error::malformed("decode_step with empty prefix; prefill first"));
    const auto start = clock::now();
    nlohmann::json body = {{"prompt", std::move(prefix)}, {"max_tokens", 1}, {"stream", false}};
    // Prompt caching on the server is turned off only when the config asks for it.
    if (config_.disable_prompt_cache) body["cache_prompt"] = false;
    if (config_.vocabulary) body["logprobs"] = true;
    write_sampling_members(body, sampling);
    std::optional<std::string> text_body = cvn::compact_json(body);
    std::string path = "/v1/completions";
    auto r = co_await request<completions_response>(detail::http::verb::post, std::move(path), std::move(text_body),
                                                    read_completions_response);
    if (!r) co_return unexpected(std::move(r).error());
    if (r->choices.empty()) co_return unexpected(runtime_error::malformed("completions response had no choices"));
    const auto& first = r->choices.front();
    if (first.logprobs && config_.vocabulary && !first.logprobs->content.empty()) {
      auto id = resolve_known_entry(*config_.vocabulary, first.logprobs->content.front());
      if (!id) co_return unexpected(std::move(id).error());
      // An empty optional means the entry is not known, so the code falls through to tokenizing
      // the text.
      if (*id) {
        record_step_rate(start);
        co_return **id;
      }
    }
    if (first.text.empty()) co_return unexpected(runtime_error::malformed("completions response produced empty text"));
    std::optional<std::string> tok_body = cvn::compact_json(nlohmann::json{{"content", first.text}});
    std::string tok_path = "/tokenize";
    auto tokens = co_await request<tokenize_response>(detail::http::verb::post, std::move(tok_path),
                                                      std::move(tok_body), read_tokenize_response);
    if (!tokens) co_return unexpected(std::move(tokens).error());
    // When the fallback is taken, the recorded rate includes the tokenize round trip.
    record_step_rate(start);
    if (tokens->tokens.empty()) co_return unexpected(runtime_error::malformed("tokenize returned no ids"));
    co_return tokens->tokens.front();
  }

  // One token per elapsed millisecond count; for example a 20 ms step records 0.05 tokens/ms.
  void record_step_rate(clock::time_point start) {
    if (const double ms = elapsed_ms(start); ms > 0.0) throughput_.set_decode(1.0 / ms);
  }

  const sidecar_client_config config_;
  mutable throughput_record throughput_;
  // Starts at 1 and only grows, giving each loaded handle its own number.
  std::atomic<std::uint64_t> next_handle_{1};
};

llama_stream::llama_stream(std::shared_ptr<const llama_cpp_client> client, ids prompt, engine_sampling sampling,
                           std::uint32_t max_tokens, std::chrono::nanoseconds time_limit)
    : client_(std::move(client)), started_(clock::now()), time_limit_(time_limit) {
  const auto& config = client_->config();
  state_.max_tokens = max_tokens;
  // With max_tokens 0 the stream ends on its first call without sending a request. An empty prompt
  // is still reported first, because next() checks for it before checking done.
  state_.done = max_tokens == 0;
  state_.eos = config.vocabulary ? config.vocabulary->eos_token_id : std::nullopt;
  empty_prompt_ = prompt.empty();
  // logprobs are asked for with or without a vocabulary: the token ids come
  // from them, and without them every reply would be empty.
  nlohmann::json body = {{"logprobs", true}, {"max_tokens", max_tokens}, {"prompt", std::move(prompt)},
                         {"stream", true}};
  write_sampling_members(body, sampling);
  body_ = cvn::compact_json(body);
}

// Checks run in order: ended, empty prompt, done, then the request is started, then events are
// parsed. Every error path sets done, so the call after an error returns nullopt through the done
// branch.
asio::awaitable<std::optional<stream_item>> llama_stream::next() {
  if (ended_) co_return std::nullopt;
  if (empty_prompt_) {
    empty_prompt_ = false;
    ended_ = true;
    co_return stream_item(
        unexpected(runtime_error::malformed("decode_stream_events with empty prefix; prefill first")));
  }
  if (state_.done) {
    ended_ = true;
    response_.reset();
    co_return std::nullopt;
  }
  if (!started_request_) {
    started_request_ = true;
    const auto& config = client_->config();
    auto target = detail::parse_base_url(config.base_url);
    if (!target) {
      state_.done = true;
      co_return stream_item(unexpected(runtime_error::http(target.error())));
    }
    detail::http_call call{detail::http::verb::post, "/v1/completions", config.bearer_token, body_,
                           started_ + std::chrono::duration_cast<clock::duration>(time_limit_)};
    response_.emplace();
    auto status = co_await response_->start(std::move(*target), std::move(call));
    if (!status) {
      state_.done = true;
      co_return stream_item(unexpected(from_transport(status.error(), started_)));
    }
    // The whole error body is read for the api error; if reading it fails, an empty body is used.
    if (!is_http_success(*status)) {
      auto body = co_await response_->read_rest();
      state_.done = true;
      co_return stream_item(unexpected(api_error(*status, body ? *body : std::string())));
    }
  }
  throughput_record& throughput = client_->throughput_cell();
  const token_vocabulary* vocab = client_->config().vocabulary.get();
  for (;;) {
    // All complete events already buffered are consumed before more bytes are read.
    while (auto event = events_.next_event()) {
      auto outcome = parse_stream_chunk(state_, *event, vocab, throughput);
      if (outcome.end_marker) {
        response_.reset();  // nothing after the end marker is read
        co_return finish();
      }
      // Chunks that yield no item are skipped, and the loop moves on to the next event.
      if (outcome.item) co_return std::move(outcome.item);
    }
    // Stops unbounded buffering when bytes keep arriving without an event boundary.
    if (events_.pending() > max_pending_event_bytes) {
      state_.done = true;
      co_return stream_item(unexpected(runtime_error::malformed(
          "streaming completion event larger than " + std::to_string(max_pending_event_bytes) + " bytes")));
    }
    auto piece = co_await response_->read_piece();
    if (!piece) {
      state_.done = true;
      co_return stream_item(unexpected(from_transport(piece.error(), started_)));
    }
    // The body ending without an end marker still finishes normally.
    if (piece->empty()) co_return finish();  // an incomplete last event is dropped
    events_.append(*piece);
  }
}

std::optional<stream_item> llama_stream::finish() {
  // The fallback rate is recorded only when the server sent no timings and at least one token was
  // emitted; for example 100 tokens in 2000 ms gives 0.05 tokens/ms.
  if (!state_.finalised) {
    state_.finalised = true;
    if (!state_.held_timings && state_.emitted > 0) {
      if (auto rate = tokens_per_ms(state_.emitted, elapsed_ms(started_))) client_->throughput_cell().set_decode(*rate);
    }
  }
  state_.done = true;
  // Held timings are yielded once, with ended_ left false; the next call then sees done and
  // returns nullopt.
  if (state_.held_timings) {
    auto t = *state_.held_timings;
    state_.held_timings.reset();
    return stream_item(decode_stream_event(t));
  }
  ended_ = true;
  response_.reset();
  return std::nullopt;
}

}  // namespace

// Rejects a bad address when the client is built; each request still parses it again.
runtime_result<std::shared_ptr<inference_runtime>> new_sidecar_client(sidecar_client_config config) {
  if (auto target = detail::parse_base_url(config.base_url); !target) {
    return unexpected(runtime_error::http("client build failed: " + target.error()));
  }
  return std::shared_ptr<inference_runtime>(std::make_shared<llama_cpp_client>(std::move(config)));
}

bool exceeds_context(const runtime_error& e) noexcept {
  // The type follows the code and a short message, well inside the 300
  // characters of body an api error keeps.
  constexpr std::string_view context_type = "\"exceed_context_size_error\"";
  // Matches the quoted type string anywhere in the kept text, and only for api errors with status
  // 400.
  return e.kind == errc::api && e.status == 400 && e.text.find(context_type) != std::string::npos;
}

bool context_filled(const runtime_error& e) noexcept {
  // The event has no typed code (its code is the number 500, its type
  // "server_error"): its message is what names it.
  constexpr std::string_view message = "Context size has been exceeded";
  return e.kind == errc::api && e.text.starts_with(message);
}

// Uses a fixed 60 s timeout, and pins the descriptor to the engine's tag and canonical build hash.
sidecar_client_config sidecar_client_settings(const supervised_engine& engine) {
  sidecar_client_config c;
  c.base_url = engine.base_url;
  c.bearer_token = engine.token;
  c.pinned = std::make_pair(engine.tag, engine.canonical_build_hash);
  c.timeout = std::chrono::seconds(60);
  c.vocabulary = engine.vocabulary;
  return c;
}

}  // namespace cvn::runtime
