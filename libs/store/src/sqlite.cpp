/*
 * Turns each SQLite call of the statement wrapper into a result, so every failed bind, step or
 * typed read becomes a store_error of code sqlite carrying the connection's extended code and
 * message. A caller prepares, binds numbered parameters, then steps row by row or calls run. Typed
 * column reads apply to the row the last step produced and check the storage class before
 * converting.
 */
#include "sqlite.hpp"

namespace cvn::store::detail {
namespace {

const char* type_name(int type) noexcept {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
    default: return "unknown";
  }
}

// Builds a SQLITE_MISMATCH failure such as "column 2 (value) holds BLOB, expected REAL".
store_error wrong_type(sqlite3_stmt* s, int index, const char* want) {
  const char* name = sqlite3_column_name(s, index);
  return sqlite_failure(SQLITE_MISMATCH, std::string("column ") + std::to_string(index) + " (" +
                                             (name ? name : "?") + ") holds " +
                                             type_name(sqlite3_column_type(s, index)) +
                                             ", expected " + want);
}

}  // namespace

store_error sqlite_failure(int code, std::string message) {
  store_error e;
  e.code = errc::sqlite;
  e.sqlite_code = code;
  e.message = std::move(message);
  return e;
}

store_error last_error(sqlite3* db) {
  return sqlite_failure(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Reads the connection's error rather than rc alone, so the failure carries SQLite's message for
// the failed bind.
result<void, store_error> statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return unexpected(last_error(db_));
  return {};
}

result<void, store_error> statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so the view need not outlive it.
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

result<void, store_error> statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob still binds as a BLOB, not NULL.
  static constexpr std::uint8_t empty = 0;
  // An empty span may yield a null pointer, which SQLite would bind as NULL; pointing at a static
  // byte with length zero avoids that.
  return check_bind(sqlite3_bind_blob64(stmt_.get(), index, bytes.empty() ? &empty : bytes.data(),
                                        bytes.size(), SQLITE_TRANSIENT));
}

result<void, store_error> statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}

result<void, store_error> statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

result<step_result, store_error> statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return step_result::row;
  if (rc == SQLITE_DONE) return step_result::done;
  return unexpected(last_error(db_));
}

result<void, store_error> statement::run() {
  while (true) {
    auto r = step();
    if (!r) return unexpected(std::move(r).error());
    if (*r == step_result::done) return {};
  }
}

// An INTEGER is converted, e.g. 3 reads as 3.0; TEXT, BLOB and NULL fail without any conversion.
result<double, store_error> statement::column_double(int index) const {
  const int type = sqlite3_column_type(stmt_.get(), index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return unexpected(wrong_type(stmt_.get(), index, "REAL"));
  }
  return sqlite3_column_double(stmt_.get(), index);
}

result<std::string, store_error> statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_.get(), index) != SQLITE_TEXT) {
    return unexpected(wrong_type(stmt_.get(), index, "TEXT"));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
  const int n = sqlite3_column_bytes(stmt_.get(), index);
  if (p == nullptr) return unexpected(last_error(db_));  // out of memory
  return std::string(p, static_cast<std::size_t>(n));
}

// Strict: a REAL holding a whole number is refused rather than truncated.
result<std::int64_t, store_error> statement::column_int64(int index) const {
  if (sqlite3_column_type(stmt_.get(), index) != SQLITE_INTEGER) {
    return unexpected(wrong_type(stmt_.get(), index, "INTEGER"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), index));
}

result<statement, store_error> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Wrapped before rc is checked, so whatever prepare left in raw is finalized on every path.
  stmt_ptr s(raw);
  if (rc != SQLITE_OK) return unexpected(last_error(db));
  return statement(db, std::move(s));
}

result<void, store_error> exec_batch(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  // Falls back to SQLite's generic text for rc when the batch produced no message; sqlite3_free
  // accepts a null pointer.
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return unexpected(sqlite_failure(rc, std::move(text)));
}

}  // namespace cvn::store::detail
