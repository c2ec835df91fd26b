#include "local/store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

#include "local/store/finish_forms.hpp"
#include "local/store/schema.hpp"

namespace local {
namespace {

using sqlite::Statement;

// Passed to every connection open, the writer's in Store::open and each new reader's in
// takeReader.
constexpr std::chrono::milliseconds kBusyTimeout{5000};
// Upper bound on the readers kept in idleReaders_ between reads; returnReader drops any connection
// beyond it.
constexpr std::size_t kIdleReaders = 8;

// Run once on the writer after the version check. WAL lets reader connections work beside the
// writer. foreign_keys is a per-connection setting, so here it holds on db_, the only connection
// that writes.
constexpr char kPragmas[] = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
)sql";

// A job with its output, for job(): missing output reads as empty.
constexpr char kJobWithOutput[] =
    "SELECT jobs.*, job_outputs.stdout AS stdout, job_outputs.stderr AS stderr FROM jobs "
    "LEFT JOIN job_outputs ON job_outputs.job_id = jobs.id WHERE jobs.id = :id";

// Shared by insertLog and failUnfinishedJobs; the latter prepares it once and reruns it for each
// job.
constexpr char kInsertLog[] =
    "INSERT INTO logs (job_id, timestamp_us, level, source, message) "
    "VALUES (:job, :timestamp, :level, :source, :message)";

// An entry that shows the job's output stream named by :source.
constexpr char kInsertOutputEntry[] =
    "INSERT INTO logs (job_id, timestamp_us, level, source, message) "
    "VALUES (:job, :timestamp, 'info', :source, NULL)";

// Packs a job's upload identifiers into one column: {"a","b"} becomes "a,b" and an empty list
// becomes "". splitIds reverses it as long as no identifier holds a comma.
std::string joinIds(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    if (!text.empty()) text += ',';
    text += id;
  }
  return text;
}

// Cuts at each comma: "a,b" gives {"a","b"} and "" gives no ids at all. "a,,b" keeps an empty
// middle id, while a trailing comma adds nothing, because start then equals the size and the loop
// stops.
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

// Chooses whether readJob reads the stdout and stderr columns, which only kJobWithOutput's join
// provides.
enum class WithOutput { no, yes };

// Maps one jobs row to a JobRecord by column name; with WithOutput::no, stdoutText and stderrText
// keep their default values.
JobRecord readJob(const Statement& row, WithOutput output) {
  JobRecord job;
  job.id = row.text("id");
  // A status text this service never writes reads as an error.
  job.status = parseJobStatus(row.text("status")).value_or(JobStatus::Error);
  job.workspaceId = row.text("workspace_id");
  job.baseWorkspaceId = row.text("base_workspace_id");
  job.script = row.text("script");
  job.startupCommand = row.text("startup_command");
  job.persistent = row.integer("persistent") != 0;
  job.timeoutSeconds = row.integer("timeout_seconds");
  job.fileIds = splitIds(row.text("file_ids"));
  job.exitCode = row.integer("exit_code");
  if (output == WithOutput::yes) {
    job.stdoutText = row.text("stdout");
    job.stderrText = row.text("stderr");
  }
  job.createdUs = row.integer("created_us");
  job.startedUs = row.integer("started_us");
  job.finishedUs = row.integer("finished_us");
  job.subdomain = row.text("subdomain");
  job.urlPort = row.integer("url_port");
  job.cronId = row.text("cron_id");
  return job;
}

// A plain SELECT * FROM jobs has no stdout or stderr column, so listJobs and jobBySubdomain map
// their rows through this.
JobRecord readJobSummary(const Statement& row) { return readJob(row, WithOutput::no); }

// nextRunUs is read as optional, so a NULL next_run_us (a cron job with no scheduled run) comes
// back as nullopt.
CronRecord readCron(const Statement& row) {
  CronRecord cron;
  cron.id = row.text("id");
  cron.name = row.text("name");
  cron.expression = row.text("expression");
  cron.enabled = row.integer("enabled") != 0;
  cron.workspaceId = row.text("workspace_id");
  cron.script = row.text("script");
  cron.persistent = row.integer("persistent") != 0;
  cron.runCount = row.integer("run_count");
  cron.lastRunUs = row.integer("last_run_us");
  cron.nextRunUs = row.optionalInteger("next_run_us");
  cron.lastStatus = row.text("last_status");
  cron.createdUs = row.integer("created_us");
  return cron;
}

