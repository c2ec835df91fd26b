#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "local/model/records.hpp"
#include "local/store/sqlite.hpp"

namespace local {

// The service's state in one SQLite database. Every write is one statement or
// one transaction under the store's lock, so threads may share the store.
// Reads go through connections of their own (the write-ahead log lets them
// run beside a write): a read never waits for a write, and sees every write
// that ended before it began.
// Each job's output is stored once: its record's stdout and stderr and its
// log entries from "stdout" and "stderr" read the same bytes.
class Store {
 public:
  // Opens or creates the database file (owner-only, write-ahead log) and
  // brings its tables to the current layout (see local/store/schema.hpp);
  // fails on a database written by a newer vorn-local.
  static base::Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Result<void> insertJob(const JobRecord& job);
  // nullopt when there is no such job.
  base::Result<std::optional<JobRecord>> job(std::string_view id);
  // Newest first, at most `limit`; the records leave out stdout and stderr.
  base::Result<std::vector<JobRecord>> listJobs(std::int64_t limit);
  base::Result<void> markRunning(std::string_view id, std::int64_t startedUs);
  // Ends a job in one transaction: its status, exit code, finishedUs and
  // output, then in its log the output's entries (stdout, then stderr, each
  // when not empty: level "info", source "stdout"/"stderr", at closingLine's
  // time) and `closingLine` last. A reader never sees the job ended without
  // them.
  // While the database or its disk is full it tries smaller forms (see
  // finishForms): each stream cut to its first 64 KiB with the truncation
  // marker, then no output, each with a log line saying so; last, status,
  // exit code and closing line alone. Fails when even that cannot be stored,
  // or when there is no such job.
  base::Result<void> finishJob(const JobRecord& job, const LogRecord& closingLine);
  // False when there is no such job.
  base::Result<bool> setStartupCommand(std::string_view id, std::string_view command);
  base::Result<void> setUrlAccess(std::string_view id, std::string_view subdomain,
                                  std::int64_t port);
  base::Result<std::optional<JobRecord>> jobBySubdomain(std::string_view subdomain);
  // Jobs left "pending" or "running" by a service that stopped: each becomes
  // "error" with `message` in its log. Returns their identifiers.
  base::Result<std::vector<std::string>> failUnfinishedJobs(std::int64_t nowUs,
                                                            std::string_view message);

  base::Result<void> appendLog(std::string_view jobId, const LogRecord& entry);
  // In the order they were written.
  base::Result<std::vector<LogRecord>> logs(std::string_view jobId);

  // Removes, in one transaction, the jobs that ended (completed or error)
  // before `cutoffUs`, with their logs and output. Returns their identifiers.
  base::Result<std::vector<std::string>> removeEndedJobsBefore(std::int64_t cutoffUs);
  // Removes, in one transaction, the records of uploads created before
  // `cutoffUs` that no pending or running job names. Returns their
  // identifiers: the caller removes the uploaded files.
  base::Result<std::vector<std::string>> removeUnusedFilesBefore(std::int64_t cutoffUs);

  base::Result<void> insertFile(const FileRecord& file);
  base::Result<std::optional<FileRecord>> file(std::string_view id);

  // Stores every field of the record as given.
  base::Result<void> insertCron(const CronRecord& cron);
  base::Result<std::vector<CronRecord>> listCrons();
  base::Result<std::optional<CronRecord>> cron(std::string_view id);
  // False when there is no such cron job.
  base::Result<bool> deleteCron(std::string_view id);
  base::Result<bool> setCronEnabled(std::string_view id, bool enabled,
                                    std::optional<std::int64_t> nextRunUs);
  // Enabled cron jobs whose next run is at or before `nowUs`.
  base::Result<std::vector<CronRecord>> dueCrons(std::int64_t nowUs);
  // The earliest next run of any enabled cron job.
  base::Result<std::optional<std::int64_t>> earliestNextRun();
  base::Result<void> recordCronRun(std::string_view id, std::int64_t ranUs,
                                   std::optional<std::int64_t> nextRunUs, std::string_view status);
  base::Result<void> setCronLastStatus(std::string_view id, std::string_view status);

 private:
  Store(std::unique_ptr<sqlite::Connection> db, std::filesystem::path file)
      : db_(std::move(db)), file_(std::move(file)) {}
  // Runs `query` on a reading connection: an idle one, or a new one.
  template <typename Query>
  auto read(Query query) -> decltype(query(std::declval<sqlite::Connection&>()));
  base::Result<std::unique_ptr<sqlite::Connection>> takeReader();
  void returnReader(std::unique_ptr<sqlite::Connection> reader);

  std::unique_ptr<sqlite::Connection> db_;  // the one that writes
  std::mutex mutex_;
  const std::filesystem::path file_;
  std::mutex readersMutex_;
  std::vector<std::unique_ptr<sqlite::Connection>> idleReaders_;
};

}  // namespace local
