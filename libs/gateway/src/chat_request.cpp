#include "cvn/gateway/chat_request.hpp"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "cvn/gateway/request_log.hpp"

namespace cvn::gateway {
namespace {

constexpr std::string_view expect_body = "struct ChatCompletionsBody";
constexpr std::string_view expect_message = "struct IncomingMessage";
constexpr std::string_view expect_sequence = "a sequence";
constexpr std::string_view expect_string = "a string";
constexpr std::string_view expect_bool = "a boolean";
constexpr std::string_view expect_u32 = "u32";
constexpr std::string_view expect_u64 = "u64";
constexpr std::string_view expect_f32 = "f32";

// The nine members in declaration order; the positional form follows it.
enum member : int { m_model, m_messages, m_temperature, m_top_p, m_top_k, m_max_tokens, m_stream, m_seed,
                    m_deadline_ms, member_count };
constexpr std::array<std::string_view, member_count> member_names = {
    "model", "messages", "temperature", "top_p", "top_k", "max_tokens", "stream", "seed", "deadline_ms"};

// A JSON number as read: an integer that fits u64 or i64, or a double.
struct number {
  enum class kind { unsigned_int, negative_int, floating } what = kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string describe(const number& n) {
  switch (n.what) {
    case number::kind::unsigned_int: return "integer `" + std::to_string(n.u) + "`";
    case number::kind::negative_int: return "integer `" + std::to_string(n.i) + "`";
    case number::kind::floating: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, n.f);
      return "floating point `" + std::string(buf, r.ptr) + "`";
    }
  }
  return "number";
}

// A recursive-descent reader of the one body shape. Each step returns false
// after recording the first problem; nothing is read after it.
class body_reader {
 public:
  explicit body_reader(std::string_view in) : in_(in) {}

  result<chat_completions_body, body_error> run() {
    chat_completions_body body;
    if (!read_body(body)) return unexpected(error_);
    skip_ws();
    if (pos_ < in_.size()) {
      ++pos_;
      fail("trailing characters");
      return unexpected(error_);
    }
    return body;
  }

 private:
  bool fail(std::string description) {
    error_.description = std::move(description);
    error_.line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(pos_, in_.size());
    for (std::size_t k = 0; k < end; ++k) {
      if (in_[k] == '\n') {
        ++error_.line;
        line_start = k + 1;
      }
    }
    error_.column = end - line_start;
    return false;
  }
  bool invalid_type(std::string found, std::string_view expected) {
    return fail("invalid type: " + found + ", expected " + std::string(expected));
  }

  void skip_ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  bool at_end() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  bool enter() {
    if (++depth_ > max_body_depth) return fail("recursion limit exceeded");
    return true;
  }
  void leave() { --depth_; }

