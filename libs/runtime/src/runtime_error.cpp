/*
 * Renders a runtime_error as text. Each error kind supplies a template with "{}" slots, and the
 * switch picks which error fields fill them, in slot order.
 */
#include "cvn/runtime/runtime_error.hpp"

namespace cvn::runtime {
namespace {

// Replaces each "{}" of `tmpl` by the next of `args`, in order.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  auto it = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // A "{}" left over after the arguments run out stays literal, and extra arguments are ignored:
    // fill("a {} b {}", {"x"}) gives "a x b {}".
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace

std::string display_text(task_id id) { return "task-" + std::to_string(id.value); }

std::string display_text(const runtime_error& e) {
  const auto tmpl = display_text(e.kind);
  switch (e.kind) {
    case errc::unsupported:
    case errc::http:
    case errc::malformed_response:
    case errc::invalid_profile:
    case errc::invalid_descriptor:
      return fill(tmpl, {e.text});
    case errc::timeout:
    case errc::token_out_of_range:
    case errc::not_loaded:
      return fill(tmpl, {std::to_string(e.number)});
    case errc::cancelled:
      // A cancellation carries a task id in number, so it prints as "task-7" rather than a bare 7.
      return fill(tmpl, {display_text(task_id{e.number})});
    case errc::api:
      return fill(tmpl, {std::to_string(e.status), e.code, e.text});
  }
  // A kind not handled above gets its template back with no slots filled.
  return std::string(tmpl);
}

}  // namespace cvn::runtime
