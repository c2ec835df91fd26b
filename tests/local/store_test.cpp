// vorn-local's SQLite store: its SQLite layer, the schema version and the
// migration from the layout without one, finishing jobs (output stored once,
// smaller forms when the database is full), unfinished jobs after a restart
// and retention.

#include "local/store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "local/run/job_process.hpp"
#include "local/store/finish_forms.hpp"
#include "local/store/retention.hpp"
#include "local/store/schema.hpp"
#include "local/store/sqlite.hpp"
#include "local/store/state_folder.hpp"

namespace local {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

// The tables exactly as the store created them before it kept a schema
// version (version 0).
constexpr char kVersion0Schema[] = R"sql(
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

using LogTuple = std::tuple<std::int64_t, std::string, std::string, std::string>;

// Turns log records into tuples of timestamp, level, source and message, so whole lists compare
// and print at once in EXPECT_EQ.
std::vector<LogTuple> tuples(const std::vector<LogRecord>& entries) {
  std::vector<LogTuple> result;
  for (const auto& entry : entries) {
    result.emplace_back(entry.timestampUs, entry.level, entry.source, entry.message);
  }
  return result;
}

// Keeps only the source of each entry, in order, for checks of which kinds of lines were written.
std::vector<std::string> sources(const std::vector<LogRecord>& entries) {
  std::vector<std::string> result;
  for (const auto& entry : entries) result.push_back(entry.source);
  return result;
}

// How often `needle` occurs in the file's bytes.
std::size_t occurrences(const fs::path& file, std::string_view needle) {
  // Reads the whole database file as raw bytes, so text stored inside blobs and pages is found
  // too.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  const std::string bytes = contents.str();
  std::size_t count = 0;
  // Searching from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa". The tests
  // compact first, so freed copies do not count.
  for (std::size_t at = bytes.find(needle); at != std::string::npos;
       at = bytes.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The connection SQLite opened last in this process, seen through an
// automatic extension: it lets a test cap the size of the database on the
// very connection the store writes through.
std::atomic<sqlite3*> lastOpened{nullptr};

// SQLite runs this automatic-extension entry for every connection opened while it is registered.
// It only records the handle, and returning SQLITE_OK lets the open go on.
int rememberConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  lastOpened = db;
  return SQLITE_OK;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The database lives inside the per-test temporary folder, which TearDown removes with its WAL
    // and shared-memory files.
    database_ = dir_ / "state.db";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // On failure it records a non-fatal failure and returns nullptr, so callers must ASSERT_NE
  // before use. The ternary calls error() only when there is no value.
  std::unique_ptr<Store> open() {
    auto store = Store::open(database_);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
    return store ? std::move(*store) : nullptr;
  }

  // Opens the store and remembers its connection for capPages().
  std::unique_ptr<Store> openCapturing() {
    // sqlite3_auto_extension takes a void(*)(void) entry, hence the cast. Registration is
    // process-wide, so it is cancelled right after open to keep later raw() connections from
    // replacing the capture. lastOpened is cleared first, so a missed capture shows up as null.
    const auto entry = reinterpret_cast<void (*)()>(&rememberConnection);
    sqlite3_auto_extension(entry);
    lastOpened = nullptr;
    auto store = open();
    sqlite3_cancel_auto_extension(entry);
    connection_ = lastOpened;
    EXPECT_NE(connection_, nullptr);
    return store;
  }

  // Lets the database grow by at most `headroom` pages from its size now;
  // writes that need more fail with SQLITE_FULL, as on a full disk.
  void capPages(std::int64_t headroom) {
    ASSERT_NE(connection_, nullptr);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(connection_, "PRAGMA page_count", -1, &query, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    const std::int64_t pages = sqlite3_column_int64(query, 0);
    sqlite3_finalize(query);
    const std::string cap = "PRAGMA max_page_count = " + std::to_string(pages + headroom);
    ASSERT_EQ(sqlite3_exec(connection_, cap.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }

  // Raises the cap by 1 << 20 (1048576) pages over the current size, far more than any test
  // writes.
  void uncap() { capPages(1 << 20); }

  // A connection of the test's own, beside the store's.
  std::unique_ptr<sqlite::Connection> raw() {
    auto db = sqlite::Connection::open(database_, std::chrono::seconds(5));
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? std::move(*db) : nullptr;
  }

  // first yields an error, no row, or a value. Both failure kinds map to -1000, which no test uses
  // as a version, not even the -1 case.
  std::int64_t userVersion() {
    auto db = raw();
    auto query = db->prepare("PRAGMA user_version", "read version");
    EXPECT_TRUE(query.has_value());
    auto version = query->first<std::int64_t>(
        [](const sqlite::Statement& row) { return row.integer("user_version"); });
    EXPECT_TRUE(version.has_value());
    return version && *version ? **version : -1000;
  }

  // Rewrites the closed database without free pages, so that only live
  // data is left in the file.
  void compact() {
    // VACUUM rebuilds the file from live rows only. Closing the last connection then folds the WAL
    // back in, and the assertion checks it is missing or empty, so occurrences sees all data in
    // the main file.
    auto db = raw();
    ASSERT_TRUE(db->execute("VACUUM", "vacuum").has_value());
    db.reset();
    const fs::path wal = database_.string() + "-wal";
    ASSERT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  }

  // Fills only id, status, script and creation time; every other field keeps its default.
  static JobRecord job(std::string id, JobStatus status, std::int64_t createdUs) {
    JobRecord record;
    record.id = std::move(id);
    record.status = status;
    record.script = "echo hi";
    record.createdUs = createdUs;
    return record;
  }

  fs::path dir_;
  fs::path database_;
  sqlite3* connection_ = nullptr;
};

// ---- the SQLite layer

TEST(SqliteMeansFull, FullDatabaseAndNoSpaceOnTheDisk) {
  // SQLITE_FULL counts as full by itself. Write and fsync I/O errors count only with ENOSPC or
  // EDQUOT, so EIO and a plain SQLITE_IOERR do not. A non-I/O code such as SQLITE_BUSY is not full
  // even with ENOSPC.
  const struct {
    int code;
    int systemErrno;
    bool full;
  } cases[] = {
      {SQLITE_FULL, 0, true},
      {SQLITE_IOERR_WRITE, ENOSPC, true},
      {SQLITE_IOERR_FSYNC, EDQUOT, true},
      {SQLITE_IOERR_WRITE, EIO, false},
      {SQLITE_IOERR, 0, false},
      {SQLITE_CONSTRAINT_UNIQUE, 0, false},
      {SQLITE_BUSY, ENOSPC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " errno " + std::to_string(c.systemErrno));
    EXPECT_EQ(sqlite::meansFull(c.code, c.systemErrno), c.full);
  }
}

// Mistakes come back as values whose message starts with "database" and the statement's label. A
// wrong column name and an unknown parameter are both reported when first runs. A bad SQL name is
// reported by prepare with SQLite's own text.
TEST_F(StoreTest, SqliteLayerReportsMistakesAndSqliteErrorsAsValues) {
  auto db = raw();
  ASSERT_TRUE(db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)", "create").has_value());
  const auto one = [](const sqlite::Statement& row) { return row.text("id"); };
  const struct {
    const char* sql;
    const char* parameter;  // bound to "a"
    const char* error;
  } cases[] = {
      {"SELECT :id AS id", ":id", ""},
      {"SELECT :id AS name", ":id", "database probe: the query has no column id"},
      {"SELECT :id AS id", ":other", "database probe: the statement has no parameter :other"},
      {"SELECT missing FROM t", ":id", "database probe: no such column: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // An immediately called lambda, so a failed prepare can return early with its error. The
    // bindText result is ignored, so an unknown parameter must surface later, in first.
    auto read = [&]() -> base::Result<std::optional<std::string>> {
      auto query = db->prepare(c.sql, "probe");
      if (!query) return base::fail(query.error());
      query->bindText(c.parameter, "a");
      return query->first<std::string>(one);
    }();
    // An empty error text marks the case that must succeed and read back the bound "a".
    if (*c.error == '\0') {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, std::optional<std::string>("a"));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
  auto insert = [&]() {
    auto statement = db->prepare("INSERT INTO t (id) VALUES (:id)", "insert");
    if (!statement) return base::Result<void>(base::fail(statement.error()));
    statement->bindText(":id", "same");
    return statement->run();
  };
  ASSERT_TRUE(insert().has_value());
  auto again = insert();
  // The second insert breaks the primary key. Its message carries SQLite's constraint text, and
  // lastFailureWasFull must stay false because a constraint failure is not a full database.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "database insert: UNIQUE constraint failed: t.id");
  EXPECT_FALSE(db->lastFailureWasFull());
}

TEST_F(StoreTest, SqliteTransactionRollsBackUnlessCommitted) {
  auto db = raw();
  ASSERT_TRUE(db->execute("CREATE TABLE t (n INTEGER)", "create").has_value());
  const auto count = [&]() {
    auto query = db->prepare("SELECT count(*) AS rows FROM t", "count");
    auto rows = query->first<std::int64_t>(
        [](const sqlite::Statement& row) { return row.integer("rows"); });
    // Maps a failed query or a missing row to -1, which can never equal before plus 0 or 2.
    return rows && *rows ? **rows : -1;
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    const std::int64_t before = count();
    {
      // The guard opens a transaction. Leaving the scope without commit must roll back both
      // inserts, so the count changes by 0 in the dropped pass and by 2 in the committed one.
      auto transaction = sqlite::Transaction::begin(*db);
      ASSERT_TRUE(transaction.has_value());
      // One execute call runs both semicolon-separated statements, which is why a commit adds 2
      // rows.
      ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", "insert"));
      EXPECT_TRUE(db->inTransaction());
      if (commit) {
        ASSERT_TRUE(transaction->commit().has_value());
      }
    }
    EXPECT_FALSE(db->inTransaction());
    EXPECT_EQ(count(), before + (commit ? 2 : 0));
  }
}

// ---- opening, versions, migration

TEST_F(StoreTest, NewDatabaseIsOwnerOnlyInWalModeAtTheCurrentVersion) {
  {
    // The file's mode is checked while the store is open: it must be 0600 whatever the umask.
    auto store = open();
    ASSERT_NE(store, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(database_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(userVersion(), kStoreSchemaVersion);
  // Journal mode is stored in the file, so a fresh connection opened after the store closed still
  // reports "wal".
  auto db = raw();
  auto query = db->prepare("PRAGMA journal_mode", "read journal mode");
  ASSERT_TRUE(query.has_value());
  auto mode = query->first<std::string>(
      [](const sqlite::Statement& row) { return row.text("journal_mode"); });
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, std::optional<std::string>("wal"));
}

// Versions above kStoreSchemaVersion and negative ones are refused. The message names the file,
// the version and a reason. The database is left as found: user_version is unchanged and the
// journal mode is still "delete", so nothing was switched to WAL before the check.
TEST_F(StoreTest, RefusesAVersionItDoesNotKnowAndLeavesTheDatabaseAlone) {
  const struct {
    std::int64_t version;
    const char* says;
  } cases[] = {
      {kStoreSchemaVersion + 1, "newer than this vorn-local knows"},
      {kStoreSchemaVersion + 40, "newer than this vorn-local knows"},
      {-1, "which this vorn-local does not know"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Each case starts from a new file, so the previous case's version and table cannot leak in.
    fs::remove(database_);
    {
      auto db = raw();
      const std::string set = "PRAGMA user_version = " + std::to_string(c.version);
      ASSERT_TRUE(db->execute(set.c_str(), "set version").has_value());
      ASSERT_TRUE(db->execute("CREATE TABLE jobs (whatever TEXT)", "create").has_value());
    }
    auto store = Store::open(database_);
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().message().find(database_.string() + " has schema version " +
                                           std::to_string(c.version)),
              std::string::npos)
        << store.error().message();
    EXPECT_NE(store.error().message().find(c.says), std::string::npos) << store.error().message();
    EXPECT_EQ(userVersion(), c.version);
    auto db = raw();
    auto query = db->prepare("PRAGMA journal_mode", "read journal mode");
    ASSERT_TRUE(query.has_value());
    auto mode = query->first<std::string>(
        [](const sqlite::Statement& row) { return row.text("journal_mode"); });
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(*mode, std::optional<std::string>("delete"));
  }
}

TEST_F(StoreTest, MigratesTheLayoutWithoutVersionStoringOutputOnce) {
  // The "s literal keeps the embedded NUL and the 0xff byte, so the migration must carry output as
  // binary blobs without cutting at NUL.
  const std::string out = "out-marker-5d1c\0binary\xff\n"s;
  const std::string err = "err-marker-a9e2\n";
  const std::string partial = "partial-marker-77b0\n";
  {
    auto db = raw();
    ASSERT_TRUE(db->execute(kVersion0Schema, "old schema").has_value());
    // Written as the store of that version wrote them: output as blobs, in
    // the job's row and again in its log.
    const auto addJob = [&](std::string_view id, std::string_view status,
                            std::string_view stdoutText, std::int64_t createdUs,
                            std::int64_t finishedUs, std::string_view fileIds) {
      auto insert = db->prepare(
          "INSERT INTO jobs (id, status, workspace_id, base_workspace_id, script, "
          "startup_command, persistent, timeout_seconds, file_ids, exit_code, stdout, stderr, "
          "created_us, started_us, finished_us, subdomain, url_port, cron_id) VALUES (:id, "
          ":status, 'ws', '', 'echo hi', 'serve', 1, 30, :files, 3, :out, :err, :created, "
          ":started, :finished, :sub, :port, :cron)",
          "insert job");
      ASSERT_TRUE(insert.has_value());
      // Only a finished job gets stderr, a port, a cron id and a subdomain, so the migration is
      // checked with both filled and default columns.
      const bool done = finishedUs != 0;
      insert->bindText(":id", id)
          .bindText(":status", status)
          .bindText(":files", fileIds)
          .bindBlob(":out", stdoutText)
          .bindBlob(":err", done && !stdoutText.empty() ? err : "")
          .bindInteger(":created", createdUs)
          .bindInteger(":started", createdUs + 100)
          .bindInteger(":finished", finishedUs)
          .bindInteger(":port", done ? 8080 : 0)
          .bindText(":cron", done ? "cron-1" : "");
      if (done && !stdoutText.empty()) {
        insert->bindText(":sub", "sub-" + std::string(id));
      } else {
        // An unfinished job's subdomain is NULL. SQLite's unique index accepts any number of
        // NULLs, whereas two empty strings would collide.
        insert->bindOptionalInteger(":sub", std::nullopt);
      }
      ASSERT_TRUE(insert->run().has_value());
    };
    const auto addLog = [&](std::string_view id, std::int64_t at, std::string_view level,
                            std::string_view source, std::string_view message) {
      auto insert = db->prepare(
          "INSERT INTO logs (job_id, timestamp_us, level, source, message) "
          "VALUES (:id, :at, :level, :source, :message)",
          "insert log");
      ASSERT_TRUE(insert.has_value());
      insert->bindText(":id", id)
          .bindInteger(":at", at)
          .bindText(":level", level)
          .bindText(":source", source)
          .bindBlob(":message", message);
      ASSERT_TRUE(insert->run().has_value());
    };
    addJob("finished", "completed", out, 1000, 1300, "file-1,file-2");
    addLog("finished", 1000, "info", "system", "job accepted");
    addLog("finished", 1100, "info", "system", "job started");
    // The pending job's log line is inserted between the finished job's lines, so logs must be
    // filtered per job and still keep seq order.
    addLog("pending", 1500, "info", "system", "job accepted");
    addLog("finished", 1200, "info", "stdout", out);
    addLog("finished", 1200, "info", "stderr", err);
    addLog("finished", 1200, "info", "system", "job completed with exit code 3");
    addJob("pending", "pending", "", 1500, 0, "");
    // Stopped between writing the log and the row: the log's copy is the
    // only one and stays.
    addJob("interrupted", "running", "", 1600, 0, "");
    addLog("interrupted", 1700, "info", "stdout", partial);
    ASSERT_TRUE(db->execute("INSERT INTO files (id, name, size, created_us) "
                            "VALUES ('file-1', 'data.csv', 12, 900)",
                            "insert file")
                    .has_value());
    ASSERT_TRUE(db->execute("INSERT INTO crons (id, name, expression, enabled, workspace_id, "
                            "script, persistent, run_count, last_run_us, next_run_us, "
                            "last_status, created_us) VALUES ('cron-1', 'nightly', '0 3 * * *', "
                            "1, 'ws', 'make', 0, 4, 800, 90000, 'completed', 700)",
                            "insert cron")
                    .has_value());
  }
  // The seeded file has no schema version, so user_version is still 0 before the store first opens
  // it.
  EXPECT_EQ(userVersion(), 0);

  // The second opening finds the current version and must neither migrate again nor lose or
  // duplicate anything.
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    auto store = open();
    ASSERT_NE(store, nullptr);

    auto finished = store->job("finished");
    ASSERT_TRUE(finished.has_value() && finished->has_value());
    const JobRecord& f = **finished;
    EXPECT_EQ(f.status, JobStatus::Completed);
    EXPECT_EQ(std::tie(f.workspaceId, f.baseWorkspaceId, f.script, f.startupCommand),
              std::make_tuple("ws"s, ""s, "echo hi"s, "serve"s));
    EXPECT_TRUE(f.persistent);
    EXPECT_EQ(f.timeoutSeconds, 30);
    // The old comma-separated file_ids text "file-1,file-2" is read back as two ids.
    EXPECT_EQ(f.fileIds, (std::vector<std::string>{"file-1", "file-2"}));
    EXPECT_EQ(f.exitCode, 3);
    EXPECT_EQ(f.stdoutText, out);
    EXPECT_EQ(f.stderrText, err);
    EXPECT_EQ(std::make_tuple(f.createdUs, f.startedUs, f.finishedUs),
              std::make_tuple(1000, 1100, 1300));
    EXPECT_EQ(std::tie(f.subdomain, f.urlPort, f.cronId),
              std::make_tuple("sub-finished"s, std::int64_t{8080}, "cron-1"s));
    // The stdout and stderr lines still read back with their text, although compaction below shows
    // each output is stored only once.
    auto logs = store->logs("finished");
    ASSERT_TRUE(logs.has_value());
    EXPECT_EQ(tuples(*logs), (std::vector<LogTuple>{
                                 {1000, "info", "system", "job accepted"},
                                 {1100, "info", "system", "job started"},
                                 {1200, "info", "stdout", out},
                                 {1200, "info", "stderr", err},
                                 {1200, "info", "system", "job completed with exit code 3"},
                             }));
    auto bySubdomain = store->jobBySubdomain("sub-finished");
    ASSERT_TRUE(bySubdomain.has_value() && bySubdomain->has_value());
    EXPECT_EQ((*bySubdomain)->id, "finished");

    auto pending = store->job("pending");
    ASSERT_TRUE(pending.has_value() && pending->has_value());
    EXPECT_EQ((*pending)->status, JobStatus::Pending);
    // A NULL subdomain reads as an empty string, and empty file_ids text reads as no ids, not one
    // empty id.
    EXPECT_EQ((*pending)->subdomain, "");
    EXPECT_EQ((*pending)->fileIds, std::vector<std::string>{});
    auto pendingLogs = store->logs("pending");
    ASSERT_TRUE(pendingLogs.has_value());
    EXPECT_EQ(tuples(*pendingLogs),
              (std::vector<LogTuple>{{1500, "info", "system", "job accepted"}}));
    auto interruptedLogs = store->logs("interrupted");
    ASSERT_TRUE(interruptedLogs.has_value());
    EXPECT_EQ(tuples(*interruptedLogs), (std::vector<LogTuple>{{1700, "info", "stdout", partial}}));

    // Listing goes newest first by insertion order: interrupted, pending, finished. Summaries
    // leave out output but keep the exit code.
    auto listed = store->listJobs(10);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].id, "interrupted");
    EXPECT_EQ((*listed)[1].id, "pending");
    EXPECT_EQ((*listed)[2].id, "finished");
    EXPECT_EQ((*listed)[2].stdoutText, "");
    EXPECT_EQ((*listed)[2].exitCode, 3);

    auto file = store->file("file-1");
    ASSERT_TRUE(file.has_value() && file->has_value());
    EXPECT_EQ(std::tie((*file)->name, (*file)->size, (*file)->createdUs),
              std::make_tuple("data.csv"s, std::int64_t{12}, std::int64_t{900}));
    auto cron = store->cron("cron-1");
    ASSERT_TRUE(cron.has_value() && cron->has_value());
    const CronRecord& c = **cron;
    EXPECT_EQ(std::tie(c.name, c.expression, c.workspaceId, c.script, c.lastStatus),
              std::make_tuple("nightly"s, "0 3 * * *"s, "ws"s, "make"s, "completed"s));
    EXPECT_TRUE(c.enabled);
    EXPECT_FALSE(c.persistent);
    EXPECT_EQ(std::make_tuple(c.runCount, c.lastRunUs, c.nextRunUs, c.createdUs),
              std::make_tuple(std::int64_t{4}, std::int64_t{800},
                              std::optional<std::int64_t>(90000), std::int64_t{700}));

    // New rows go after the migrated ones.
    ASSERT_TRUE(store->insertJob(job("after", JobStatus::Pending, 2000)).has_value());
    auto newest = store->listJobs(1);
    ASSERT_TRUE(newest.has_value() && newest->size() == 1);
    EXPECT_EQ(newest->front().id, "after");
    // The store is closed before reading user_version, so the check sees what it committed.
    store.reset();
    EXPECT_EQ(userVersion(), kStoreSchemaVersion);
    auto db = raw();
    // Removing the extra job lets the second opening find exactly the three migrated jobs again.
    ASSERT_TRUE(db->execute("DELETE FROM jobs WHERE id = 'after'", "clean up").has_value());
  }

  // Before migration each output marker existed twice, in the row and in the log. After compaction
  // each is found once, and the partial output, stored only in the log, survives.
  compact();
  EXPECT_EQ(occurrences(database_, "out-marker-5d1c"), 1u);
  EXPECT_EQ(occurrences(database_, "err-marker-a9e2"), 1u);
  EXPECT_EQ(occurrences(database_, "partial-marker-77b0"), 1u);
}

// ---- cron jobs and uploads

TEST_F(StoreTest, CronJobsReadBackAsStoredAndAsTheyChange) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  // Every field gets a value that differs from its default, so a column that is not stored would
  // show up in the field comparison.
  const auto cron = [](std::string id, bool enabled, std::optional<std::int64_t> nextRunUs) {
    CronRecord record;
    record.id = std::move(id);
    record.name = "name of " + record.id;
    record.expression = "*/5 * * * *";
    record.enabled = enabled;
    record.workspaceId = "ws";
    record.script = "make test";
    record.persistent = true;
    record.runCount = 2;
    record.lastRunUs = 40;
    record.nextRunUs = nextRunUs;
    record.lastStatus = "error";
    record.createdUs = 10;
    return record;
  };
  const auto fields = [](const CronRecord& c) {
    return std::make_tuple(c.id, c.name, c.expression, c.enabled, c.workspaceId, c.script,
                           c.persistent, c.runCount, c.lastRunUs, c.nextRunUs, c.lastStatus,
                           c.createdUs);
  };
  const auto ids = [](const base::Result<std::vector<CronRecord>>& crons) {
    std::vector<std::string> result;
    for (const auto& c : crons.value_or(std::vector<CronRecord>{})) result.push_back(c.id);
    return result;
  };
  const CronRecord crons[] = {cron("late", true, 300), cron("early", true, 100),
                              cron("off", false, std::nullopt), cron("never", true, std::nullopt)};
  for (const auto& c : crons) ASSERT_TRUE(store->insertCron(c).has_value());
  for (const auto& c : crons) {
    SCOPED_TRACE(c.id);
    auto read = store->cron(c.id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(fields(**read), fields(c));
  }
  // Crons are listed in insertion order, not by next run time.
  EXPECT_EQ(ids(store->listCrons()), (std::vector<std::string>{"late", "early", "off", "never"}));

  const struct {
    std::int64_t nowUs;
    std::vector<std::string> due;
  } dues[] = {{99, {}}, {100, {"early"}}, {1000, {"early", "late"}}};
  // A cron is due when enabled and its next run is at or before now. Due crons are ordered by next
  // run: at 99 none, at 100 only "early", at 1000 "early" before "late". A cron with no next run
  // is never due.
  for (const auto& d : dues) EXPECT_EQ(ids(store->dueCrons(d.nowUs)), d.due) << d.nowUs;
  // The earliest next run skips crons with none.
  auto earliest = store->earliestNextRun();
  ASSERT_TRUE(earliest.has_value());
  EXPECT_EQ(*earliest, std::optional<std::int64_t>(100));

  // recordCronRun raises the run count from 2 to 3 and sets the last run, the next run and the
  // status together.
  ASSERT_TRUE(store->recordCronRun("early", 100, 400, "completed").has_value());
  ASSERT_TRUE(store->setCronLastStatus("late", "completed").has_value());
  // Returns whether a cron matched. Disabling with no next run also clears nextRunUs, so "late"
  // stops being due.
  auto enabled = store->setCronEnabled("late", false, std::nullopt);
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(*enabled);
  auto early = store->cron("early");
  ASSERT_TRUE(early.has_value() && early->has_value());
  EXPECT_EQ(std::make_tuple((*early)->runCount, (*early)->lastRunUs, (*early)->nextRunUs,
                            (*early)->lastStatus),
            std::make_tuple(std::int64_t{3}, std::int64_t{100}, std::optional<std::int64_t>(400),
                            "completed"s));
  auto late = store->cron("late");
  ASSERT_TRUE(late.has_value() && late->has_value());
  EXPECT_FALSE((*late)->enabled);
  EXPECT_EQ((*late)->nextRunUs, std::nullopt);
  EXPECT_EQ((*late)->lastStatus, "completed");
  EXPECT_EQ(ids(store->dueCrons(1000)), std::vector<std::string>{"early"});

  auto removed = store->deleteCron("off");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  // Deleting twice is no error: the second call returns false.
  removed = store->deleteCron("off");
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
  auto gone = store->cron("off");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // Enabling an unknown cron returns false rather than failing.
  auto unknown = store->setCronEnabled("off", true, 5);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);

  ASSERT_TRUE(store->setCronEnabled("late", false, std::nullopt).has_value());
  ASSERT_TRUE(store->setCronEnabled("early", false, std::nullopt).has_value());
  earliest = store->earliestNextRun();
  ASSERT_TRUE(earliest.has_value());
  // Only "never" is still enabled, and it has no next run, so there is no earliest run at all.
  EXPECT_EQ(*earliest, std::nullopt);
}

TEST_F(StoreTest, JobsAndUploadsReadBackAsStored) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  JobRecord record = job("full", JobStatus::Pending, 123);
  record.workspaceId = "ws";
  record.baseWorkspaceId = "base";
  record.startupCommand = "serve";
  record.persistent = true;
  record.timeoutSeconds = 60;
  record.fileIds = {"a", "b", "c"};
  record.cronId = "cron";
  ASSERT_TRUE(store->insertJob(record).has_value());
  // Inserting the same id again fails.
  ASSERT_FALSE(store->insertJob(record).has_value());  // one job per identifier
  ASSERT_TRUE(store->markRunning("full", 150).has_value());
  auto set = store->setStartupCommand("full", "serve --port 8000");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(*set);
  // Returns false for an unknown job instead of an error.
  set = store->setStartupCommand("nobody", "x");
  ASSERT_TRUE(set.has_value());
  EXPECT_FALSE(*set);
  ASSERT_TRUE(store->setUrlAccess("full", "happy-cat", 8000).has_value());

  // Output, exit code and finish time are left out because this job has not finished.
  const auto fields = [](const JobRecord& j) {
    return std::make_tuple(j.id, j.status, j.workspaceId, j.baseWorkspaceId, j.script,
                           j.startupCommand, j.persistent, j.timeoutSeconds, j.fileIds, j.createdUs,
                           j.startedUs, j.subdomain, j.urlPort, j.cronId);
  };
  record.status = JobStatus::Running;
  record.startedUs = 150;
  record.startupCommand = "serve --port 8000";
  record.subdomain = "happy-cat";
  record.urlPort = 8000;
  auto read = store->job("full");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(fields(**read), fields(record));
  auto bySubdomain = store->jobBySubdomain("happy-cat");
  ASSERT_TRUE(bySubdomain.has_value() && bySubdomain->has_value());
  EXPECT_EQ(fields(**bySubdomain), fields(record));
  auto none = store->jobBySubdomain("sad-dog");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store->insertJob(job("second", JobStatus::Pending, 200)).has_value());
  ASSERT_TRUE(store->insertJob(job("third", JobStatus::Pending, 300)).has_value());
  // listJobs(2) keeps only the two newest jobs, newest first.
  auto listed = store->listJobs(2);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "third");
  EXPECT_EQ((*listed)[1].id, "second");

  // A name with non-ASCII UTF-8 bytes must read back byte for byte.
  ASSERT_TRUE(store->insertFile({"upload", "data \xe2\x82\xac.csv", 42, 7}).has_value());
  auto file = store->file("upload");
  ASSERT_TRUE(file.has_value() && file->has_value());
  EXPECT_EQ(
      std::make_tuple((*file)->id, (*file)->name, (*file)->size, (*file)->createdUs),
      std::make_tuple("upload"s, "data \xe2\x82\xac.csv"s, std::int64_t{42}, std::int64_t{7}));
  auto missing = store->file("nothing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// ---- finishing jobs

TEST(FinishForms, FromTheWholeOutputToTheStatusAlone) {
  using K = OutputKept;
  // Forms are tried in order until one fits. The whole output comes first. If a stream exceeds the
  // limit (64 here), a cut form with a note follows; then no output with a note; then the status
  // alone. With no output at all only the whole form remains. 64 bytes is not over 64, so 0/64
  // gets no cut form, while 65/0 does.
  const struct {
    std::size_t stdoutBytes;
    std::size_t stderrBytes;
    std::vector<std::pair<OutputKept, bool>> forms;
  } cases[] = {
      {0, 0, {{K::Whole, false}}},
      {10, 0, {{K::Whole, false}, {K::None, true}, {K::None, false}}},
      {0, 64, {{K::Whole, false}, {K::None, true}, {K::None, false}}},
      {65, 0, {{K::Whole, false}, {K::Cut, true}, {K::None, true}, {K::None, false}}},
      {3, 1000, {{K::Whole, false}, {K::Cut, true}, {K::None, true}, {K::None, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stdoutBytes) + "/" + std::to_string(c.stderrBytes));
    std::vector<std::pair<OutputKept, bool>> forms;
    for (const FinishForm& form : finishForms(c.stdoutBytes, c.stderrBytes, 64)) {
      forms.emplace_back(form.output, form.note);
    }
    EXPECT_EQ(forms, c.forms);
  }
}

TEST(FinishForms, CutStreamsAndNotes) {
  const struct {
    std::string_view text;
    std::string expected;
  } cuts[] = {
      {"", ""},
      {"abcd", "abcd"},
      {"abcde", "abcd" + truncationMarker(4)},
      {"ab\0cdef"sv, "ab\0c"s + truncationMarker(4)},
  };
  // Output at or under the limit is unchanged. Longer output keeps the first 4 bytes plus
  // truncationMarker(4): "abcde" becomes "abcd" plus the marker. A NUL counts as one byte.
  for (const auto& c : cuts) EXPECT_EQ(cutOutput(c.text, 4), c.expected);

  const struct {
    FinishForm form;
    std::optional<std::string> message;
  } notes[] = {
      {{OutputKept::Whole, false}, std::nullopt},
      {{OutputKept::None, false}, std::nullopt},
      {{OutputKept::Cut, true},
       "the job's output could not be stored whole (the database or its disk is full): only "
       "the first 4 bytes of each stream were kept"},
      {{OutputKept::None, true},
       "the job's output could not be stored (the database or its disk is full): it was "
       "dropped"},
  };
  for (const auto& c : notes) {
    // A note exists only when the form asks for one. It is an error-level system line at the given
    // time, and the cut note names the kept byte count.
    const std::optional<LogRecord> note = outputNote(c.form, 4, 77);
    ASSERT_EQ(note.has_value(), c.message.has_value());
    if (!note) continue;
    EXPECT_EQ(tuples({*note}), (std::vector<LogTuple>{{77, "error", "system", *c.message}}));
  }
}

// Finishing writes each non-empty stream as its own log line, stamped with the closing line's time
// and placed just before it. The job row still returns the output. Compaction then shows each
// marker stored only once.
TEST_F(StoreTest, FinishedJobReadsItsOutputOnceFromRecordAndLog) {
  const std::string out = "out-marker-5d1c\0binary\xff\n"s;
  const std::string err = "err-marker-a9e2\n";
  const struct {
    const char* id;
    std::string stdoutText;
    std::string stderrText;
    std::vector<std::string> sources;
  } cases[] = {
      {"both", out, err, {"system", "system", "stdout", "stderr", "system"}},
      {"stdout-only", "o\n", "", {"system", "system", "stdout", "system"}},
      {"stderr-only", "", "e\n", {"system", "system", "stderr", "system"}},
      {"silent", "", "", {"system", "system", "system"}},
  };
  {
    auto store = open();
    ASSERT_NE(store, nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      JobRecord record = job(c.id, JobStatus::Pending, 100);
      ASSERT_TRUE(store->insertJob(record).has_value());
      ASSERT_TRUE(store->appendLog(c.id, {100, "info", "system", "job accepted"}).has_value());
      ASSERT_TRUE(store->markRunning(c.id, 200).has_value());
      ASSERT_TRUE(store->appendLog(c.id, {200, "info", "system", "job started"}).has_value());
      record.status = JobStatus::Completed;
      record.exitCode = 7;
      record.stdoutText = c.stdoutText;
      record.stderrText = c.stderrText;
      record.finishedUs = 300;
      auto finished =
          store->finishJob(record, {310, "info", "system", "job completed with exit code 7"});
      ASSERT_TRUE(finished.has_value()) << finished.error().message();

      auto read = store->job(c.id);
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ((*read)->status, JobStatus::Completed);
      EXPECT_EQ(std::make_tuple((*read)->exitCode, (*read)->startedUs, (*read)->finishedUs),
                std::make_tuple(std::int64_t{7}, std::int64_t{200}, std::int64_t{300}));
      EXPECT_EQ((*read)->stdoutText, c.stdoutText);
      EXPECT_EQ((*read)->stderrText, c.stderrText);
      auto logs = store->logs(c.id);
      ASSERT_TRUE(logs.has_value());
      EXPECT_EQ(sources(*logs), c.sources);
      for (const LogRecord& entry : *logs) {
        if (entry.source == "system") continue;
        EXPECT_EQ(entry.message, entry.source == "stdout" ? c.stdoutText : c.stderrText);
        EXPECT_EQ(entry.timestampUs, 310);
      }
      EXPECT_EQ(tuples({logs->back()}),
                (std::vector<LogTuple>{{310, "info", "system", "job completed with exit code 7"}}));
    }
    // Summaries of finished jobs carry no output; only job() returns it.
    auto listed = store->listJobs(10);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), std::size(cases));
    for (const JobRecord& summary : *listed) {
      EXPECT_EQ(summary.stdoutText, "");
      EXPECT_EQ(summary.stderrText, "");
      EXPECT_EQ(summary.status, JobStatus::Completed);
    }
  }
  compact();
  EXPECT_EQ(occurrences(database_, "out-marker-5d1c"), 1u);
  EXPECT_EQ(occurrences(database_, "err-marker-a9e2"), 1u);
}

TEST_F(StoreTest, FinishingAnUnknownJobFailsAndWritesNothing) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  JobRecord ghost = job("ghost", JobStatus::Completed, 1);
  ghost.stdoutText = "boo";
  // The job does not exist, so finishing fails and the closing line is not appended either.
  auto finished = store->finishJob(ghost, {5, "info", "system", "job completed"});
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message(), "database finish job: no job ghost");
  auto logs = store->logs("ghost");
  ASSERT_TRUE(logs.has_value());
  EXPECT_TRUE(logs->empty());
}

TEST_F(StoreTest, FullDatabaseStoresASmallerEndAndNeverLeavesTheJobRunning) {
  // 1 MiB of stdout and 300 KiB of stderr. The cases set the page headroom so the whole output
  // fits, only cut streams fit, or no new page fits.
  const std::string bigOut = std::string(1 << 20, 'o');
  const std::string bigErr = std::string(300 << 10, 'e');
  const std::string cutOut = bigOut.substr(0, kCutOutputBytes) + truncationMarker(kCutOutputBytes);
  const std::string cutErr = bigErr.substr(0, kCutOutputBytes) + truncationMarker(kCutOutputBytes);
  const std::string closing = "job completed with exit code 0";
  const std::string cutNote = "the job's output could not be stored whole";
  const std::string dropNote = "the job's output could not be stored (";
  const struct {
    const char* id;
    std::string stdoutText;
    std::string stderrText;
    std::int64_t headroomPages;
    std::string keptOut;
    std::string keptErr;
    std::string note;  // the start of the note line; empty: none
  } cases[] = {
      // Room enough: nothing changes.
      {"small", "out\n", "err\n", 4, "out\n", "err\n", ""},
      // Room for about 240 KiB: each stream cut to 64 KiB.
      {"cut", bigOut, bigErr, 60, cutOut, cutErr, cutNote},
      {"cut-one", bigOut, "err\n", 60, cutOut, "err\n", cutNote},
      // No room for any new page: the output goes, the end stays.
      {"none", bigOut, bigErr, 0, "", "", dropNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh database per case, so every case caps from the same starting size.
    fs::remove(database_);
    auto store = openCapturing();
    ASSERT_NE(store, nullptr);
    JobRecord record = job(c.id, JobStatus::Pending, 100);
    ASSERT_TRUE(store->insertJob(record).has_value());
    ASSERT_TRUE(store->markRunning(c.id, 200).has_value());
    ASSERT_TRUE(store->appendLog(c.id, {200, "info", "system", "job started"}).has_value());
    // The cap comes after the job is set up, so only finishJob runs against the limit.
    capPages(c.headroomPages);
    record.status = JobStatus::Completed;
    record.stdoutText = c.stdoutText;
    record.stderrText = c.stderrText;
    record.finishedUs = 300;
    auto finished = store->finishJob(record, {310, "info", "system", closing});
    ASSERT_TRUE(finished.has_value()) << finished.error().message();

    auto read = store->job(c.id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->status, JobStatus::Completed);
    EXPECT_EQ((*read)->finishedUs, 300);
    EXPECT_EQ((*read)->stdoutText, c.keptOut);
    EXPECT_EQ((*read)->stderrText, c.keptErr);
    auto logs = store->logs(c.id);
    ASSERT_TRUE(logs.has_value());
    std::vector<LogTuple> expected{{200, "info", "system", "job started"}};
    const std::size_t noteAt = expected.size();
    // Expected order: the note first, then stdout, stderr and the closing line, all at the closing
    // time 310. The note's text is checked by prefix below and blanked here.
    if (!c.note.empty()) expected.emplace_back(310, "error", "system", "");
    if (!c.keptOut.empty()) expected.emplace_back(310, "info", "stdout", c.keptOut);
    if (!c.keptErr.empty()) expected.emplace_back(310, "info", "stderr", c.keptErr);
    expected.emplace_back(310, "info", "system", closing);
    std::vector<LogTuple> got = tuples(*logs);
    ASSERT_EQ(got.size(), expected.size());
    if (!c.note.empty()) {
      // The note must start with the expected words; it is then cleared so the whole-list
      // comparison ignores the rest of its text.
      EXPECT_EQ(std::get<3>(got[noteAt]).rfind(c.note, 0), 0u) << std::get<3>(got[noteAt]);
      std::get<3>(got[noteAt]).clear();
    }
    EXPECT_TRUE(got == expected);
  }
}

TEST_F(StoreTest, FullDatabaseThatCannotTakeEvenTheStatusFailsAndChangesNothing) {
  auto store = openCapturing();
  ASSERT_NE(store, nullptr);
  JobRecord record = job("stuck", JobStatus::Pending, 100);
  ASSERT_TRUE(store->insertJob(record).has_value());
  ASSERT_TRUE(store->markRunning("stuck", 200).has_value());
  ASSERT_TRUE(store->appendLog("stuck", {200, "info", "system", "job started"}).has_value());
  // With no free page, even the 64 KiB closing line does not fit, so no form can succeed.
  capPages(0);
  record.status = JobStatus::Error;
  record.exitCode = 1;
  record.stdoutText = "some output";
  record.finishedUs = 300;
  // A closing line too long for the pages there are.
  const LogRecord closing{310, "error", "system", std::string(64 << 10, 'x')};
  auto finished = store->finishJob(record, closing);
  // The failure must say "full", and nothing may be written: the job stays Running with no output
  // and only its "job started" line.
  ASSERT_FALSE(finished.has_value());
  EXPECT_NE(finished.error().message().find("full"), std::string::npos)
      << finished.error().message();
  auto read = store->job("stuck");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->status, JobStatus::Running);
  EXPECT_EQ((*read)->stdoutText, "");
  auto logs = store->logs("stuck");
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(sources(*logs), std::vector<std::string>{"system"});

  uncap();
  // With room again, the same record and closing line finish the job, so it can be finished later.
  ASSERT_TRUE(store->finishJob(record, closing).has_value());
  read = store->job("stuck");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->status, JobStatus::Error);
  EXPECT_EQ((*read)->stdoutText, "some output");
}

