#include "local/store/schema.hpp"

#include <optional>
#include <string>

namespace local {
namespace {

// The tables of the current layout. A job's output is stored once, in
// job_outputs, apart from the jobs rows so that listing jobs never reads it.
// A log entry whose message is NULL shows the job's output stream named by
// its source ("stdout" or "stderr"): the job's record and its log read the
// same bytes.
constexpr char kJobTables[] = R"sql(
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
  created_us INTEGER NOT NULL,
  started_us INTEGER NOT NULL DEFAULT 0,
  finished_us INTEGER NOT NULL DEFAULT 0,
  subdomain TEXT,
  url_port INTEGER NOT NULL DEFAULT 0,
  cron_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS job_outputs (
  job_id TEXT PRIMARY KEY,
  stdout BLOB NOT NULL,
  stderr BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS logs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  timestamp_us INTEGER NOT NULL,
  level TEXT NOT NULL,
  source TEXT NOT NULL,
  message BLOB,
  CHECK (message IS NOT NULL OR source IN ('stdout', 'stderr'))
);
)sql";

constexpr char kJobIndexes[] = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS jobs_subdomain ON jobs(subdomain);
CREATE INDEX IF NOT EXISTS logs_job ON logs(job_id, seq);
)sql";

constexpr char kOtherTables[] = R"sql(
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

// Version 0 kept each job's output in its row (stdout, stderr) and again in
// its log (entries from "stdout" and "stderr" holding the same bytes). The
// old jobs and logs tables are renamed, the new ones filled from them, and
// a log entry that repeats its job's output becomes a reference to it. An
// entry that differs from the row (a service stopped between writing the
// log and the row) keeps its own bytes. The files and crons tables stay.
constexpr char kSetAsideVersion0[] = R"sql(
ALTER TABLE jobs RENAME TO jobs_version0;
ALTER TABLE logs RENAME TO logs_version0;
)sql";

constexpr char kFromVersion0[] = R"sql(
INSERT INTO jobs (seq, id, status, workspace_id, base_workspace_id, script, startup_command,
                  persistent, timeout_seconds, file_ids, exit_code, created_us, started_us,
                  finished_us, subdomain, url_port, cron_id)
  SELECT seq, id, status, workspace_id, base_workspace_id, script, startup_command, persistent,
         timeout_seconds, file_ids, exit_code, created_us, started_us, finished_us, subdomain,
         url_port, cron_id
  FROM jobs_version0 ORDER BY seq;
INSERT INTO job_outputs (job_id, stdout, stderr)
  SELECT id, stdout, stderr FROM jobs_version0 WHERE length(stdout) > 0 OR length(stderr) > 0;
INSERT INTO logs (seq, job_id, timestamp_us, level, source, message)
  SELECT old.seq, old.job_id, old.timestamp_us, old.level, old.source,
         CASE
           WHEN old.source = 'stdout' AND length(old.message) > 0
                AND CAST(old.message AS BLOB) = CAST(job_outputs.stdout AS BLOB) THEN NULL
           WHEN old.source = 'stderr' AND length(old.message) > 0
                AND CAST(old.message AS BLOB) = CAST(job_outputs.stderr AS BLOB) THEN NULL
           ELSE old.message
         END
  FROM logs_version0 AS old LEFT JOIN job_outputs ON job_outputs.job_id = old.job_id
  ORDER BY old.seq;
DROP TABLE jobs_version0;
DROP TABLE logs_version0;
)sql";

constexpr char kSetVersion1[] = "PRAGMA user_version = 1";

base::Result<std::int64_t> schemaVersion(sqlite::Connection& db) {
  auto query = db.prepare("PRAGMA user_version", "read schema version");
  if (!query) return base::fail(query.error());
  auto version = query->first<std::int64_t>(
      [](const sqlite::Statement& row) { return row.integer("user_version"); });
  if (!version) return base::fail(version.error());
  return version->value_or(0);
}

base::Result<bool> hasJobsTable(sqlite::Connection& db) {
  auto query = db.prepare(
      "SELECT count(*) AS tables FROM sqlite_master "
      "WHERE type = 'table' AND name = :name",
      "read schema");
  if (!query) return base::fail(query.error());
  query->bindText(":name", "jobs");
  auto count = query->first<std::int64_t>(
      [](const sqlite::Statement& row) { return row.integer("tables"); });
  if (!count) return base::fail(count.error());
  return count->value_or(0) > 0;
}

// The steps from version 0 to 1, in order.
base::Result<void> migrateFromVersion0(sqlite::Connection& db) {
  constexpr std::string_view what = "migrate to schema version 1";
  for (const char* step : {kSetAsideVersion0, kJobTables, kFromVersion0, kJobIndexes}) {
    if (auto done = db.execute(step, what); !done) return base::fail(done.error());
  }
  return {};
}

// The refusal of a version this code does not know, or nothing.
std::optional<base::Error> unknownVersion(std::int64_t version, const std::filesystem::path& file) {
  const std::string found =
      "database " + file.string() + " has schema version " + std::to_string(version);
  if (version > kStoreSchemaVersion) {
    return base::Error(found + ", newer than this vorn-local knows (" +
                       std::to_string(kStoreSchemaVersion) +
                       "): it was written by a newer vorn-local");
  }
  if (version < 0) return base::Error(found + ", which this vorn-local does not know");
  return std::nullopt;
}

}  // namespace

base::Result<void> checkSchemaVersion(sqlite::Connection& db, const std::filesystem::path& file) {
  auto version = schemaVersion(db);
  if (!version) return base::fail(version.error());
  if (auto refused = unknownVersion(*version, file)) return base::fail(*refused);
  return {};
}

base::Result<void> prepareSchema(sqlite::Connection& db, const std::filesystem::path& file) {
  static_assert(kStoreSchemaVersion == 1, "add the migration to the new version here");
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction) return base::fail(transaction.error());
  // Read again under the write lock: another process may have migrated it.
  auto version = schemaVersion(db);
  if (!version) return base::fail(version.error());
  if (auto refused = unknownVersion(*version, file)) return base::fail(*refused);
  if (*version == kStoreSchemaVersion) return transaction->commit();
  auto existing = hasJobsTable(db);
  if (!existing) return base::fail(existing.error());
  if (*existing) {
    if (auto migrated = migrateFromVersion0(db); !migrated) return base::fail(migrated.error());
  } else {
    for (const char* step : {kJobTables, kJobIndexes}) {
      if (auto created = db.execute(step, "create schema"); !created) {
        return base::fail(created.error());
      }
    }
  }
  for (const char* step : {kOtherTables, kSetVersion1}) {
    if (auto done = db.execute(step, "create schema"); !done) return base::fail(done.error());
  }
  return transaction->commit();
}

}  // namespace local