// The values follow FileRecord's member order: id, name, size, createdUs.
FileRecord readFile(const Statement& row) {
  return FileRecord{row.text("id"), row.text("name"), row.integer("size"),
                    row.integer("created_us")};
}

// Row mapper for the id-only queries that collect the rows a sweep or cleanup is about to change.
std::string readId(const Statement& row) { return row.text("id"); }

// Runs one statement that returns no rows.
base::Result<void> runOne(sqlite::Connection& db, std::string_view sql, std::string_view what,
                          const std::function<void(Statement&)>& bind) {
  auto statement = db.prepare(sql, what);
  // If prepare fails, bind is never called and the preparation error is returned as is.
  if (!statement) return base::fail(statement.error());
  bind(*statement);
  return statement->run();
}

// Takes no lock of its own. appendLog calls it under mutex_, and writeJobEnd calls it inside its
// transaction.
base::Result<void> insertLog(sqlite::Connection& db, std::string_view jobId,
                             const LogRecord& entry) {
  return runOne(db, kInsertLog, "append log", [&](Statement& insert) {
    insert.bindText(":job", jobId)
        .bindInteger(":timestamp", entry.timestampUs)
        .bindText(":level", entry.level)
        .bindText(":source", entry.source)
        .bindBlob(":message", entry.message);
  });
}

// Stores the end of `job` with the given output in one transaction (see
// Store::finishJob).
base::Result<void> writeJobEnd(sqlite::Connection& db, const JobRecord& job,
                               std::string_view stdoutText, std::string_view stderrText,
                               const std::optional<LogRecord>& note, const LogRecord& closingLine) {
  // Every write below commits together at the end; any early return skips the commit, so none of
  // this attempt's writes are committed.
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction) return base::fail(transaction.error());
  auto updated = runOne(db,
                        "UPDATE jobs SET status = :status, exit_code = :exit_code, "
                        "finished_us = :finished WHERE id = :id",
                        "finish job", [&](Statement& update) {
                          update.bindText(":status", statusText(job.status))
                              .bindInteger(":exit_code", job.exitCode)
                              .bindInteger(":finished", job.finishedUs)
                              .bindText(":id", job.id);
                        });
  if (!updated) return base::fail(updated.error());
  // An UPDATE on an unknown id succeeds with no row changed. This check turns that into a failure
  // before any output or log is written.
  if (db.changes() == 0) return base::fail("database finish job: no job " + job.id);
  // When both streams are empty, no job_outputs row is written, and the loop below adds no output
  // entries either.
  if (!stdoutText.empty() || !stderrText.empty()) {
    auto stored = runOne(db,
                         "INSERT OR REPLACE INTO job_outputs (job_id, stdout, stderr) "
                         "VALUES (:job, :stdout, :stderr)",
                         "store job output", [&](Statement& insert) {
                           insert.bindText(":job", job.id)
                               .bindBlob(":stdout", stdoutText)
                               .bindBlob(":stderr", stderrText);
                         });
    if (!stored) return base::fail(stored.error());
  }
  if (note) {
    if (auto logged = insertLog(db, job.id, *note); !logged) return base::fail(logged.error());
  }
  // The output's entries come after every line the job wrote while it ran
  // and before the closing line, as a reader of the log expects them.
  for (const auto& [source, text] :
       {std::pair<std::string_view, std::string_view>{"stdout", stdoutText},
        {"stderr", stderrText}}) {
    if (text.empty()) continue;
    // The entry stores no bytes of its own: its NULL message makes logs() read the output from
    // job_outputs. It takes the closing line's timestamp, so the output entries and the closing
    // line share one time.
    auto logged = runOne(db, kInsertOutputEntry, "append log", [&](Statement& insert) {
      insert.bindText(":job", job.id)
          .bindInteger(":timestamp", closingLine.timestampUs)
          .bindText(":source", source);
    });
    if (!logged) return base::fail(logged.error());
  }
  // Written last, so it is the job's final log entry in seq order.
  if (auto logged = insertLog(db, job.id, closingLine); !logged) return base::fail(logged.error());
  return transaction->commit();
}

}  // namespace

// Borrows a reader, runs query on it and hands the reader back whatever the result. If no reader
// can be taken, the failure is returned in query's own Result type. Reads never take mutex_.
template <typename Query>
auto Store::read(Query query) -> decltype(query(std::declval<sqlite::Connection&>())) {
  auto reader = takeReader();
  if (!reader) return base::fail(reader.error());
  auto result = query(**reader);
  returnReader(std::move(*reader));
  return result;
}

