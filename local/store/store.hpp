#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "local/model/records.hpp"

struct sqlite3;

namespace local {

// The service's state in one SQLite database. Every call is one statement or
// one transaction under the store's lock, so threads may share the store.
class Store {
 public:
  // Opens or creates the database file (owner-only) and its tables.
  static base::Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Result<void> insertJob(const JobRecord& job);
  // nullopt when there is no such job.
  base::Result<std::optional<JobRecord>> job(std::string_view id);
  // Newest first, at most `limit`; the records leave out stdout and stderr.
  base::Result<std::vector<JobRecord>> listJobs(std::int64_t limit);
  base::Result<void> markRunning(std::string_view id, std::int64_t startedUs);
  base::Result<void> finishJob(const JobRecord& job);  // status, exit code, output, finishedUs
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
  base::Result<std::vector<LogRecord>> logs(std::string_view jobId);

  base::Result<void> insertFile(const FileRecord& file);
  base::Result<std::optional<FileRecord>> file(std::string_view id);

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
  explicit Store(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::mutex mutex_;
};

}  // namespace local
