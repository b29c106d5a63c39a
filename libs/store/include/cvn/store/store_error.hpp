#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvn::store {

enum class errc {
  // Any failure of the SQL layer: an engine error, a column of an
  // unexpected type, a path that cannot be opened.
  sqlite = 1,
  // A per-profile metric key outside [a-z0-9_]{1,64}.
  invalid_metric_key,
};

// The failure of every state store operation. `message` is the SQL layer's
// text (sqlite only); `key_len` the byte length of the refused key
// (invalid_metric_key only). Neither ever carries a bound value.
struct store_error {
  errc code = errc::sqlite;
  std::string message;
  int sqlite_code = 0;
  std::size_t key_len = 0;
};

// "sqlite error: <message>", or "invalid metric key (length N): …".
std::string display_text(const store_error& e);

}  // namespace cvn::store