base::Result<std::unique_ptr<sqlite::Connection>> Store::takeReader() {
  {
    // The lock covers only the pool. Opening a new connection below happens outside it, so other
    // reads are not held up while it opens.
    std::lock_guard lock(readersMutex_);
    if (!idleReaders_.empty()) {
      auto reader = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return reader;
    }
  }
  auto reader = sqlite::Connection::open(file_, kBusyTimeout);
  if (!reader) return base::fail(reader.error());
  // query_only makes any write through a reader fail, which keeps every write on db_ under mutex_.
  if (auto set = (*reader)->execute("PRAGMA query_only = ON", "open reader"); !set)
    return base::fail(set.error());
  return std::move(*reader);
}

// Called by read() after every query, whether the query succeeded or failed.
void Store::returnReader(std::unique_ptr<sqlite::Connection> reader) {
  std::lock_guard lock(readersMutex_);
  // As many as ever read at once stay open; a burst's extra ones close.
  if (idleReaders_.size() < kIdleReaders) idleReaders_.push_back(std::move(reader));
}

base::Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  // Create the file owner-only before SQLite opens it: it holds every job's
  // script and output. SQLite gives its -wal and -shm files the same mode.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Fails on any open error, including a symbolic link at the path (O_NOFOLLOW). An existing file
  // keeps its mode, since 0600 applies only when the file is created.
  if (fd < 0)
    return base::fail(
        base::Error("cannot open database " + file.string() + ": " + std::strerror(errno)));
  ::close(fd);
  // The descriptor above served only to create the file; SQLite opens the path again on its own.
  auto db = sqlite::Connection::open(file, kBusyTimeout);
  if (!db) return base::fail(db.error());
  // A newer vorn-local's database is left as it is, its journal mode too.
  if (auto known = checkSchemaVersion(**db, file); !known) return base::fail(known.error());
  // Outside any transaction: the journal mode cannot change inside one.
  if (auto set = (*db)->execute(kPragmas, "schema"); !set) return base::fail(set.error());
  if (auto prepared = prepareSchema(**db, file); !prepared) return base::fail(prepared.error());
  // The constructor is private, so a Store exists only once its schema is prepared; db_ becomes
  // its one writing connection.
  return std::unique_ptr<Store>(new Store(std::move(*db), file));
}

base::Result<void> Store::insertJob(const JobRecord& job) {
  // Every write method holds mutex_ for its whole run. Statements on db_ therefore never
  // interleave, and a later changes() reports the caller's own statement.
  std::lock_guard lock(mutex_);
  // Columns left out here (exit code, start and finish times, subdomain, URL port) keep whatever
  // the table gives by default until markRunning, setUrlAccess or finishJob set them.
  return runOne(*db_,
                "INSERT INTO jobs (id, status, workspace_id, base_workspace_id, script, "
                "startup_command, persistent, timeout_seconds, file_ids, created_us, cron_id) "
                "VALUES (:id, :status, :workspace, :base_workspace, :script, :startup_command, "
                ":persistent, :timeout, :file_ids, :created, :cron)",
                "insert job", [&](Statement& insert) {
                  insert.bindText(":id", job.id)
                      .bindText(":status", statusText(job.status))
                      .bindText(":workspace", job.workspaceId)
                      .bindText(":base_workspace", job.baseWorkspaceId)
                      .bindText(":script", job.script)
                      .bindText(":startup_command", job.startupCommand)
                      .bindInteger(":persistent", job.persistent ? 1 : 0)
                      .bindInteger(":timeout", job.timeoutSeconds)
                      .bindText(":file_ids", joinIds(job.fileIds))
                      .bindInteger(":created", job.createdUs)
                      .bindText(":cron", job.cronId);
                });
}

base::Result<std::optional<JobRecord>> Store::job(std::string_view id) {
  // Unlike the list and subdomain reads, this one joins job_outputs, so the record carries stdout
  // and stderr.
  return read([&](sqlite::Connection& db) -> base::Result<std::optional<JobRecord>> {
    auto query = db.prepare(kJobWithOutput, "read job");
    if (!query) return base::fail(query.error());
    query->bindText(":id", id);
    return query->first<JobRecord>(
        [](const Statement& row) { return readJob(row, WithOutput::yes); });
  });
}

