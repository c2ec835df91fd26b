#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "local/model/clock.hpp"
#include "local/run/job_runner.hpp"
#include "local/store/store.hpp"

namespace local {

// The next run of `expression` after `afterUs`, in microseconds; nullopt when
// the expression never matches. The expression has been checked.
std::optional<std::int64_t> nextRunOf(const std::string& expression, std::int64_t afterUs);

// Starts the jobs of enabled cron jobs when their time comes, on a thread of
// its own; one run of a cron job at a time. Runs missed while the service was down are not made up:
// the next run is computed from the moment the service starts again.
class Scheduler {
 public:
  Scheduler(Store& store, JobRunner& runner, const ServiceClock& clock);
  ~Scheduler();  // stops the thread
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Call when a cron job was added or changed, so the next wake-up is right.
  void wake();

  // Runs `chore` from the scheduler's thread once soon and then about once
  // every `interval` (retention of old jobs). Call before the first wake-up
  // matters; the chore gets the service's time.
  void setHousekeeping(std::function<void(std::int64_t nowUs)> chore,
                       std::chrono::microseconds interval);

  // Records a finished job's status on the cron job that started it.
  void jobFinished(const JobRecord& job);

  // Starts the jobs of the cron jobs due at `nowUs` (the scheduler's thread
  // calls it; tests call it directly). A cron job whose previous run has not
  // ended skips this run and says so in that run's log.
  void runDue(std::int64_t nowUs);

 private:
  void loop();

  Store& store_;
  JobRunner& runner_;
  const ServiceClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool woken_ = false;
  std::function<void(std::int64_t)> chore_;
  std::int64_t choreIntervalUs_ = 0;
  std::int64_t nextChoreUs_ = 0;
  std::thread thread_;
};

}  // namespace local
