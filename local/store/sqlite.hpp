#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

// A thin layer over SQLite: one connection, statements with named parameters
// bound to values (SQL text is always a constant of ours), rows read by
// column name, transactions that roll back unless committed. Every failure is
// a base::Error worded "database <what>: <SQLite's message>".
namespace local::sqlite {

// Whether a failure with SQLite's (extended) result code `code` and the
// system errno it saw means the database or its disk is full: SQLITE_FULL
// (also a max_page_count reached), or an I/O error from ENOSPC or EDQUOT.
bool meansFull(int code, int systemErrno);

class Statement;

// One open database connection (SQLite's serialized mode). Calls that belong
// together (a statement and the error it left) must not interleave with
// another thread's: the owner serializes them.
class Connection {
 public:
  // Opens `file` read-write, creating it when missing; waits up to
  // `busyTimeout` for another connection's lock before failing.
  static base::Result<std::unique_ptr<Connection>> open(const std::filesystem::path& file,
                                                        std::chrono::milliseconds busyTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares one statement; `what` names the operation in its errors.
  base::Result<Statement> prepare(std::string_view sql, std::string_view what);
  // Runs a constant script of statements without parameters (pragmas, the
  // schema and its migrations).
  base::Result<void> execute(const char* script, std::string_view what);
  // Rows changed by the last INSERT, UPDATE or DELETE that ran to its end.
  std::int64_t changes() const;
  // Whether the last failure this connection reported meant a full database
  // or disk (see meansFull).
  bool lastFailureWasFull() const { return lastFailureFull_; }
  // Whether a transaction is open.
  bool inTransaction() const;
  // Ends the open transaction, if any, undoing its changes; leaves
  // lastFailureWasFull() as it was.
  void rollback() noexcept;

  // The error for a failure SQLite just reported on this connection; records
  // whether it meant a full database or disk.
  base::Error failure(std::string_view what);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  bool lastFailureFull_ = false;
};

// A prepared statement, finalized when it goes. Parameters are bound by name
// (":job"); a name the statement lacks or a value SQLite refuses fails the
// next step. Columns are read by their name in the query (the AS name, or
// the column's own name when it is selected plainly); a name the query lacks
// reads as empty and fails the read that asked for it.
class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  Statement& bindText(std::string_view name, std::string_view value);
  // Bytes kept as they are, never re-encoded (job output, log messages).
  Statement& bindBlob(std::string_view name, std::string_view bytes);
  Statement& bindInteger(std::string_view name, std::int64_t value);
  // NULL when empty.
  Statement& bindOptionalInteger(std::string_view name, std::optional<std::int64_t> value);

  // Steps once: true when a row is ready to read, false at the end.
  base::Result<bool> step();
  // Runs a statement that returns no rows.
  base::Result<void> run();
  // Makes the statement ready to run again; its parameters keep their values
  // until bound anew.
  void reset();

  // Every row, each read by `read(*this)` into a Record.
  template <typename Record, typename Read>
  base::Result<std::vector<Record>> all(Read read) {
    std::vector<Record> records;
    for (;;) {
      auto row = step();
      if (!row) return base::fail(row.error());
      if (!*row) return records;
      records.push_back(read(*this));
      if (auto checked = checkRead(); !checked) return base::fail(checked.error());
    }
  }
  // The first row read by `read`, or nullopt when there is none.
  template <typename Record, typename Read>
  base::Result<std::optional<Record>> first(Read read) {
    auto row = step();
    if (!row) return base::fail(row.error());
    if (!*row) return std::optional<Record>();
    std::optional<Record> record(read(*this));
    if (auto checked = checkRead(); !checked) return base::fail(checked.error());
    return record;
  }

  // The current row's column `column`: bytes (text or blob; NULL is empty),
  // an integer (NULL is 0), an integer that may be NULL.
  std::string text(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;
  std::optional<std::int64_t> optionalInteger(std::string_view column) const;
  // Fails when a read asked for a column the query lacks.
  base::Result<void> checkRead() const;

 private:
  friend class Connection;
  Statement(Connection& connection, sqlite3_stmt* stmt, std::string_view what);
  int parameter(std::string_view name);
  // The column's index, or -1 (recorded for checkRead) when the query lacks it.
  int column(std::string_view name) const;

  Connection* connection_;
  sqlite3_stmt* stmt_;
  std::string what_;
  std::vector<std::string> columnNames_;
  std::string bindFailure_;            // the first bind that failed, for step()
  mutable std::string missingColumn_;  // the first column read that the query lacks
};

// BEGIN IMMEDIATE: takes the write lock at once, so the transaction never
// fails half-way for want of it. Rolled back when it goes uncommitted.
class Transaction {
 public:
  static base::Result<Transaction> begin(Connection& connection);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  base::Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;  // null once committed or rolled back
};

}  // namespace local::sqlite