  // What the next value is, for "invalid type" descriptions. Reads the value
  // so that the position points past it, as a reader that tried it would.
  bool found_description(std::string& out) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case '{': out = "map"; return skip_value();
      case '[': out = "sequence"; return skip_value();
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = "string \"" + s + "\"";
        return true;
      }
      case 't':
      case 'f': {
        bool b = false;
        if (!read_literal_bool(b)) return false;
        out = b ? "boolean `true`" : "boolean `false`";
        return true;
      }
      case 'n':
        if (!read_literal("null")) return false;
        out = "null";
        return true;
      default: {
        number n;
        if (!read_number(n)) return false;
        out = describe(n);
        return true;
      }
    }
  }

  bool read_literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != c) {
        ++pos_;
        return fail("expected ident");
      }
      ++pos_;
    }
    return true;
  }
  bool read_literal_bool(bool& out) {
    if (peek() == 't') {
      out = true;
      return read_literal("true");
    }
    out = false;
    return read_literal("false");
  }

  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      ++pos_;
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) return fail("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Length of a valid UTF-8 sequence starting at pos_, or 0.
  std::size_t utf8_sequence_length() const {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(in_[pos_ + k]); };
    const std::size_t left = in_.size() - pos_;
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    else return 0;
    if (left < n) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
      if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    return n;
  }

  bool read_string(std::string& out) {
    out.clear();
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) return fail("EOF while parsing a string");
        const char e = peek();
        ++pos_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!read_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
                return fail("unexpected end of hex escape");
              pos_ += 2;
              std::uint32_t lo = 0;
              if (!read_hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: return fail("invalid escape");
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      const std::size_t n = utf8_sequence_length();
      if (n == 0) {
        ++pos_;
        return fail("invalid unicode code point");
      }
      out.append(in_.substr(pos_, n));
      pos_ += n;
    }
  }

  bool read_number(number& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() < '0' || peek() > '9') {
      ++pos_;
      return fail(negative ? "invalid number" : "expected value");
    }
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        ++pos_;
        return fail("invalid number");
      }
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') {
        ++pos_;
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') {
        ++pos_;
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    if (integral) {
      if (!negative) {
        auto r = std::from_chars(text.data(), text.data() + text.size(), out.u);
        if (r.ec == std::errc()) {
          out.what = number::kind::unsigned_int;
          return true;
        }
      } else {
        auto r = std::from_chars(text.data(), text.data() + text.size(), out.i);
        if (r.ec == std::errc()) {
          out.what = number::kind::negative_int;
          return true;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits are doubles.
    const std::string copy(text);
    errno = 0;
    const double d = std::strtod(copy.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(d)) return fail("number out of range");
    out.what = number::kind::floating;
    out.f = d;
    return true;
  }

  // Skips one value of any kind (an unknown member's value).
  bool skip_value() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case '{': {
        if (!enter()) return false;
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') {
          ++pos_;
          leave();
          return true;
        }
        for (;;) {
          skip_ws();
          if (at_end()) return fail("EOF while parsing an object");
          if (peek() != '"') {
            ++pos_;
            return fail("key must be a string");
          }
          std::string key;
          if (!read_string(key)) return false;
          if (!colon()) return false;
          if (!skip_value()) return false;
          bool more = false;
          if (!object_separator(more)) return false;
          if (!more) break;
        }
        leave();
        return true;
      }
      case '[': {
        if (!enter()) return false;
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') {
          ++pos_;
          leave();
          return true;
        }
        for (;;) {
          if (!skip_value()) return false;
          bool more = false;
          if (!array_separator(more)) return false;
          if (!more) break;
        }
        leave();
        return true;
      }
      case '"': {
        std::string s;
        return read_string(s);
      }
      case 't':
      case 'f': {
        bool b = false;
        return read_literal_bool(b);
      }
      case 'n': return read_literal("null");
      default: {
        number n;
        return read_number(n);
      }
    }
  }

  bool colon() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != ':') {
      ++pos_;
      return fail("expected `:`");
    }
    ++pos_;
    return true;
  }
  // After a member: ',' (more follows; a '}' right after is a trailing comma)
  // or '}' (the object ends).
  bool object_separator(bool& more) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      more = false;
      return true;
    }
    if (peek() != ',') {
      ++pos_;
      return fail("expected `,` or `}`");
    }
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return fail("trailing comma");
    }
    more = true;
    return true;
  }
  bool array_separator(bool& more) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      more = false;
      return true;
    }
    if (peek() != ',') {
      ++pos_;
      return fail("expected `,` or `]`");
    }
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return fail("trailing comma");
    }
    more = true;
    return true;
  }

  // Whether the next value is null (consumed when it is).
  bool take_null(bool& was_null) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    was_null = false;
    if (peek() == 'n') {
      if (!read_literal("null")) return false;
      was_null = true;
    }
    return true;
  }

  bool read_text(std::string& out) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '"') {
      std::string found;
      if (!found_description(found)) return false;
      return invalid_type(found, expect_string);
    }
    return read_string(out);
  }

  template <class U>
  bool read_unsigned(std::optional<U>& out, std::string_view expected) {
    bool was_null = false;
    if (!take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    const char c = peek();
    if (c != '-' && (c < '0' || c > '9')) {
      std::string found;
      if (!found_description(found)) return false;
      return invalid_type(found, expected);
    }
    number n;
    if (!read_number(n)) return false;
    switch (n.what) {
      case number::kind::unsigned_int:
        if (n.u > std::numeric_limits<U>::max())
          return fail("invalid value: " + describe(n) + ", expected " + std::string(expected));
        out = static_cast<U>(n.u);
        return true;
      case number::kind::negative_int:
        return fail("invalid value: " + describe(n) + ", expected " + std::string(expected));
      case number::kind::floating: return invalid_type(describe(n), expected);
    }
    return false;
  }

  bool read_float(std::optional<float>& out) {
    bool was_null = false;
    if (!take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    const char c = peek();
    if (c != '-' && (c < '0' || c > '9')) {
      std::string found;
      if (!found_description(found)) return false;
      return invalid_type(found, expect_f32);
    }
    number n;
    if (!read_number(n)) return false;
    double d = 0;
    switch (n.what) {
      case number::kind::unsigned_int: d = static_cast<double>(n.u); break;
      case number::kind::negative_int: d = static_cast<double>(n.i); break;
      case number::kind::floating: d = n.f; break;
    }
    // Beyond the float range the conversion saturates to an infinity of the
    // same sign, which the clamps then bring back into bounds.
    if (d > static_cast<double>(std::numeric_limits<float>::max())) out = std::numeric_limits<float>::infinity();
    else if (d < -static_cast<double>(std::numeric_limits<float>::max())) out = -std::numeric_limits<float>::infinity();
    else out = static_cast<float>(d);
    return true;
  }

  bool read_bool(std::optional<bool>& out) {
    bool was_null = false;
    if (!take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    if (peek() != 't' && peek() != 'f') {
      std::string found;
      if (!found_description(found)) return false;
      return invalid_type(found, expect_bool);
    }
    bool b = false;
    if (!read_literal_bool(b)) return false;
    out = b;
    return true;
  }

  bool read_message(chat_message& out) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '[') {
      if (!enter()) return false;
      ++pos_;
      std::size_t count = 0;
      skip_ws();
      if (!at_end() && peek() == ']') {
        ++pos_;
        return fail("invalid length 0, expected struct IncomingMessage with 2 elements");
      }
      for (;;) {
        if (count == 2) {
          skip_ws();
          return fail("trailing characters");
        }
        if (!read_text(count == 0 ? out.role : out.content)) return false;
        ++count;
        bool more = false;
        if (!array_separator(more)) return false;
        if (!more) break;
      }
      if (count < 2)
        return fail("invalid length " + std::to_string(count) + ", expected struct IncomingMessage with 2 elements");
      leave();
      return true;
    }
    if (peek() != '{') {
      std::string found;
      if (!found_description(found)) return false;
      return invalid_type(found, expect_message);
    }
    if (!enter()) return false;
    ++pos_;
    bool have_role = false, have_content = false;
    skip_ws();
    bool more = true;
    if (!at_end() && peek() == '}') {
      ++pos_;
      more = false;
    }
    while (more) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        ++pos_;
        return fail("key must be a string");
      }
      std::string key;
      if (!read_string(key)) return false;
      if (key == "role" || key == "content") {
        bool& have = key == "role" ? have_role : have_content;
        if (have) return fail("duplicate field `" + key + "`");
        if (!colon()) return false;
        if (!read_text(key == "role" ? out.role : out.content)) return false;
        have = true;
      } else {
        if (!colon()) return false;
        if (!skip_value()) return false;
      }
      if (!object_separator(more)) return false;
    }
    if (!have_role) return fail("missing field `role`");
    if (!have_content) return fail("missing field `content`");
    leave();
    return true;
  }

  bool read_messages(std::vector<chat_message>& out) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '[') {
      std::string found;
      if (!found_description(found)) return false;
      return invalid_type(found, expect_sequence);
    }
    if (!enter()) return false;
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      leave();
      return true;
    }
    for (;;) {
      chat_message m;
      if (!read_message(m)) return false;
      out.push_back(std::move(m));
      bool more = false;
      if (!array_separator(more)) return false;
      if (!more) break;
    }
    leave();
    return true;
  }

  bool read_member(int which, chat_completions_body& body) {
    switch (which) {
      case m_model: return read_text(body.model);
      case m_messages: return read_messages(body.messages);
      case m_temperature: return read_float(body.temperature);
      case m_top_p: return read_float(body.top_p);
      case m_top_k: return read_unsigned(body.top_k, expect_u32);
      case m_max_tokens: return read_unsigned(body.max_tokens, expect_u32);
      case m_stream: return read_bool(body.stream);
      case m_seed: return read_unsigned(body.seed, expect_u64);
      case m_deadline_ms: return read_unsigned(body.deadline_ms, expect_u32);
      default: return false;
    }
  }

  // A required text member given as null is a wrong type, not an absence.
  bool read_required(int which, chat_completions_body& body) { return read_member(which, body); }

  bool read_body(chat_completions_body& body) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '{') return read_object_body(body);
    if (peek() == '[') return read_positional_body(body);
    std::string found;
    if (!found_description(found)) return false;
    return invalid_type(found, expect_body);
  }

  bool read_object_body(chat_completions_body& body) {
    if (!enter()) return false;
    ++pos_;
    std::array<bool, member_count> seen{};
    skip_ws();
    bool more = true;
    if (!at_end() && peek() == '}') {
      ++pos_;
      more = false;
    }
    while (more) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        ++pos_;
        return fail("key must be a string");
      }
      std::string key;
      if (!read_string(key)) return false;
      int which = -1;
      for (int k = 0; k < member_count; ++k)
        if (member_names[static_cast<std::size_t>(k)] == key) which = k;
      if (which >= 0) {
        if (seen[static_cast<std::size_t>(which)]) return fail("duplicate field `" + key + "`");
        seen[static_cast<std::size_t>(which)] = true;
        if (!colon()) return false;
        if (!read_member(which, body)) return false;
      } else {
        if (!colon()) return false;
        if (!skip_value()) return false;
      }
      if (!object_separator(more)) return false;
    }
    if (!seen[m_model]) return fail("missing field `model`");
    if (!seen[m_messages]) return fail("missing field `messages`");
    leave();
    return true;
  }

  bool read_positional_body(chat_completions_body& body) {
    if (!enter()) return false;
    ++pos_;
    int count = 0;
    skip_ws();
    bool more = true;
    if (!at_end() && peek() == ']') {
      ++pos_;
      more = false;
    }
    while (more) {
      if (count == member_count) {
        skip_ws();
        return fail("trailing characters");
      }
      if (!read_required(count, body)) return false;
      ++count;
      if (!array_separator(more)) return false;
    }
    if (count < member_count)
      return fail("invalid length " + std::to_string(count) + ", expected struct ChatCompletionsBody with 9 elements");
    leave();
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  body_error error_;
};

}  // namespace