base::Result<std::vector<JobRecord>> Store::listJobs(std::int64_t limit) {
  return read([&](sqlite::Connection& db) -> base::Result<std::vector<JobRecord>> {
    // Ordered by seq, not created_us: limit 2 over seq 1 to 5 gives the jobs with seq 5 and 4.
    auto query = db.prepare("SELECT * FROM jobs ORDER BY seq DESC LIMIT :limit", "list jobs");
    if (!query) return base::fail(query.error());
    query->bindInteger(":limit", limit);
    return query->all<JobRecord>(readJobSummary);
  });
}

base::Result<void> Store::markRunning(std::string_view id, std::int64_t startedUs) {
  std::lock_guard lock(mutex_);
  // Sets only the status and start time. An unknown id changes no row and still returns success.
  return runOne(*db_, "UPDATE jobs SET status = :status, started_us = :started WHERE id = :id",
                "update job", [&](Statement& update) {
                  update.bindText(":status", statusText(JobStatus::Running))
                      .bindInteger(":started", startedUs)
                      .bindText(":id", id);
                });
}

base::Result<void> Store::finishJob(const JobRecord& job, const LogRecord& closingLine) {
  std::lock_guard lock(mutex_);
  // Holds the latest full-database error, so that if every form fails that way, the last failure
  // is the one returned.
  std::optional<base::Error> failure;
  // Each pass runs writeJobEnd with its own transaction, so a form that fails commits nothing
  // before the next form is tried.
  for (const FinishForm& form :
       finishForms(job.stdoutText.size(), job.stderrText.size(), kCutOutputBytes)) {
    const std::optional<LogRecord> note =
        outputNote(form, kCutOutputBytes, closingLine.timestampUs);
    base::Result<void> written;
    switch (form.output) {
      case OutputKept::Whole:
        written = writeJobEnd(*db_, job, job.stdoutText, job.stderrText, note, closingLine);
        break;
      case OutputKept::Cut:
        written = writeJobEnd(*db_, job, cutOutput(job.stdoutText, kCutOutputBytes),
                              cutOutput(job.stderrText, kCutOutputBytes), note, closingLine);
        break;
      case OutputKept::None:
        written = writeJobEnd(*db_, job, {}, {}, note, closingLine);
        break;
    }
    // The first form that stores returns success; the smaller forms after it are never tried.
    if (written) return {};
    // Only a full database or disk may let a smaller form through.
    if (!db_->lastFailureWasFull()) return base::fail(written.error());
    failure = written.error();
  }
  return base::fail(*failure);
}

base::Result<bool> Store::setStartupCommand(std::string_view id, std::string_view command) {
  std::lock_guard lock(mutex_);
  auto updated =
      runOne(*db_, "UPDATE jobs SET startup_command = :command WHERE id = :id", "update job",
             [&](Statement& update) { update.bindText(":command", command).bindText(":id", id); });
  if (!updated) return base::fail(updated.error());
  // changes() is read under the same lock, so it counts this UPDATE's rows; 0 means there is no
  // such job.
  return db_->changes() > 0;
}

base::Result<void> Store::setUrlAccess(std::string_view id, std::string_view subdomain,
                                       std::int64_t port) {
  std::lock_guard lock(mutex_);
  // An unknown id changes no row and still returns success.
  return runOne(
      *db_, "UPDATE jobs SET subdomain = :subdomain, url_port = :port WHERE id = :id", "update job",
      [&](Statement& update) {
        update.bindText(":subdomain", subdomain).bindInteger(":port", port).bindText(":id", id);
      });
}

base::Result<std::optional<JobRecord>> Store::jobBySubdomain(std::string_view subdomain) {
  return read([&](sqlite::Connection& db) -> base::Result<std::optional<JobRecord>> {
    // When several jobs share the subdomain, the first row the query returns is used.
    auto query = db.prepare("SELECT * FROM jobs WHERE subdomain = :subdomain", "read job");
    if (!query) return base::fail(query.error());
    query->bindText(":subdomain", subdomain);
    return query->first<JobRecord>(readJobSummary);
  });
}