// ---- unfinished jobs after a restart

TEST_F(StoreTest, FailUnfinishedJobsEndsPendingAndRunningJobsAllAtOnce) {
  auto store = openCapturing();
  ASSERT_NE(store, nullptr);
  const struct {
    const char* id;
    JobStatus status;  // before
    bool unfinished;
  } jobs[] = {
      {"first-pending", JobStatus::Pending, true}, {"done", JobStatus::Completed, false},
      {"running", JobStatus::Running, true},       {"failed", JobStatus::Error, false},
      {"last-pending", JobStatus::Pending, true},
  };
  for (const auto& j : jobs) {
    // Every job starts Pending. Only "running" is marked running, and ended ones go straight to
    // finishJob, so ending from Pending is allowed.
    JobRecord record = job(j.id, JobStatus::Pending, 100);
    ASSERT_TRUE(store->insertJob(record).has_value());
    ASSERT_TRUE(store->appendLog(j.id, {100, "info", "system", "job accepted"}).has_value());
    if (j.status == JobStatus::Running) {
      ASSERT_TRUE(store->markRunning(j.id, 150).has_value());
    }
    if (hasEnded(j.status)) {
      record.status = j.status;
      record.exitCode = 2;
      record.finishedUs = 160;
      ASSERT_TRUE(store->finishJob(record, {160, "info", "system", "ended"}).has_value());
    }
  }
  const auto expectUnchanged = [&]() {
    for (const auto& j : jobs) {
      SCOPED_TRACE(j.id);
      auto read = store->job(j.id);
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ((*read)->status, j.status);
      auto logs = store->logs(j.id);
      ASSERT_TRUE(logs.has_value());
      // An ended job has its accepted and ended lines; any other job has only the accepted line.
      EXPECT_EQ(logs->size(), hasEnded(j.status) ? 2u : 1u);
    }
  };

  // When the database cannot take the log lines, no job changes at all.
  capPages(0);
  // 64 KiB lines for three jobs cannot fit with no free page, so the call fails and
  // expectUnchanged shows no job changed: the update is all or nothing.
  const std::string longMessage(64 << 10, 'm');
  auto refused = store->failUnfinishedJobs(500, longMessage);
  ASSERT_FALSE(refused.has_value());
  expectUnchanged();
  uncap();

  auto failed = store->failUnfinishedJobs(500, "the service stopped while the job was running");
  ASSERT_TRUE(failed.has_value()) << failed.error().message();
  EXPECT_EQ(*failed, (std::vector<std::string>{"first-pending", "running", "last-pending"}));
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.id);
    auto read = store->job(j.id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    auto logs = store->logs(j.id);
    ASSERT_TRUE(logs.has_value());
    if (j.unfinished) {
      EXPECT_EQ((*read)->status, JobStatus::Error);
      EXPECT_EQ((*read)->exitCode, -1);
      EXPECT_EQ((*read)->finishedUs, 500);
      ASSERT_EQ(logs->size(), 2u);
      EXPECT_EQ(tuples({logs->back()}),
                (std::vector<LogTuple>{
                    {500, "error", "system", "the service stopped while the job was running"}}));
    } else {
      EXPECT_EQ((*read)->status, j.status);
      EXPECT_EQ((*read)->exitCode, 2);
      EXPECT_EQ((*read)->finishedUs, 160);
      EXPECT_EQ(logs->size(), 2u);
    }
  }
  // Nothing is left unfinished, so a second call ends nothing and returns an empty list.
  auto again = store->failUnfinishedJobs(600, "again");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

