// A response head as the HTTP client reads it, line by line as curl hands
// the lines over, then the body length it declares, which the updater also
// uses for a download's progress. No crash; a field's name holds no
// colon, its value starts with no blank and ends with no space or line end;
// a declared length comes from a Content-Length field of digits only.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cvn/dns/head_line.hpp"
#include "cvn/dns/http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::dns;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  http_headers headers;
  std::size_t at = 0;
  while (at < in.size()) {
    const auto end = in.find('\n', at);
    const std::string_view line = in.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 1 - at);
    at += line.size();
    auto got = read_head_line(line);
    switch (got.what) {
      case head_line::kind::status: headers.clear(); break;
      case head_line::kind::end: break;
      case head_line::kind::other: break;
      case head_line::kind::field:
        if (got.name.find(':') != std::string::npos) __builtin_trap();
        if (!got.value.empty() && (got.value.front() == ' ' || got.value.front() == '\t' ||
                                    got.value.back() == ' ' || got.value.back() == '\r' ||
                                    got.value.back() == '\n'))
          __builtin_trap();
        headers.emplace_back(std::move(got.name), std::move(got.value));
        break;
    }
  }
  if (declared_length(headers)) {
    bool named = false;
    for (const auto& [name, value] : headers) {
      if (name.size() != 14 || ::strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
      named = true;
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) __builtin_trap();
    }
    if (!named) __builtin_trap();
  }
  return 0;
}
