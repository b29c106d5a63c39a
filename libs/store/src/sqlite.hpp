#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared
// statements with numbered parameters, typed column reads. Values only ever
// enter SQL through bind_*; statement texts are constants of this area.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cvn/store/store_error.hpp"
#include "cvn/types/result.hpp"

namespace cvn::store::detail {

struct sqlite_close {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using sqlite_ptr = std::unique_ptr<sqlite3, sqlite_close>;

struct sqlite_finalize {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, sqlite_finalize>;

// The connection's latest error as a store error.
store_error last_error(sqlite3* db);
store_error sqlite_failure(int code, std::string message);

enum class step_result { row, done };

// One prepared statement, finalized on destruction. Parameter indexes are
// 1-based, as in the SQL text (?1, ?2, ...).
class statement {
 public:
  statement(sqlite3* db, stmt_ptr stmt) noexcept : db_(db), stmt_(std::move(stmt)) {}

  result<void, store_error> bind_text(int index, std::string_view text);
  result<void, store_error> bind_blob(int index, std::span<const std::uint8_t> bytes);
  result<void, store_error> bind_double(int index, double value);
  result<void, store_error> bind_int64(int index, std::int64_t value);

  result<step_result, store_error> step();
  // Steps to completion, for statements that return no rows.
  result<void, store_error> run();

  // Typed reads of the current row. A REAL column also accepts an INTEGER
  // (converted); any other stored type fails.
  result<double, store_error> column_double(int index) const;
  result<std::string, store_error> column_text(int index) const;
  result<std::int64_t, store_error> column_int64(int index) const;

 private:
  result<void, store_error> check_bind(int rc);

  sqlite3* db_;
  stmt_ptr stmt_;
};

result<statement, store_error> prepare(sqlite3* db, std::string_view sql);

// Runs a batch of constant statements (schema creation).
result<void, store_error> exec_batch(sqlite3* db, const char* sql);

}  // namespace cvn::store::detail
