/*
 * Wraps the SQLite C API with owning types. Connection owns the database handle, prepares
 * Statements, runs scripts and records whether its latest failure meant a full disk. Statement
 * owns a prepared statement and binds and reads by name, noting bad binds and missing columns
 * instead of failing at once. A bind failure surfaces at step; a missing column surfaces at
 * checkRead, which callers run after reading. Transaction starts a write transaction and rolls it
 * back when destroyed, unless it was committed first.
 */
#include "local/store/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <utility>

namespace local::sqlite {

bool meansFull(int code, int systemErrno) {
  // open enables extended result codes, so the low byte holds the primary code; for example, every
  // SQLITE_IOERR_* code masks to SQLITE_IOERR.
  const int primary = code & 0xff;
  if (primary == SQLITE_FULL) return true;
  // A full disk can also surface as an I/O error, told apart only by the OS errno.
  return primary == SQLITE_IOERR && (systemErrno == ENOSPC || systemErrno == EDQUOT);
}

base::Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file,
                                                           std::chrono::milliseconds busyTimeout) {
  // SQLite counts every allocation under one process-wide mutex unless told
  // not to; readers and writers on several threads would queue on it.
  static const bool unmetered = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)unmetered;
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (opened != SQLITE_OK) {
    // Without a handle SQLite has no message of its own, only the code's.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
    // Called even on failure: a handle from a failed open must still be freed, and closing nullptr
    // does nothing.
    sqlite3_close(db);
    return base::fail("database open " + file.string() + ": " + message);
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to busyTimeout for another connection's lock before failing with SQLITE_BUSY.
  sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() { sqlite3_close(db_); }

base::Error Connection::failure(std::string_view what) {
  // Recomputed on every failure, so lastFailureFull_ reflects only the latest error.
  lastFailureFull_ = meansFull(sqlite3_extended_errcode(db_), sqlite3_system_errno(db_));
  return base::Error("database " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

base::Result<Statement> Connection::prepare(std::string_view sql, std::string_view what) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::fail(failure(what));
  }
  return Statement(*this, stmt, what);
}

base::Result<void> Connection::execute(const char* script, std::string_view what) {
  char* message = nullptr;
  // sqlite3_exec runs the script's statements in order and stops at the first failure. Earlier
  // statements stay applied unless a transaction is rolled back.
  if (sqlite3_exec(db_, script, nullptr, nullptr, &message) != SQLITE_OK) {
    base::Error error = failure(what);
    sqlite3_free(message);
    return base::fail(std::move(error));
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes(db_); }

// SQLite leaves autocommit mode only while a transaction is open.
bool Connection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback() noexcept {
  // SQLite may already have rolled the transaction back itself (a full disk,
  // an I/O error); ROLLBACK would then only fail. Its own failure is not
  // reported: the error that led here is the one that counts.
  if (inTransaction()) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Statement::Statement(Connection& connection, sqlite3_stmt* stmt, std::string_view what)
    : connection_(&connection), stmt_(stmt), what_(what) {
  // Names are captured once here so column() can look them up for every row.
  const int count = sqlite3_column_count(stmt_);
  columnNames_.reserve(static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    const char* name = sqlite3_column_name(stmt_, index);
    columnNames_.emplace_back(name != nullptr ? name : "");
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      what_(std::move(other.what_)),
      columnNames_(std::move(other.columnNames_)),
      bindFailure_(std::move(other.bindFailure_)),
      missingColumn_(std::move(other.missingColumn_)) {}

int Statement::parameter(std::string_view name) {
  // The name must include its prefix, such as ":name". SQLite returns 0 for an unknown name, so
  // binding to it is skipped and noted.
  const int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0 && bindFailure_.empty()) {
    bindFailure_ = "the statement has no parameter " + std::string(name);
  }
  return index;
}

namespace {

// Notes the first bind that SQLite refused (a value too big, no memory).
void noteBind(std::string& failure, int result, std::string_view name) {
  if (result != SQLITE_OK && failure.empty()) {
    failure = "cannot bind " + std::string(name) + ": " + sqlite3_errstr(result);
  }
}

}  // namespace

Statement& Statement::bindText(std::string_view name, std::string_view value) {
  if (const int index = parameter(name); index > 0) {
    noteBind(bindFailure_,
             sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8),
             name);
  }
  return *this;
}

Statement& Statement::bindBlob(std::string_view name, std::string_view bytes) {
  if (const int index = parameter(name); index > 0) {
    // A zero-length blob, not NULL, even when the view has no data pointer.
    noteBind(bindFailure_,
             bytes.empty()
                 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                 : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT),
             name);
  }
  return *this;
}

Statement& Statement::bindInteger(std::string_view name, std::int64_t value) {
  if (const int index = parameter(name); index > 0) {
    noteBind(bindFailure_, sqlite3_bind_int64(stmt_, index, value), name);
  }
  return *this;
}

Statement& Statement::bindOptionalInteger(std::string_view name,
                                          std::optional<std::int64_t> value) {
  // An empty optional binds SQL NULL rather than 0.
  if (value) return bindInteger(name, *value);
  if (const int index = parameter(name); index > 0) {
    noteBind(bindFailure_, sqlite3_bind_null(stmt_, index), name);
  }
  return *this;
}

base::Result<bool> Statement::step() {
  // A noted bind failure stops the statement before it runs, so it never executes with a missing
  // value.
  if (!bindFailure_.empty()) return base::fail("database " + what_ + ": " + bindFailure_);
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return base::fail(connection_->failure(what_));
  }
}

base::Result<void> Statement::run() {
  auto row = step();
  if (!row) return base::fail(row.error());
  // For statements that return no rows; a query that yields a row fails here.
  if (*row) return base::fail("database " + what_ + ": the statement returned rows");
  return {};
}

// sqlite3_reset keeps the bound values, so the statement can be stepped again with them or
// rebound.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column(std::string_view name) const {
  for (std::size_t index = 0; index < columnNames_.size(); ++index) {
    if (columnNames_[index] == name) return static_cast<int>(index);
  }
  // Only the first missing name is kept; the readers then return "", 0 or nullopt.
  if (missingColumn_.empty()) missingColumn_ = name;
  return -1;
}