// ---- retention

TEST_F(StoreTest, RetentionRemovesEndedJobsAndUnusedUploadsBeforeTheCutoff) {
  // Microseconds per day, 86400000000. Now is day 100 and the cutoff day 93; old is one
  // microsecond before the cutoff, recent exactly at it.
  constexpr std::int64_t kDayUs = 24LL * 60 * 60 * 1000 * 1000;
  const std::int64_t nowUs = 100 * kDayUs;
  const std::int64_t cutoffUs = nowUs - 7 * kDayUs;
  const std::int64_t old = cutoffUs - 1;
  const std::int64_t recent = cutoffUs;
  const struct {
    const char* id;
    JobStatus status;
    std::int64_t finishedUs;  // when it ended (the others were created at `old`)
    std::vector<std::string> fileIds;
    // Ended jobs are removed only when they ended strictly before the cutoff, so "ended-at-cutoff"
    // stays. Pending and running jobs stay however old they are.
    bool removed;
  } jobs[] = {
      {"old-completed", JobStatus::Completed, old, {"named-by-ended"}, true},
      {"old-error", JobStatus::Error, 1, {}, true},
      {"ended-at-cutoff", JobStatus::Completed, recent, {"named-by-recent-ended"}, false},
      {"pending", JobStatus::Pending, 0, {"named-by-pending"}, false},
      {"running", JobStatus::Running, 0, {"other", "named-by-running"}, false},
      {"prefix", JobStatus::Pending, 0, {"upload-10"}, false},
  };
  const struct {
    const char* id;
    std::int64_t createdUs;
    // Old uploads are removed unless a pending or running job names them; a file named only by an
    // ended job still goes. Ids match whole, so "upload-10" does not protect "upload-1".
    bool removed;
  } files[] = {
      {"unused", old, true},
      {"named-by-ended", old, true},
      {"named-by-recent-ended", old, true},
      {"named-by-pending", old, false},
      {"named-by-running", old, false},
      {"upload-1", old, true},  // a job names upload-10, not upload-1
      {"upload-10", old, false},
      {"new-unused", recent, false},
  };

  auto folder = StateFolder::prepare(dir_ / "state");
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  // The database lives inside a prepared state folder, since retention also deletes upload files
  // there.
  database_ = folder->database();
  auto store = open();
  ASSERT_NE(store, nullptr);
  for (const auto& j : jobs) {
    JobRecord record = job(j.id, JobStatus::Pending, old);
    record.fileIds = j.fileIds;
    ASSERT_TRUE(store->insertJob(record).has_value());
    ASSERT_TRUE(store->appendLog(j.id, {old, "info", "system", "job accepted"}).has_value());
    if (j.status != JobStatus::Pending) {
      ASSERT_TRUE(store->markRunning(j.id, old).has_value());
    }
    if (hasEnded(j.status)) {
      record.status = j.status;
      record.finishedUs = j.finishedUs;
      record.stdoutText = "output-of-" + std::string(j.id);
      // "old-error" ended at time 1, long before the cutoff. Each ended job stores output whose
      // text compaction later checks.
      ASSERT_TRUE(store->finishJob(record, {j.finishedUs, "info", "system", "ended"}));
    }
  }
  for (const auto& f : files) {
    ASSERT_TRUE(store->insertFile({f.id, "name", 3, f.createdUs}).has_value());
    // Each upload gets a real file at the path the state folder gives for its id, so removal from
    // disk can be checked.
    std::ofstream(folder->uploadedFile(f.id)) << "abc";
  }
  // A record whose file is already gone is no failure.
  ASSERT_TRUE(store->insertFile({"file-gone", "name", 3, old}).has_value());

  auto summary = applyRetention(*store, *folder, nowUs, 7);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->jobsRemoved, 2);
  // Five files go: unused, named-by-ended, named-by-recent-ended, upload-1 and file-gone, whose
  // missing file on disk is no error.
  EXPECT_EQ(summary->filesRemoved, 5);

  for (const auto& j : jobs) {
    SCOPED_TRACE(j.id);
    auto read = store->job(j.id);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->has_value(), !j.removed);
    auto logs = store->logs(j.id);
    ASSERT_TRUE(logs.has_value());
    // A removed job loses its log lines as well as its row.
    EXPECT_EQ(logs->empty(), j.removed);
  }
  for (const auto& f : files) {
    SCOPED_TRACE(f.id);
    auto read = store->file(f.id);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->has_value(), !f.removed);
    EXPECT_EQ(fs::exists(folder->uploadedFile(f.id)), !f.removed);
  }

  // Nothing more is due at the same time; the store calls alone say so.
  auto moreJobs = store->removeEndedJobsBefore(cutoffUs);
  ASSERT_TRUE(moreJobs.has_value());
  EXPECT_TRUE(moreJobs->empty());
  auto moreFiles = store->removeUnusedFilesBefore(cutoffUs);
  ASSERT_TRUE(moreFiles.has_value());
  EXPECT_TRUE(moreFiles->empty());
  // One microsecond after the cutoff, the job that ended exactly at it becomes due, which confirms
  // the comparison is strict.
  auto later = store->removeEndedJobsBefore(recent + 1);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, std::vector<std::string>{"ended-at-cutoff"});

  store.reset();
  compact();
  // After compaction the removed jobs' output is gone from the file's bytes, not merely
  // unreachable.
  EXPECT_EQ(occurrences(database_, "output-of-old-completed"), 0u);
  EXPECT_EQ(occurrences(database_, "output-of-old-error"), 0u);
}

TEST_F(StoreTest, RetentionOfZeroDaysKeepsEverything) {
  auto folder = StateFolder::prepare(dir_ / "state");
  ASSERT_TRUE(folder.has_value());
  database_ = folder->database();
  auto store = open();
  ASSERT_NE(store, nullptr);
  JobRecord record = job("ended", JobStatus::Pending, 1);
  ASSERT_TRUE(store->insertJob(record).has_value());
  record.status = JobStatus::Completed;
  record.finishedUs = 2;
  ASSERT_TRUE(store->finishJob(record, {2, "info", "system", "ended"}).has_value());
  ASSERT_TRUE(store->insertFile({"upload", "name", 1, 1}).has_value());
  // A retention of zero or negative days removes nothing, even though the job ended at 2
  // microseconds and now is day 1000.
  for (const std::int64_t days : {0, -3}) {
    auto summary = applyRetention(*store, *folder, 1000LL * 24 * 3600 * 1000000, days);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(std::make_tuple(summary->jobsRemoved, summary->filesRemoved),
              std::make_tuple(std::int64_t{0}, std::int64_t{0}));
  }
  auto read = store->job("ended");
  ASSERT_TRUE(read.has_value() && read->has_value());
}

}  // namespace
}  // namespace local