base::Result<std::vector<std::string>> Store::failUnfinishedJobs(std::int64_t nowUs,
                                                                 std::string_view message) {
  std::lock_guard lock(mutex_);
  // One binder for both statements keeps the SELECT and the UPDATE on exactly the same set of
  // statuses.
  const auto bindUnfinished = [](Statement& statement) {
    statement.bindText(":pending", statusText(JobStatus::Pending))
        .bindText(":running", statusText(JobStatus::Running));
  };
  // The SELECT, the UPDATE and the log inserts share one transaction, so the returned ids are
  // exactly the jobs this call turned to error.
  auto transaction = sqlite::Transaction::begin(*db_);
  if (!transaction) return base::fail(transaction.error());
  auto query = db_->prepare("SELECT id FROM jobs WHERE status IN (:pending, :running) ORDER BY seq",
                            "list jobs");
  if (!query) return base::fail(query.error());
  bindUnfinished(*query);
  auto ids = query->all<std::string>(readId);
  if (!ids) return base::fail(ids.error());
  auto updated =
      runOne(*db_,
             "UPDATE jobs SET status = :error, exit_code = -1, finished_us = :now "
             "WHERE status IN (:pending, :running)",
             "update job", [&](Statement& update) {
               bindUnfinished(update);
               update.bindText(":error", statusText(JobStatus::Error)).bindInteger(":now", nowUs);
             });
  if (!updated) return base::fail(updated.error());
  auto log = db_->prepare(kInsertLog, "append log");
  if (!log) return base::fail(log.error());
  // One prepared insert is reset and rebound for each id, so each job gets one error entry, in the
  // seq order of the SELECT.
  for (const auto& id : *ids) {
    log->reset();
    log->bindText(":job", id)
        .bindInteger(":timestamp", nowUs)
        .bindText(":level", "error")
        .bindText(":source", "system")
        .bindBlob(":message", message);
    if (auto logged = log->run(); !logged) return base::fail(logged.error());
  }
  if (auto committed = transaction->commit(); !committed) return base::fail(committed.error());
  return ids;
}

base::Result<void> Store::appendLog(std::string_view jobId, const LogRecord& entry) {
  std::lock_guard lock(mutex_);
  return insertLog(*db_, jobId, entry);
}

base::Result<std::vector<LogRecord>> Store::logs(std::string_view jobId) {
  return read([&](sqlite::Connection& db) -> base::Result<std::vector<LogRecord>> {
    // An entry without a message of its own shows the job's stored output.
    auto query = db.prepare(
        "SELECT logs.timestamp_us AS timestamp_us, logs.level AS level, logs.source AS source, "
        "CASE WHEN logs.message IS NOT NULL THEN logs.message "
        "WHEN logs.source = 'stdout' THEN job_outputs.stdout "
        "ELSE job_outputs.stderr END AS message "
        "FROM logs LEFT JOIN job_outputs ON job_outputs.job_id = logs.job_id "
        "WHERE logs.job_id = :job ORDER BY logs.seq",
        "read logs");
    if (!query) return base::fail(query.error());
    query->bindText(":job", jobId);
    return query->all<LogRecord>([](const Statement& row) {
      return LogRecord{row.integer("timestamp_us"), row.text("level"), row.text("source"),
                       row.text("message")};
    });
  });
}

base::Result<std::vector<std::string>> Store::removeEndedJobsBefore(std::int64_t cutoffUs) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(*db_);
  if (!transaction) return base::fail(transaction.error());
  // finished_us must be strictly before the cutoff: with a cutoff of 1000, a job finished at 999
  // is removed and one finished at 1000 stays. Pending and running jobs never match.
  auto query = db_->prepare(
      "SELECT id FROM jobs WHERE status IN (:completed, :error) AND finished_us < :cutoff "
      "ORDER BY seq",
      "list ended jobs");
  if (!query) return base::fail(query.error());
  query->bindText(":completed", statusText(JobStatus::Completed))
      .bindText(":error", statusText(JobStatus::Error))
      .bindInteger(":cutoff", cutoffUs);
  auto ids = query->all<std::string>(readId);
  if (!ids) return base::fail(ids.error());
  // Each statement is prepared once and run for every id. Log and output rows go before the job
  // row, so at no step does one of them outlive its job.
  for (const char* sql :
       {"DELETE FROM logs WHERE job_id = :id", "DELETE FROM job_outputs WHERE job_id = :id",
        "DELETE FROM jobs WHERE id = :id"}) {
    auto remove = db_->prepare(sql, "remove ended jobs");
    if (!remove) return base::fail(remove.error());
    for (const auto& id : *ids) {
      remove->reset();
      remove->bindText(":id", id);
      if (auto removed = remove->run(); !removed) return base::fail(removed.error());
    }
  }
  if (auto committed = transaction->commit(); !committed) return base::fail(committed.error());
  return ids;
}