std::string Statement::text(std::string_view name) const {
  const int index = column(name);
  if (index < 0) return {};
  // Blob access gives text columns' bytes unchanged as well.
  const void* data = sqlite3_column_blob(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  // NULL and empty values both read as "".
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t Statement::integer(std::string_view name) const {
  const int index = column(name);
  // A NULL value reads as 0; optionalInteger tells it apart.
  return index < 0 ? 0 : sqlite3_column_int64(stmt_, index);
}

std::optional<std::int64_t> Statement::optionalInteger(std::string_view name) const {
  const int index = column(name);
  if (index < 0 || sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, index);
}

base::Result<void> Statement::checkRead() const {
  if (missingColumn_.empty()) return {};
  return base::fail("database " + what_ + ": the query has no column " + missingColumn_);
}

base::Result<Transaction> Transaction::begin(Connection& connection) {
  // IMMEDIATE takes the write lock at once, so what is read inside stays unchanged by other
  // writers until commit.
  if (auto begun = connection.execute("BEGIN IMMEDIATE", "begin transaction"); !begun) {
    return base::fail(begun.error());
  }
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // Runs for a transaction neither committed nor moved from, rolling it back.
  if (connection_ != nullptr) connection_->rollback();
}

base::Result<void> Transaction::commit() {
  // Cleared before COMMIT so the destructor cannot roll back afterwards, whatever COMMIT returns.
  Connection* connection = std::exchange(connection_, nullptr);
  if (auto committed = connection->execute("COMMIT", "commit"); !committed) {
    // A failed COMMIT may leave the transaction open.
    connection->rollback();
    return base::fail(committed.error());
  }
  return {};
}

}  // namespace local::sqlite
