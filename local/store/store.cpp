#include "local/store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace local {
namespace {

constexpr char kSchema[] = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS jobs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  base_workspace_id TEXT NOT NULL,
  script TEXT NOT NULL,
  startup_command TEXT NOT NULL,
  persistent INTEGER NOT NULL,
  timeout_seconds INTEGER NOT NULL,
  file_ids TEXT NOT NULL,
  exit_code INTEGER NOT NULL DEFAULT 0,
  stdout BLOB NOT NULL DEFAULT '',
  stderr BLOB NOT NULL DEFAULT '',
  created_us INTEGER NOT NULL,
  started_us INTEGER NOT NULL DEFAULT 0,
  finished_us INTEGER NOT NULL DEFAULT 0,
  subdomain TEXT,
  url_port INTEGER NOT NULL DEFAULT 0,
  cron_id TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS jobs_subdomain ON jobs(subdomain);
CREATE TABLE IF NOT EXISTS logs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  timestamp_us INTEGER NOT NULL,
  level TEXT NOT NULL,
  source TEXT NOT NULL,
  message BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS logs_job ON logs(job_id, seq);
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  created_us INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS crons (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  expression TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  workspace_id TEXT NOT NULL,
  script TEXT NOT NULL,
  persistent INTEGER NOT NULL,
  run_count INTEGER NOT NULL DEFAULT 0,
  last_run_us INTEGER NOT NULL DEFAULT 0,
  next_run_us INTEGER,
  last_status TEXT NOT NULL DEFAULT '',
  created_us INTEGER NOT NULL
);
)sql";

constexpr char kJobColumns[] =
    "id, status, workspace_id, base_workspace_id, script, startup_command, persistent, "
    "timeout_seconds, file_ids, exit_code, stdout, stderr, created_us, started_us, finished_us, "
    "coalesce(subdomain, ''), url_port, cron_id";
constexpr char kJobSummaryColumns[] =
    "id, status, workspace_id, base_workspace_id, script, startup_command, persistent, "
    "timeout_seconds, file_ids, exit_code, '', '', created_us, started_us, finished_us, "
    "coalesce(subdomain, ''), url_port, cron_id";
constexpr char kCronColumns[] =
    "id, name, expression, enabled, workspace_id, script, persistent, run_count, last_run_us, "
    "next_run_us, last_status, created_us";