std::string body_error::text() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

result<chat_completions_body, body_error> read_chat_completions_body(std::string_view bytes) {
  return body_reader(bytes).run();
}

result<prepared_chat, chat_refusal> normalize_chat_request(chat_completions_body body,
                                                           const std::vector<served_model>& models,
                                                           std::string request_id) {
  if (body.messages.empty()) return unexpected(chat_refusal{"invalid_body", "messages must not be empty"});
  std::size_t prompt_bytes = 0;
  for (const auto& m : body.messages) prompt_bytes += m.content.size();
  if (prompt_bytes > max_prompt_bytes)
    return unexpected(chat_refusal{"payload_too_large",
                                   "prompt is " + std::to_string(prompt_bytes) + " bytes; the maximum is " +
                                       std::to_string(max_prompt_bytes),
                                   prompt_bytes});

  prepared_chat out;
  out.prompt_bytes = prompt_bytes;
  auto& clamps = out.clamps;

  std::uint32_t deadline = body.deadline_ms.value_or(default_deadline_ms);
  if (deadline < min_deadline_ms) {
    deadline = min_deadline_ms;
    clamps.push_back({"deadline_ms", std::to_string(min_deadline_ms)});
  } else if (deadline > max_deadline_ms) {
    deadline = max_deadline_ms;
    clamps.push_back({"deadline_ms", std::to_string(max_deadline_ms)});
  }

  std::uint32_t cap = default_max_tokens_cap;
  for (const auto& m : models) {
    if (m.id == body.model) {
      cap = m.max_tokens_cap;
      break;
    }
  }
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
  r.seed = body.seed;
  r.temperature = temperature;
  r.top_p = top_p;
  r.top_k = top_k;
  r.request_id = std::move(request_id);
  r.profile_id = std::move(body.model);
  r.messages = std::move(body.messages);
  r.max_tokens = max_tokens;
  r.deadline_ms = deadline;
  r.stream = body.stream.value_or(false);
  return out;
}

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
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("the system random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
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
        "invalid_body", "request body is not a valid chat.completions payload: " + body.error().text()});
  const std::string model = body->model;
  const std::size_t message_count = body->messages.size();
  auto prepared = normalize_chat_request(std::move(*body), models, new_request_id());
  if (!prepared) {
    if (prepared.error().code == "payload_too_large")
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
