/*
 * Turns the bytes of a chat-completions POST into a prepared executor request.
 * read_chat_completions_body parses the JSON against a fixed field list. normalize_chat_request
 * refuses empty or oversized prompts and clamps each sampling and limit field into its bounds,
 * recording every clamp. prepare_chat_request chains the two with a fresh request id and writes
 * the log lines, and build_clamp_header renders the recorded clamps for a reply.
 */
#include "cvn/gateway/chat_request.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "cvn/gateway/request_log.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/random.hpp"

namespace cvn::gateway {
namespace {

using cvn::json_error;
using cvn::json_reader;
using cvn::record_shape;

// A field's position in this list is the index that the switch in read_chat_completions_body
// dispatches on, so the order must match its cases.
constexpr std::string_view body_fields[] = {"model",  "messages", "temperature", "top_p",      "top_k",
                                            "max_tokens", "stream", "seed",        "deadline_ms"};
// Everything after `messages` may be absent (or null).
constexpr record_shape body_shape{"ChatCompletionsBody", body_fields, 0b1'1111'1100, 0};
constexpr std::string_view message_fields[] = {"role", "content"};
constexpr record_shape message_shape{"IncomingMessage", message_fields, 0, 0};

using read_result = result<void, json_error>;

// A member whose null means absent.
template <class T, class Read>
read_result read_optional(json_reader& r, std::optional<T>& out, Read read) {
  // Null is tested first: null clears the optional, and any other value goes to read and is
  // converted to T.
  auto null = r.read_null();
  if (!null) return unexpected(std::move(null).error());
  if (*null) {
    out.reset();
    return {};
  }
  auto v = read();
  if (!v) return unexpected(std::move(v).error());
  out = static_cast<T>(*v);
  return {};
}

read_result read_text(json_reader& r, std::string& out) {
  auto v = r.read_string();
  if (!v) return unexpected(std::move(v).error());
  out = std::move(*v);
  return {};
}

// Any JSON number, to the nearest float; beyond the float range it becomes
// an infinity of the same sign, which the clamps then bring into bounds.
read_result read_float(json_reader& r, std::optional<float>& out) {
  return read_optional(r, out, [&]() -> result<float, json_error> {
    auto d = r.read_f64();
    if (!d) return unexpected(std::move(d).error());
    const double max = static_cast<double>(std::numeric_limits<float>::max());
    // Example: 1e39 is above the float maximum and becomes +infinity; as a temperature it then
    // clamps to 2.
    if (*d > max) return std::numeric_limits<float>::infinity();
    if (*d < -max) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(*d);
  });
}

read_result read_messages(json_reader& r, std::vector<chat_message>& out) {
  return read_list(r, [&]() -> read_result {
    chat_message m;
    auto e = read_record(r, message_shape, [&](std::size_t i) -> read_result {
      // Index 0 fills the role; any other index fills the content.
      return read_text(r, i == 0 ? m.role : m.content);
    });
    if (!e) return e;
    out.push_back(std::move(m));
    return {};
  });
}

}  // namespace

std::string body_error::text() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

result<chat_completions_body, body_error> read_chat_completions_body(std::string_view bytes) {
  json_reader r(bytes, max_body_depth);
  chat_completions_body body;
  auto e = read_record(r, body_shape, [&](std::size_t i) -> read_result {
    switch (i) {
      case 0: return read_text(r, body.model);
      case 1: return read_messages(r, body.messages);
      case 2: return read_float(r, body.temperature);
      case 3: return read_float(r, body.top_p);
      case 4: return read_optional(r, body.top_k, [&] { return r.read_u32(); });
      case 5: return read_optional(r, body.max_tokens, [&] { return r.read_u32(); });
      case 6: return read_optional(r, body.stream, [&] { return r.read_bool(); });
      case 7: return read_optional(r, body.seed, [&] { return r.read_u64(); });
      case 8: return read_optional(r, body.deadline_ms, [&] { return r.read_u32(); });
    }
    // Reached only for an index outside the nine cases.
    return r.skip_value();
  });
  // finish runs only after the record read succeeds. An error from either step becomes a
  // body_error with the reader's line and column.
  if (e) e = r.finish();
  if (!e) {
    auto& err = e.error();
    return unexpected(body_error{err.detail, err.line, err.column});
  }
  return body;
}
result<prepared_chat, chat_refusal> normalize_chat_request(chat_completions_body body,
                                                           const std::vector<served_model>& models,
                                                           std::string request_id) {
  // Checked before sizing, so an empty list is refused as invalid_body.
  if (body.messages.empty()) return unexpected(chat_refusal{chat_refusal_code::invalid_body, "messages must not be empty"});
  // The prompt as the engine is sent it: roles and the framing of every
  // turn cost the engine as much as content does.
  const std::size_t prompt_bytes = chatml_prompt_bytes(body.messages);
  // The refused size goes both into the message and into prompt_bytes, which prepare_chat_request
  // logs.
  if (prompt_bytes > max_prompt_bytes)
    return unexpected(chat_refusal{chat_refusal_code::payload_too_large,
                                   "prompt is " + std::to_string(prompt_bytes) + " bytes; the maximum is " +
                                       std::to_string(max_prompt_bytes),
                                   prompt_bytes});

  prepared_chat out;
  out.prompt_bytes = prompt_bytes;
  auto& clamps = out.clamps;

  // An absent deadline takes the default. An out-of-range one moves to the nearer bound and is
  // recorded as a clamp.
  std::uint32_t deadline = body.deadline_ms.value_or(default_deadline_ms);
  if (deadline < min_deadline_ms) {
    deadline = min_deadline_ms;
    clamps.push_back({"deadline_ms", std::to_string(min_deadline_ms)});
  } else if (deadline > max_deadline_ms) {
    deadline = max_deadline_ms;
    clamps.push_back({"deadline_ms", std::to_string(max_deadline_ms)});
  }

  // The cap comes from the first served model whose id equals the requested model. A model missing
  // from the list keeps the default cap and is not refused here.
  std::uint32_t cap = default_max_tokens_cap;
  for (const auto& m : models) {
    if (m.id == body.model) {
      cap = m.max_tokens_cap;
      break;
    }
  }
  // An absent max_tokens asks for the whole cap. Example: with a cap of 512, asking for 1000 gives
  // 512 and a clamp max_tokens=512; asking for 0 gives 1.
  std::uint32_t max_tokens = body.max_tokens.value_or(cap);
  if (max_tokens == 0) {
    max_tokens = 1;
    clamps.push_back({"max_tokens", "1"});
  } else if (max_tokens > cap) {
    max_tokens = cap;
    clamps.push_back({"max_tokens", std::to_string(cap)});
  }

  float temperature = body.temperature.value_or(1.0f);
  if (temperature < 0.0f) {
    temperature = 0.0f;
    clamps.push_back({"temperature", "0"});
  } else if (temperature > 2.0f) {
    temperature = 2.0f;
    clamps.push_back({"temperature", "2"});
  }

  float top_p = body.top_p.value_or(1.0f);
  // The test is negated so that any value outside (0, 1], such as 0 or 1.5, becomes 1.
  if (!(top_p > 0.0f && top_p <= 1.0f)) {
    top_p = 1.0f;
    clamps.push_back({"top_p", "1"});
  }

  std::uint32_t top_k = body.top_k.value_or(default_top_k);
  if (top_k == 0) {
    top_k = 1;
    clamps.push_back({"top_k", "1"});
  } else if (top_k > max_top_k) {
    top_k = max_top_k;
    clamps.push_back({"top_k", std::to_string(max_top_k)});
  }

  auto& r = out.request;
  // The seed passes through unchanged; an absent seed stays absent.
  r.seed = body.seed;
  r.temperature = temperature;
  r.top_p = top_p;
  r.top_k = top_k;
  r.request_id = std::move(request_id);
  r.profile_id = std::move(body.model);
  r.messages = std::move(body.messages);
  r.max_tokens = max_tokens;
  r.deadline_ms = deadline;
  // Streaming is off unless the body asks for it.
  r.stream = body.stream.value_or(false);
  return out;
}

// Example: clamps of temperature and top_k give "temperature=2, top_k=1"; with no clamps there is
// no header.
std::optional<std::string> build_clamp_header(const std::vector<applied_clamp>& clamps) {
  if (clamps.empty()) return std::nullopt;
  std::string out;
  for (const auto& c : clamps) {
    if (!out.empty()) out += ", ";
    out += c.field + "=" + c.value;
  }
  return out;
}

std::string new_request_id() {
  std::array<std::uint8_t, 16> b{};
  // A failed random source throws instead of producing a predictable id.
  if (!fill_random(b)) throw std::runtime_error("the system random source failed");
  // These two lines set the version and variant bits, so the 16 random bytes form a version 4
  // UUID. It is written as 36 characters, with dashes before bytes 4, 6, 8 and 10.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t k = 0; k < b.size(); ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += hex[b[k] >> 4];
    out += hex[b[k] & 0x0F];
  }
  return out;
}