base::Error databaseError(sqlite3* db, std::string_view what) {
  return base::Error("database " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement, finalized on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }

  Statement& text(std::string_view value) {
    sqlite3_bind_text(stmt_, ++bound_, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  // Output may hold any bytes: kept as a blob so nothing is re-encoded.
  Statement& blob(std::string_view value) {
    sqlite3_bind_blob64(stmt_, ++bound_, value.data(), value.size(), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& integer(std::int64_t value) {
    sqlite3_bind_int64(stmt_, ++bound_, value);
    return *this;
  }
  Statement& optionalInteger(std::optional<std::int64_t> value) {
    if (value) return integer(*value);
    sqlite3_bind_null(stmt_, ++bound_);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }

  std::string columnText(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr
               ? std::string()
               : std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  std::int64_t columnInteger(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool columnIsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int bound_ = 0;
};

std::string joinIds(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    if (!text.empty()) text += ',';
    text += id;
  }
  return text;
}

std::vector<std::string> splitIds(const std::string& text) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    ids.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

JobRecord readJob(const Statement& row) {
  JobRecord job;
  job.id = row.columnText(0);
  // A status text this service never writes reads as an error.
  job.status = parseJobStatus(row.columnText(1)).value_or(JobStatus::Error);
  job.workspaceId = row.columnText(2);
  job.baseWorkspaceId = row.columnText(3);
  job.script = row.columnText(4);
  job.startupCommand = row.columnText(5);
  job.persistent = row.columnInteger(6) != 0;
  job.timeoutSeconds = row.columnInteger(7);
  job.fileIds = splitIds(row.columnText(8));
  job.exitCode = row.columnInteger(9);
  job.stdoutText = row.columnText(10);
  job.stderrText = row.columnText(11);
  job.createdUs = row.columnInteger(12);
  job.startedUs = row.columnInteger(13);
  job.finishedUs = row.columnInteger(14);
  job.subdomain = row.columnText(15);
  job.urlPort = row.columnInteger(16);
  job.cronId = row.columnText(17);
  return job;
}

CronRecord readCron(const Statement& row) {
  CronRecord cron;
  cron.id = row.columnText(0);
  cron.name = row.columnText(1);
  cron.expression = row.columnText(2);
  cron.enabled = row.columnInteger(3) != 0;
  cron.workspaceId = row.columnText(4);
  cron.script = row.columnText(5);
  cron.persistent = row.columnInteger(6) != 0;
  cron.runCount = row.columnInteger(7);
  cron.lastRunUs = row.columnInteger(8);
  if (!row.columnIsNull(9)) cron.nextRunUs = row.columnInteger(9);
  cron.lastStatus = row.columnText(10);
  cron.createdUs = row.columnInteger(11);
  return cron;
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  // Create the file owner-only before SQLite opens it: it holds every job's
  // script and output.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return base::fail(
        base::Error("cannot open database " + file.string() + ": " + std::strerror(errno)));
  ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    base::Error error = databaseError(db, "open " + file.string());
    sqlite3_close(db);
    return base::fail(std::move(error));
  }
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    base::Error error("database schema: " + std::string(message ? message : "unknown error"));
    sqlite3_free(message);
    sqlite3_close(db);
    return base::fail(std::move(error));
  }
  return std::unique_ptr<Store>(new Store(db));
}

Store::~Store() { sqlite3_close(db_); }

namespace {

// Runs a statement that returns no rows.
base::Result<void> runStatement(sqlite3* db, Statement& statement, std::string_view what) {
  if (!statement.ok() || statement.step() != SQLITE_DONE)
    return base::fail(databaseError(db, what));
  return {};
}

// The one row a query finds, read by `read`, or nullopt when none.
template <typename Record, typename Read>
base::Result<std::optional<Record>> queryOne(sqlite3* db, Statement& query, std::string_view what,
                                             Read read) {
  if (!query.ok()) return base::fail(databaseError(db, what));
  const int step = query.step();
  if (step == SQLITE_DONE) return std::optional<Record>();
  if (step != SQLITE_ROW) return base::fail(databaseError(db, what));
  return std::optional<Record>(read(query));
}

}  // namespace

base::Result<void> Store::insertJob(const JobRecord& job) {
  std::lock_guard lock(mutex_);
  Statement insert(db_,
                   "INSERT INTO jobs (id, status, workspace_id, base_workspace_id, script, "
                   "startup_command, persistent, timeout_seconds, file_ids, created_us, cron_id) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.text(job.id)
      .text(statusText(job.status))
      .text(job.workspaceId)
      .text(job.baseWorkspaceId)
      .text(job.script)
      .text(job.startupCommand)
      .integer(job.persistent ? 1 : 0)
      .integer(job.timeoutSeconds)
      .text(joinIds(job.fileIds))
      .integer(job.createdUs)
      .text(job.cronId);
  return runStatement(db_, insert, "insert job");
}

base::Result<std::optional<JobRecord>> Store::job(std::string_view id) {
  std::lock_guard lock(mutex_);
  Statement query(db_, std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?");
  query.text(id);
  return queryOne<JobRecord>(db_, query, "read job", readJob);
}

base::Result<std::vector<JobRecord>> Store::listJobs(std::int64_t limit) {
  std::lock_guard lock(mutex_);
  Statement query(
      db_, std::string("SELECT ") + kJobSummaryColumns + " FROM jobs ORDER BY seq DESC LIMIT ?");
  if (!query.ok()) return base::fail(databaseError(db_, "list jobs"));
  query.integer(limit);
  std::vector<JobRecord> jobs;
  int step;
  while ((step = query.step()) == SQLITE_ROW) jobs.push_back(readJob(query));
  if (step != SQLITE_DONE) return base::fail(databaseError(db_, "list jobs"));
  return jobs;
}

base::Result<void> Store::markRunning(std::string_view id, std::int64_t startedUs) {
  std::lock_guard lock(mutex_);
  Statement update(db_, "UPDATE jobs SET status = 'running', started_us = ? WHERE id = ?");
  update.integer(startedUs).text(id);
  return runStatement(db_, update, "update job");
}

base::Result<void> Store::finishJob(const JobRecord& job) {
  std::lock_guard lock(mutex_);
  Statement update(db_,
                   "UPDATE jobs SET status = ?, exit_code = ?, stdout = ?, stderr = ?, "
                   "finished_us = ? WHERE id = ?");
  update.text(statusText(job.status))
      .integer(job.exitCode)
      .blob(job.stdoutText)
      .blob(job.stderrText)
      .integer(job.finishedUs)
      .text(job.id);
  return runStatement(db_, update, "update job");
}

base::Result<bool> Store::setStartupCommand(std::string_view id, std::string_view command) {
  std::lock_guard lock(mutex_);
  Statement update(db_, "UPDATE jobs SET startup_command = ? WHERE id = ?");
  update.text(command).text(id);
  if (auto done = runStatement(db_, update, "update job"); !done) return base::fail(done.error());
  return sqlite3_changes(db_) > 0;
}

base::Result<void> Store::setUrlAccess(std::string_view id, std::string_view subdomain,
                                       std::int64_t port) {
  std::lock_guard lock(mutex_);
  Statement update(db_, "UPDATE jobs SET subdomain = ?, url_port = ? WHERE id = ?");
  update.text(subdomain).integer(port).text(id);
  return runStatement(db_, update, "update job");
}

base::Result<std::optional<JobRecord>> Store::jobBySubdomain(std::string_view subdomain) {
  std::lock_guard lock(mutex_);
  Statement query(db_,
                  std::string("SELECT ") + kJobSummaryColumns + " FROM jobs WHERE subdomain = ?");
  query.text(subdomain);
  return queryOne<JobRecord>(db_, query, "read job", readJob);
}

base::Result<std::vector<std::string>> Store::failUnfinishedJobs(std::int64_t nowUs,
                                                                 std::string_view message) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  {
    Statement query(db_, "SELECT id FROM jobs WHERE status IN ('pending', 'running')");
    if (!query.ok()) return base::fail(databaseError(db_, "list jobs"));
    while (query.step() == SQLITE_ROW) ids.push_back(query.columnText(0));
  }
  for (const auto& id : ids) {
    Statement update(db_,
                     "UPDATE jobs SET status = 'error', exit_code = -1, finished_us = ? "
                     "WHERE id = ?");
    update.integer(nowUs).text(id);
    if (auto done = runStatement(db_, update, "update job"); !done) return base::fail(done.error());
    Statement log(db_,
                  "INSERT INTO logs (job_id, timestamp_us, level, source, message) "
                  "VALUES (?, ?, 'error', 'system', ?)");
    log.text(id).integer(nowUs).blob(message);
    if (auto done = runStatement(db_, log, "append log"); !done) return base::fail(done.error());
  }
  return ids;
}

base::Result<void> Store::appendLog(std::string_view jobId, const LogRecord& entry) {
  std::lock_guard lock(mutex_);
  Statement insert(db_,
                   "INSERT INTO logs (job_id, timestamp_us, level, source, message) "
                   "VALUES (?, ?, ?, ?, ?)");
  insert.text(jobId)
      .integer(entry.timestampUs)
      .text(entry.level)
      .text(entry.source)
      .blob(entry.message);
  return runStatement(db_, insert, "append log");
}

base::Result<std::vector<LogRecord>> Store::logs(std::string_view jobId) {
  std::lock_guard lock(mutex_);
  Statement query(db_,
                  "SELECT timestamp_us, level, source, message FROM logs WHERE job_id = ? "
                  "ORDER BY seq");
  if (!query.ok()) return base::fail(databaseError(db_, "read logs"));
  query.text(jobId);
  std::vector<LogRecord> entries;
  int step;
  while ((step = query.step()) == SQLITE_ROW) {
    entries.push_back(LogRecord{query.columnInteger(0), query.columnText(1), query.columnText(2),
                                query.columnText(3)});
  }
  if (step != SQLITE_DONE) return base::fail(databaseError(db_, "read logs"));
  return entries;
}

base::Result<void> Store::insertFile(const FileRecord& file) {
  std::lock_guard lock(mutex_);
  Statement insert(db_, "INSERT INTO files (id, name, size, created_us) VALUES (?, ?, ?, ?)");
  insert.text(file.id).text(file.name).integer(file.size).integer(file.createdUs);
  return runStatement(db_, insert, "insert file");
}

base::Result<std::optional<FileRecord>> Store::file(std::string_view id) {
  std::lock_guard lock(mutex_);
  Statement query(db_, "SELECT id, name, size, created_us FROM files WHERE id = ?");
  query.text(id);
  return queryOne<FileRecord>(db_, query, "read file", [](const Statement& row) {
    return FileRecord{row.columnText(0), row.columnText(1), row.columnInteger(2),
                      row.columnInteger(3)};
  });
}

base::Result<void> Store::insertCron(const CronRecord& cron) {
  std::lock_guard lock(mutex_);
  Statement insert(db_,
                   "INSERT INTO crons (id, name, expression, enabled, workspace_id, script, "
                   "persistent, next_run_us, created_us) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.text(cron.id)
      .text(cron.name)
      .text(cron.expression)
      .integer(cron.enabled ? 1 : 0)
      .text(cron.workspaceId)
      .text(cron.script)
      .integer(cron.persistent ? 1 : 0)
      .optionalInteger(cron.nextRunUs)
      .integer(cron.createdUs);
  return runStatement(db_, insert, "insert cron job");
}

namespace {

base::Result<std::vector<CronRecord>> queryCrons(sqlite3* db, Statement& query) {
  if (!query.ok()) return base::fail(databaseError(db, "list cron jobs"));
  std::vector<CronRecord> crons;
  int step;
  while ((step = query.step()) == SQLITE_ROW) crons.push_back(readCron(query));
  if (step != SQLITE_DONE) return base::fail(databaseError(db, "list cron jobs"));
  return crons;
}

}  // namespace

base::Result<std::vector<CronRecord>> Store::listCrons() {
  std::lock_guard lock(mutex_);
  Statement query(db_, std::string("SELECT ") + kCronColumns + " FROM crons ORDER BY seq");
  return queryCrons(db_, query);
}

base::Result<std::optional<CronRecord>> Store::cron(std::string_view id) {
  std::lock_guard lock(mutex_);
  Statement query(db_, std::string("SELECT ") + kCronColumns + " FROM crons WHERE id = ?");
  query.text(id);
  return queryOne<CronRecord>(db_, query, "read cron job", readCron);
}

base::Result<bool> Store::deleteCron(std::string_view id) {
  std::lock_guard lock(mutex_);
  Statement remove(db_, "DELETE FROM crons WHERE id = ?");
  remove.text(id);
  if (auto done = runStatement(db_, remove, "delete cron job"); !done) {
    return base::fail(done.error());
  }
  return sqlite3_changes(db_) > 0;
}

base::Result<bool> Store::setCronEnabled(std::string_view id, bool enabled,
                                         std::optional<std::int64_t> nextRunUs) {
  std::lock_guard lock(mutex_);
  Statement update(db_, "UPDATE crons SET enabled = ?, next_run_us = ? WHERE id = ?");
  update.integer(enabled ? 1 : 0).optionalInteger(nextRunUs).text(id);
  if (auto done = runStatement(db_, update, "update cron job"); !done) {
    return base::fail(done.error());
  }
  return sqlite3_changes(db_) > 0;
}

base::Result<std::vector<CronRecord>> Store::dueCrons(std::int64_t nowUs) {
  std::lock_guard lock(mutex_);
  Statement query(db_, std::string("SELECT ") + kCronColumns +
                           " FROM crons WHERE enabled = 1 AND next_run_us IS NOT NULL AND "
                           "next_run_us <= ? ORDER BY next_run_us, seq");
  query.integer(nowUs);
  return queryCrons(db_, query);
}

base::Result<std::optional<std::int64_t>> Store::earliestNextRun() {
  std::lock_guard lock(mutex_);
  Statement query(db_, "SELECT min(next_run_us) FROM crons WHERE enabled = 1");
  if (!query.ok() || query.step() != SQLITE_ROW) {
    return base::fail(databaseError(db_, "read cron jobs"));
  }
  if (query.columnIsNull(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(query.columnInteger(0));
}

base::Result<void> Store::recordCronRun(std::string_view id, std::int64_t ranUs,
                                        std::optional<std::int64_t> nextRunUs,
                                        std::string_view status) {
  std::lock_guard lock(mutex_);
  Statement update(db_,
                   "UPDATE crons SET run_count = run_count + 1, last_run_us = ?, next_run_us = ?, "
                   "last_status = ? WHERE id = ?");
  update.integer(ranUs).optionalInteger(nextRunUs).text(status).text(id);
  return runStatement(db_, update, "update cron job");
}

base::Result<void> Store::setCronLastStatus(std::string_view id, std::string_view status) {
  std::lock_guard lock(mutex_);
  Statement update(db_, "UPDATE crons SET last_status = ? WHERE id = ?");
  update.text(status).text(id);
  return runStatement(db_, update, "update cron job");
}

}  // namespace local