base::Result<std::vector<std::string>> Store::removeUnusedFilesBefore(std::int64_t cutoffUs) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(*db_);
  if (!transaction) return base::fail(transaction.error());
  // A job names its uploads in file_ids, comma-separated; upload
  // identifiers hold no comma.
  auto query = db_->prepare(
      "SELECT id FROM files WHERE created_us < :cutoff AND NOT EXISTS ("
      "SELECT 1 FROM jobs WHERE jobs.status IN (:pending, :running) "
      "AND instr(',' || jobs.file_ids || ',', ',' || files.id || ',') > 0) "
      "ORDER BY created_us, id",
      "list unused files");
  // The instr test wraps both sides in commas. file_ids "a,bc" becomes ",a,bc,", which holds
  // ",bc," but not ",b,", so an upload with id b is unused here while bc is in use. Jobs that have
  // ended no longer hold their uploads.
  if (!query) return base::fail(query.error());
  query->bindInteger(":cutoff", cutoffUs)
      .bindText(":pending", statusText(JobStatus::Pending))
      .bindText(":running", statusText(JobStatus::Running));
  auto ids = query->all<std::string>(readId);
  if (!ids) return base::fail(ids.error());
  auto remove = db_->prepare("DELETE FROM files WHERE id = :id", "remove unused files");
  if (!remove) return base::fail(remove.error());
  // Rows go in the SELECT's order, created_us then id, the same order as the returned list.
  for (const auto& id : *ids) {
    remove->reset();
    remove->bindText(":id", id);
    if (auto removed = remove->run(); !removed) return base::fail(removed.error());
  }
  if (auto committed = transaction->commit(); !committed) return base::fail(committed.error());
  return ids;
}

base::Result<void> Store::insertFile(const FileRecord& file) {
  std::lock_guard lock(mutex_);
  return runOne(*db_,
                "INSERT INTO files (id, name, size, created_us) "
                "VALUES (:id, :name, :size, :created)",
                "insert file", [&](Statement& insert) {
                  // Only the record is stored here; the upload's own bytes are not handled by this
                  // method.
                  insert.bindText(":id", file.id)
                      .bindText(":name", file.name)
                      .bindInteger(":size", file.size)
                      .bindInteger(":created", file.createdUs);
                });
}

base::Result<std::optional<FileRecord>> Store::file(std::string_view id) {
  return read([&](sqlite::Connection& db) -> base::Result<std::optional<FileRecord>> {
    auto query = db.prepare("SELECT * FROM files WHERE id = :id", "read file");
    if (!query) return base::fail(query.error());
    query->bindText(":id", id);
    return query->first<FileRecord>(readFile);
  });
}

base::Result<void> Store::insertCron(const CronRecord& cron) {
  std::lock_guard lock(mutex_);
  return runOne(*db_,
                "INSERT INTO crons (id, name, expression, enabled, workspace_id, script, "
                "persistent, run_count, last_run_us, next_run_us, last_status, created_us) "
                "VALUES (:id, :name, :expression, :enabled, :workspace, :script, :persistent, "
                ":run_count, :last_run, :next_run, :last_status, :created)",
                "insert cron job", [&](Statement& insert) {
                  insert.bindText(":id", cron.id)
                      .bindText(":name", cron.name)
                      .bindText(":expression", cron.expression)
                      .bindInteger(":enabled", cron.enabled ? 1 : 0)
                      .bindText(":workspace", cron.workspaceId)
                      .bindText(":script", cron.script)
                      .bindInteger(":persistent", cron.persistent ? 1 : 0)
                      .bindInteger(":run_count", cron.runCount)
                      .bindInteger(":last_run", cron.lastRunUs)
                      .bindOptionalInteger(":next_run", cron.nextRunUs)
                      .bindText(":last_status", cron.lastStatus)
                      .bindInteger(":created", cron.createdUs);
                });
}

base::Result<std::vector<CronRecord>> Store::listCrons() {
  return read([&](sqlite::Connection& db) -> base::Result<std::vector<CronRecord>> {
    // Ordered by seq ascending.
    auto query = db.prepare("SELECT * FROM crons ORDER BY seq", "list cron jobs");
    if (!query) return base::fail(query.error());
    return query->all<CronRecord>(readCron);
  });
}

