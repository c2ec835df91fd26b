/*
 * Turns stored cron expressions into microsecond run times and starts their jobs from a background
 * thread. The constructor first moves every overdue next run of an enabled cron forward from now,
 * then starts loop(). Each pass of loop() reads the clock, starts the due crons through runDue,
 * runs the housekeeping chore when it is due, then sleeps until the store's earliest next run, for
 * 30 seconds at most. wake(), setHousekeeping() and the destructor share mutex_ and changed_ with
 * loop(), which releases the mutex while it calls the store, the runner and the chore.
 */
#include "local/cron/scheduler.hpp"

#include <algorithm>
#include <chrono>

#include "local/cron/schedule.hpp"
#include "local/model/time_text.hpp"

namespace local {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// The scheduler never sleeps longer than this, so a changed system clock is
// noticed soon.
constexpr std::int64_t kLongestSleepUs = 30 * kMicrosPerSecond;

}  // namespace

// The expression is parsed again on every call, and a parse failure also gives nullopt.
std::optional<std::int64_t> nextRunOf(const std::string& expression, std::int64_t afterUs) {
  const auto schedule = parseCronExpression(expression);
  if (!schedule) return std::nullopt;
  // Runs fall on whole minutes; the seconds of `afterUs` are whole seconds
  // below it.
  const std::int64_t afterSeconds = afterUs / kMicrosPerSecond;
  const auto next = nextRunAfter(*schedule, afterSeconds);
  if (!next) return std::nullopt;
  // Example: afterUs 90,500,000 becomes 90 seconds, the next whole minute is 120, and 120,000,000
  // is returned.
  return *next * kMicrosPerSecond;
}

Scheduler::Scheduler(Store& store, JobRunner& runner, const ServiceClock& clock)
    : store_(store), runner_(runner), clock_(clock) {
  // Runs missed while the service was down are skipped.
  const std::int64_t now = clock_.nowUs();
  // When the store cannot list the crons, no catch-up is done, but the thread still starts.
  if (auto crons = store_.listCrons()) {
    for (const auto& cron : *crons) {
      // Only enabled crons with a stored next run before now are touched; setCronEnabled keeps
      // them enabled and stores a next run counted from now.
      if (cron.enabled && cron.nextRunUs && *cron.nextRunUs < now) {
        (void)store_.setCronEnabled(cron.id, true, nextRunOf(cron.expression, now));
      }
    }
  }
  // The thread starts after the catch-up, so its first runDue does not find the skipped runs due.
  thread_ = std::thread([this] { loop(); });
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that loop() cannot check the flag, miss the change and then wait.
    stopping_ = true;
  }
  changed_.notify_all();
  // Waits for a pass that is in progress, including runDue or the chore, to end.
  thread_.join();
}

void Scheduler::setHousekeeping(std::function<void(std::int64_t)> chore,
                                std::chrono::microseconds interval) {
  {
    std::lock_guard lock(mutex_);
    chore_ = std::move(chore);
    choreIntervalUs_ = interval.count();
    // Zero makes the chore due on the loop's next pass.
    nextChoreUs_ = 0;
  }
  // Without the wake-up the chore's first run could wait out the current sleep of up to 30
  // seconds.
  wake();
}

void Scheduler::wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag lets the next wait return even when the notification comes while loop() is working
    // unlocked.
    woken_ = true;
  }
  changed_.notify_all();
}

void Scheduler::jobFinished(const JobRecord& job) {
  // Only jobs started by a cron carry a cronId; any other job is ignored.
  if (!job.cronId.empty()) (void)store_.setCronLastStatus(job.cronId, statusText(job.status));
}

void Scheduler::runDue(std::int64_t nowUs) {
  auto due = store_.dueCrons(nowUs);
  if (!due) return;
  for (const auto& cron : *due) {
    // Counted from nowUs, so runs missed between passes are dropped, not repeated.
    const auto next = nextRunOf(cron.expression, nowUs);
    // The run counts and the next one is set before the job starts; the last
    // status stays that of the last run that ended.
    if (const std::string previous = runner_.unfinishedJobOfCron(cron.id); !previous.empty()) {
      (void)store_.setCronEnabled(cron.id, true, next);
      runner_.note(previous, "scheduled run at " + formatTimeUs(nowUs, false) +
                                 " skipped: this run of cron job " + cron.id + " has not ended");
      continue;
    }
    (void)store_.recordCronRun(cron.id, nowUs, next, cron.lastStatus);
    JobRequest request;
    request.workspaceId = cron.workspaceId;
    request.script = cron.script;
    request.persistent = cron.persistent;
    request.cronId = cron.id;
    // A refused submission records Error; the next run is already stored, so the cron is tried
    // again at that time.
    if (!runner_.submit(request)) {
      (void)store_.setCronLastStatus(cron.id, statusText(JobStatus::Error));
    }
  }
}

void Scheduler::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::function<void(std::int64_t)> chore;
    const std::int64_t now = clock_.nowUs();
    if (chore_ && now >= nextChoreUs_) {
      // The chore is copied under the lock, so setHousekeeping can replace it while it runs; the
      // next chore time counts from this pass.
      chore = chore_;
      nextChoreUs_ = now + choreIntervalUs_;
    }
    lock.unlock();
    runDue(now);
    if (chore) chore(now);
    std::int64_t sleepUs = kLongestSleepUs;
    // Both levels must hold: the store read succeeded and some cron has a next run; otherwise the
    // full 30 seconds are slept.
    if (auto next = store_.earliestNextRun(); next && *next) {
      // The clock is read again after the work. An overdue run gives 0, so the loop passes again
      // at once; a run 12 s away gives 12,000,000; one 2 minutes away gives the 30 s cap.
      sleepUs = std::clamp<std::int64_t>(**next - clock_.nowUs(), 0, kLongestSleepUs);
    }
    lock.lock();
    // A stop that came during the unlocked work ends the loop here without waiting.
    if (stopping_) break;
    changed_.wait_for(lock, std::chrono::microseconds(sleepUs),
                      [this] { return stopping_ || woken_; });
    // Cleared after each wait; a wake() during the next unlocked pass sets it again and makes the
    // next wait return at once.
    woken_ = false;
  }
}

}  // namespace local
