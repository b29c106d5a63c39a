/*
 * Parses the engine's JSON replies (model list, tokenize, detokenize, completions and stream
 * chunks) into typed records. Each public reader hands read_document a lambda that declares the
 * record's shape and dispatches on the index of each field read, and read_document then requires
 * the text to end after that one record. Nested records such as choices, log-probabilities, usage
 * and timings are read by the helpers below in the same way. Fields read through read_optional
 * fill an optional member, and payloads the code does not model are kept as raw JSON values.
 */
#include "cvn/runtime/engine_records.hpp"

#include <array>

#include "json_fields.hpp"

namespace cvn::runtime {
namespace {

using cvn::json_reader;
using detail::json_status;
using detail::read_optional;
using detail::store;

// Sets the low N bits, one per field: all_optional<3>() is 0b111. The hand-written masks use the
// same layout, so Choice's 0b10 sets only the logprobs bit; N runs from 1 to 4 here.
template <std::size_t N>
constexpr std::uint64_t all_optional() {
  return (std::uint64_t{1} << N) - 1;
}

// The list is cleared first and then appended to; any element that fails read_u32 fails the whole
// list.
json_status read_u32_list(json_reader& r, std::vector<std::uint32_t>& out) {
  out.clear();
  return read_list(r, [&]() -> json_status {
    auto v = r.read_u32();
    if (!v) return unexpected(std::move(v).error());
    out.push_back(*v);
    return {};
  });
}

json_status read_logprob_entry(json_reader& r, logprob_entry& out) {
  static constexpr std::array<std::string_view, 2> fields = {"id", "bytes"};
  static constexpr cvn::record_shape shape{"LogprobEntry", fields, all_optional<2>()};
  return cvn::read_record(r, shape, [&](std::size_t i) -> json_status {
    if (i == 0) {
      return read_optional(r, out.id, [&](std::uint32_t& v) { return store(r.read_u32(), v); });
    }
    // Bytes arrive as a JSON list of numbers, each read with an 8-bit width before the narrowing
    // cast.
    return read_optional(r, out.bytes, [&](std::vector<std::uint8_t>& v) {
      return read_list(r, [&]() -> json_status {
        auto b = r.read_unsigned(8);
        if (!b) return unexpected(std::move(b).error());
        v.push_back(static_cast<std::uint8_t>(*b));
        return {};
      });
    });
  });
}

json_status read_choice_logprobs(json_reader& r, choice_logprobs& out) {
  static constexpr std::array<std::string_view, 1> fields = {"content"};
  static constexpr cvn::record_shape shape{"ChoiceLogprobs", fields, all_optional<1>()};
  // With a single field the index carries nothing, so it is unnamed; content is cleared so only
  // this reply's entries remain.
  return cvn::read_record(r, shape, [&](std::size_t) -> json_status {
    out.content.clear();
    return read_list(r, [&]() -> json_status {
      logprob_entry e;
      if (auto s = read_logprob_entry(r, e); !s) return s;
      out.content.push_back(std::move(e));
      return {};
    });
  });
}

json_status read_usage(json_reader& r, usage& out) {
  static constexpr std::array<std::string_view, 2> fields = {"prompt_tokens", "completion_tokens"};
  static constexpr cvn::record_shape shape{"Usage", fields, all_optional<2>()};
  return cvn::read_record(r, shape, [&](std::size_t i) -> json_status {
    // Index 0 is prompt_tokens and any other index is completion_tokens; for
    // {"completion_tokens":5} only completion_tokens is written, and a field the reply leaves out
    // keeps its starting value.
    return store(r.read_u64(), i == 0 ? out.prompt_tokens : out.completion_tokens);
  });
}

json_status read_choice(json_reader& r, choice& out) {
  static constexpr std::array<std::string_view, 2> fields = {"text", "logprobs"};
  static constexpr cvn::record_shape shape{"Choice", fields, 0b10};
  return cvn::read_record(r, shape, [&](std::size_t i) -> json_status {
    if (i == 0) return store(r.read_string(), out.text);
    return read_optional(r, out.logprobs, [&](choice_logprobs& v) { return read_choice_logprobs(r, v); });
  });
}

json_status read_stream_choice(json_reader& r, stream_choice& out) {
  static constexpr std::array<std::string_view, 3> fields = {"text", "logprobs", "finish_reason"};
  static constexpr cvn::record_shape shape{"StreamChoice", fields, all_optional<3>()};
  return cvn::read_record(r, shape, [&](std::size_t i) -> json_status {
    // Every stream field may be absent, because a chunk can carry only part of a choice, for
    // example a finish_reason with no text.
    if (i == 0) return store(r.read_string(), out.text);
    if (i == 1) {
      return read_optional(r, out.logprobs, [&](choice_logprobs& v) { return read_choice_logprobs(r, v); });
    }
    return read_optional(r, out.finish_reason, [&](std::string& v) { return store(r.read_string(), v); });
  });
}

json_status read_stream_timings(json_reader& r, stream_timings& out) {
  static constexpr std::array<std::string_view, 4> fields = {"prompt_n", "prompt_ms", "predicted_n",
                                                             "predicted_ms"};
  static constexpr cvn::record_shape shape{"StreamTimings", fields, all_optional<4>()};
  return cvn::read_record(r, shape, [&](std::size_t i) -> json_status {
    // Counts are read as 64-bit unsigned integers and durations in milliseconds as doubles; each
    // shared lambda feeds read_optional the member it is passed.
    auto u64 = [&](std::uint64_t& v) { return store(r.read_u64(), v); };
    auto f64 = [&](double& v) { return store(r.read_f64(), v); };
    switch (i) {
      case 0: return read_optional(r, out.prompt_n, u64);
      case 1: return read_optional(r, out.prompt_ms, f64);
      case 2: return read_optional(r, out.predicted_n, u64);
      default: return read_optional(r, out.predicted_ms, f64);
    }
  });
}

// Reads a whole document: one record, then only whitespace.
template <class T, class Read>
cvn::result<T, cvn::json_error> read_document(std::string_view text, Read&& read) {
  json_reader r(text);
  T out{};
  // On any failure the partly filled record is dropped and only the error is returned.
  if (auto s = read(r, out); !s) return unexpected(std::move(s).error());
  if (auto s = r.finish(); !s) return unexpected(std::move(s).error());
  return out;
}

}  // namespace

cvn::result<models_response, cvn::json_error> read_models_response(std::string_view text) {
  return read_document<models_response>(text, [](json_reader& r, models_response& out) {
    static constexpr std::array<std::string_view, 1> fields = {"data"};
    static constexpr cvn::record_shape shape{"ModelsResponse", fields, all_optional<1>()};
    return cvn::read_record(r, shape, [&](std::size_t) -> json_status {
      out.data.clear();
      return read_list(r, [&]() -> json_status {
        // Entries are kept as raw JSON, so served_context_tokens digs into them by key.
        auto v = r.read_value();
        if (!v) return unexpected(std::move(v).error());
        out.data.push_back(std::move(*v));
        return {};
      });
    });
  });
}

// Only the first model is consulted. {"data":[{"meta":{"n_ctx":4096}}]} gives 4096, while an empty
// data list, a non-object entry, a missing meta or n_ctx, or n_ctx 0 all give nullopt.
std::optional<std::uint32_t> served_context_tokens(const models_response& models) {
  if (models.data.empty() || !models.data.front().is_object()) return std::nullopt;
  const auto meta = models.data.front().find("meta");
  if (meta == models.data.front().end() || !meta->is_object()) return std::nullopt;
  const auto n_ctx = meta->find("n_ctx");
  if (n_ctx == meta->end()) return std::nullopt;
  // The 32-bit width keeps the cast lossless, and zero is treated like an absent value.
  const auto n = cvn::value_unsigned(*n_ctx, 32);
  if (!n || *n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

cvn::result<tokenize_response, cvn::json_error> read_tokenize_response(std::string_view text) {
  return read_document<tokenize_response>(text, [](json_reader& r, tokenize_response& out) {
    static constexpr std::array<std::string_view, 1> fields = {"tokens"};
    // tokens has no mask, unlike most shapes in this file, and each element must fit read_u32.
    static constexpr cvn::record_shape shape{"TokenizeResponse", fields};
    return cvn::read_record(r, shape, [&](std::size_t) { return read_u32_list(r, out.tokens); });
  });
}

cvn::result<detokenize_response, cvn::json_error> read_detokenize_response(std::string_view text) {
  return read_document<detokenize_response>(text, [](json_reader& r, detokenize_response& out) {
    static constexpr std::array<std::string_view, 1> fields = {"content"};
    static constexpr cvn::record_shape shape{"DetokenizeResponse", fields};
    return cvn::read_record(r, shape, [&](std::size_t) { return store(r.read_string(), out.content); });
  });
}

cvn::result<completions_response, cvn::json_error> read_completions_response(std::string_view text) {
  return read_document<completions_response>(text, [](json_reader& r, completions_response& out) {
    static constexpr std::array<std::string_view, 2> fields = {"choices", "usage"};
    static constexpr cvn::record_shape shape{"CompletionsResponse", fields, 0b10};
    return cvn::read_record(r, shape, [&](std::size_t i) -> json_status {
      // usage is read through read_optional; any other index is choices, which is cleared and then
      // filled one choice at a time.
      if (i == 1) return read_optional(r, out.usage_, [&](usage& u) { return read_usage(r, u); });
      out.choices.clear();
      return read_list(r, [&]() -> json_status {
        choice c;
        if (auto s = read_choice(r, c); !s) return s;
        out.choices.push_back(std::move(c));
        return {};
      });
    });
  });
}

cvn::result<stream_chunk, cvn::json_error> read_stream_chunk(std::string_view text) {
  return read_document<stream_chunk>(text, [](json_reader& r, stream_chunk& out) {
    static constexpr std::array<std::string_view, 3> fields = {"choices", "timings", "error"};
    static constexpr cvn::record_shape shape{"StreamChunk", fields, all_optional<3>()};
    return cvn::read_record(r, shape, [&](std::size_t i) -> json_status {
      if (i == 1) {
        return read_optional(r, out.timings, [&](stream_timings& t) { return read_stream_timings(r, t); });
      }
      if (i == 2) {
        // An error payload is stored as raw JSON without any check of its shape.
        return read_optional(r, out.error, [&](nlohmann::json& v) { return store(r.read_value(), v); });
      }
      out.choices.clear();
      return read_list(r, [&]() -> json_status {
        stream_choice c;
        if (auto s = read_stream_choice(r, c); !s) return s;
        out.choices.push_back(std::move(c));
        return {};
      });
    });
  });
}

}  // namespace cvn::runtime
