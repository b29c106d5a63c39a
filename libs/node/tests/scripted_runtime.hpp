#pragma once
// An engine for node tests: tokenize, load and the token stream answer from
// a script; detokenize turns each id below 256 into that byte, the way a
// byte-level vocabulary does, optionally writing U+FFFD for bytes that do not
// form whole UTF-8 characters, as the engine server does in its JSON.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/types/text.hpp"

namespace cvn::node::fakes {

class scripted_runtime final : public runtime::inference_runtime {
 public:
  template <class T>
  using rr = runtime::runtime_result<T>;

  // The stream's items, in order.
  std::vector<runtime::stream_item> script;
  // Called before the stream yields item i (0-based); a test may close the
  // receiver here to play a client that leaves.
  std::function<void(std::size_t)> before_item;
  std::optional<runtime::runtime_error> tokenize_error;
  std::optional<runtime::runtime_error> load_error;
  // detokenize fails on this call (0-based).
  std::optional<std::size_t> detokenize_fails_at;
  bool replace_broken_utf8 = false;
  std::vector<std::uint32_t> prompt_ids{1, 2, 3};

  // What the callers asked for.
  std::vector<std::string> tokenized;
  std::size_t detokenize_calls = 0;
  std::size_t items_taken = 0;
  std::size_t decode_steps_calls = 0;
  std::size_t streams_opened = 0;
  std::vector<std::uint32_t> stream_prompt;
  std::uint32_t stream_max_tokens = 0;
  std::chrono::nanoseconds stream_limit{0};
  runtime::engine_sampling stream_sampling;

  // The script of a stream that yields these bytes as tokens (each carrying
  // its byte as the engine's text), then `done`.
  static std::vector<runtime::stream_item> byte_tokens(std::string_view bytes,
                                                       std::optional<runtime::stream_done> done = std::nullopt) {
    std::vector<runtime::stream_item> out;
    for (unsigned char c : bytes) out.emplace_back(runtime::stream_token{c, std::string(1, static_cast<char>(c))});
    if (done) out.emplace_back(*done);
    return out;
  }

  runtime::runtime_descriptor descriptor() const override {
    return {"scripted", "test", std::string(64, '0')};
  }
  asio::awaitable<rr<runtime::model_handle>> load(std::string profile_id) override {
    if (load_error) co_return unexpected(*load_error);
    co_return runtime::model_handle{std::move(profile_id), 1};
  }
  asio::awaitable<rr<std::vector<std::uint32_t>>> tokenize(std::string text) override {
    tokenized.push_back(std::move(text));
    if (tokenize_error) co_return unexpected(*tokenize_error);
    co_return prompt_ids;
  }
  asio::awaitable<rr<std::string>> detokenize(std::vector<std::uint32_t> ids) override {
    if (detokenize_fails_at && *detokenize_fails_at == detokenize_calls++) {
      co_return unexpected(runtime::runtime_error::http("detokenize refused"));
    }
    std::string raw;
    for (auto id : ids) raw += static_cast<char>(id);
    if (!replace_broken_utf8) co_return raw;
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
      const std::size_t n = utf8_sequence_length(std::string_view(raw).substr(i));
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(raw, i, n);
        i += n;
      }
    }
    co_return out;
  }
  asio::awaitable<rr<runtime::prefix_span>> prefill(runtime::model_handle, std::vector<std::uint32_t>) override {
    co_return unexpected(runtime::runtime_error::unsupported("prefill"));
  }
  asio::awaitable<rr<std::uint32_t>> decode_step(runtime::model_handle, std::vector<std::uint32_t>,
                                                 runtime::engine_sampling) override {
    co_return unexpected(runtime::runtime_error::unsupported("decode_step"));
  }
  asio::awaitable<rr<std::vector<std::uint32_t>>> decode(runtime::model_handle, std::vector<std::uint32_t>,
                                                         runtime::engine_sampling, std::uint32_t,
                                                         std::chrono::nanoseconds) override {
    co_return unexpected(runtime::runtime_error::unsupported("decode"));
  }
  std::unique_ptr<runtime::decode_stream> decode_stream_events(runtime::model_handle, std::vector<std::uint32_t> prompt,
                                                               runtime::engine_sampling sampling,
                                                               std::uint32_t max_tokens,
                                                               std::chrono::nanoseconds limit) override {
    ++streams_opened;
    stream_prompt = std::move(prompt);
    stream_sampling = sampling;
    stream_max_tokens = max_tokens;
    stream_limit = limit;
    return std::make_unique<stream>(*this);
  }
  runtime::measured_throughput throughput() const override { return {}; }
  asio::awaitable<rr<void>> cancel(runtime::task_id) override { co_return rr<void>{}; }
  asio::awaitable<rr<std::vector<std::uint32_t>>> decode_steps(runtime::model_handle, std::vector<std::uint32_t>,
                                                               std::uint32_t) override {
    ++decode_steps_calls;
    co_return unexpected(runtime::runtime_error::unsupported("decode_steps"));
  }

 private:
  struct stream final : runtime::decode_stream {
    explicit stream(scripted_runtime& r) : owner(r) {}
    asio::awaitable<std::optional<runtime::stream_item>> next() override {
      if (owner.items_taken >= owner.script.size()) co_return std::nullopt;
      if (owner.before_item) owner.before_item(owner.items_taken);
      co_return owner.script[owner.items_taken++];
    }
    scripted_runtime& owner;
  };
};

}  // namespace cvn::node::fakes