result<prepared_chat, chat_refusal> prepare_chat_request(std::string_view body_bytes,
                                                         const std::vector<served_model>& models) {
  auto body = read_chat_completions_body(body_bytes);
  if (!body)
    return unexpected(chat_refusal{
        chat_refusal_code::invalid_body,
        "request body is not a valid chat.completions payload: " + body.error().text()});
  // Copied before body is moved into normalize_chat_request, so both can still be logged.
  const std::string model = body->model;
  const std::size_t message_count = body->messages.size();
  auto prepared = normalize_chat_request(std::move(*body), models, new_request_id());
  if (!prepared) {
    // Only payload_too_large refusals are logged; other refusals return without a line.
    if (prepared.error().code == chat_refusal_code::payload_too_large)
      gateway_log("event=request.rejected code=payload_too_large prompt_bytes=" +
                  std::to_string(prepared.error().prompt_bytes));
    return prepared;
  }
  const auto& r = prepared->request;
  gateway_log("event=request.normalized request_id=" + r.request_id + " model=" + model +
              " messages=" + std::to_string(message_count) + " prompt_bytes=" +
              std::to_string(prepared->prompt_bytes) + " max_tokens=" + std::to_string(r.max_tokens) +
              " deadline_ms=" + std::to_string(r.deadline_ms) + " clamps=" + std::to_string(prepared->clamps.size()));
  if (!prepared->clamps.empty()) {
    // The log uses "field:value" joined by bare commas, unlike the header's "field=value, " form.
    std::string fields;
    for (const auto& c : prepared->clamps) {
      if (!fields.empty()) fields += ',';
      fields += c.field + ":" + c.value;
    }
    gateway_log("event=request.clamped request_id=" + r.request_id + " fields=" + fields);
  }
  return prepared;
}

}  // namespace cvn::gateway