base::Result<std::optional<CronRecord>> Store::cron(std::string_view id) {
  return read([&](sqlite::Connection& db) -> base::Result<std::optional<CronRecord>> {
    auto query = db.prepare("SELECT * FROM crons WHERE id = :id", "read cron job");
    if (!query) return base::fail(query.error());
    query->bindText(":id", id);
    return query->first<CronRecord>(readCron);
  });
}

base::Result<bool> Store::deleteCron(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto removed = runOne(*db_, "DELETE FROM crons WHERE id = :id", "delete cron job",
                        [&](Statement& remove) { remove.bindText(":id", id); });
  if (!removed) return base::fail(removed.error());
  // changes() is read under the same lock; 0 means no cron job had this id.
  return db_->changes() > 0;
}

base::Result<bool> Store::setCronEnabled(std::string_view id, bool enabled,
                                         std::optional<std::int64_t> nextRunUs) {
  std::lock_guard lock(mutex_);
  // Writes next_run_us together with enabled, so nullopt stores NULL and leaves the cron job with
  // no scheduled run.
  auto updated = runOne(*db_,
                        "UPDATE crons SET enabled = :enabled, next_run_us = :next_run "
                        "WHERE id = :id",
                        "update cron job", [&](Statement& update) {
                          update.bindInteger(":enabled", enabled ? 1 : 0)
                              .bindOptionalInteger(":next_run", nextRunUs)
                              .bindText(":id", id);
                        });
  if (!updated) return base::fail(updated.error());
  return db_->changes() > 0;
}

base::Result<std::vector<CronRecord>> Store::dueCrons(std::int64_t nowUs) {
  return read([&](sqlite::Connection& db) -> base::Result<std::vector<CronRecord>> {
    // A NULL next run never counts as due. The earliest due cron job comes first, and ties at the
    // same time come out in seq order.
    auto query = db.prepare(
        "SELECT * FROM crons WHERE enabled = 1 AND next_run_us IS NOT NULL AND "
        "next_run_us <= :now ORDER BY next_run_us, seq",
        "list cron jobs");
    if (!query) return base::fail(query.error());
    query->bindInteger(":now", nowUs);
    return query->all<CronRecord>(readCron);
  });
}

base::Result<std::optional<std::int64_t>> Store::earliestNextRun() {
  return read([&](sqlite::Connection& db) -> base::Result<std::optional<std::int64_t>> {
    // min() skips NULL next runs; with no enabled cron job, or none scheduled, it gives NULL.
    auto query = db.prepare("SELECT min(next_run_us) AS next_run FROM crons WHERE enabled = 1",
                              "read cron jobs");
    if (!query) return base::fail(query.error());
    // first wraps the row's optional in another optional. value_or(std::nullopt) flattens both a
    // missing row and a NULL minimum into one nullopt.
    auto earliest = query->first<std::optional<std::int64_t>>(
        [](const Statement& row) { return row.optionalInteger("next_run"); });
    if (!earliest) return base::fail(earliest.error());
    // An aggregate always gives one row; NULL when no cron job has a next run.
    return earliest->value_or(std::nullopt);
  });
}

base::Result<void> Store::recordCronRun(std::string_view id, std::int64_t ranUs,
                                        std::optional<std::int64_t> nextRunUs,
                                        std::string_view status) {
  std::lock_guard lock(mutex_);
  // run_count grows inside SQL, so no earlier read is needed. A nullopt nextRunUs stores NULL,
  // leaving the cron job with no next run. An unknown id still returns success.
  return runOne(*db_,
                "UPDATE crons SET run_count = run_count + 1, last_run_us = :ran, "
                "next_run_us = :next_run, last_status = :status WHERE id = :id",
                "update cron job", [&](Statement& update) {
                  update.bindInteger(":ran", ranUs)
                      .bindOptionalInteger(":next_run", nextRunUs)
                      .bindText(":status", status)
                      .bindText(":id", id);
                });
}

base::Result<void> Store::setCronLastStatus(std::string_view id, std::string_view status) {
  std::lock_guard lock(mutex_);
  // Changes only last_status, leaving the run count and the run times as they are.
  return runOne(*db_, "UPDATE crons SET last_status = :status WHERE id = :id", "update cron job",
                [&](Statement& update) { update.bindText(":status", status).bindText(":id", id); });
}

}  // namespace local
