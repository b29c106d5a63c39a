#pragma once
// One line of a response head as curl hands it over (its line end
// included), as the HTTP client reads it: a status line, which starts the
// head over (a 1xx head comes before the final one); the blank line that
// ends the head; a field, its name as written and its value without the
// blanks around it; or a line that is none of these, which is skipped.
// Pure; any thread.

#include <string>
#include <string_view>

namespace cvn::dns {

struct head_line {
  enum class kind { status, end, field, other };
  kind what = kind::other;
  std::string name;
  std::string value;
};
head_line read_head_line(std::string_view line);

}  // namespace cvn::dns
