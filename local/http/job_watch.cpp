/*
 * Keeps a list of waiters for each job id, guarded by one mutex. add registers a waiter, changed
 * wakes the waiters of one job, wakeAll wakes every waiter, and remove drops one. Waking sets the
 * waiter's flag and cancels its timer.
 */
#include "local/http/job_watch.hpp"

#include <algorithm>

namespace local {

std::shared_ptr<JobWatch::Waiter> JobWatch::add(const std::string& jobId,
                                                const asio::any_io_executor& executor) {
  auto waiter = std::make_shared<Waiter>(executor);
  std::lock_guard lock(mutex_);
  waiters_[jobId].push_back(waiter);
  return waiter;
}

void JobWatch::remove(const std::string& jobId, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  const auto found = waiters_.find(jobId);
  if (found == waiters_.end()) return;
  auto& list = found->second;
  list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
  // Dropping an emptied list keeps the map from holding jobs that nobody watches any more.
  if (list.empty()) waiters_.erase(found);
}

void JobWatch::wake(const std::shared_ptr<Waiter>& waiter) {
  // The flag is set before the cancel is posted, so a holder that checks it before its next wait
  // sees the change even if the cancel has not run yet.
  waiter->changed = true;
  // The timer is only touched on its own executor.
  asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

void JobWatch::changed(const std::string& jobId) {
  std::lock_guard lock(mutex_);
  const auto found = waiters_.find(jobId);
  if (found == waiters_.end()) return;
  for (const auto& waiter : found->second) wake(waiter);
}

void JobWatch::wakeAll() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, list] : waiters_) {
    for (const auto& waiter : list) wake(waiter);
  }
}

}  // namespace local
