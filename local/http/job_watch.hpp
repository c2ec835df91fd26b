#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "local/http/asio.hpp"

namespace local {

// Requests waiting for a change of one job (a held status request). The job
// engine calls changed() from its own threads; a waiter's timer is woken on
// the waiter's own executor.
class JobWatch {
 public:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    // Set by changed(); the holder reads it before each wait so that a change
    // that came first is never slept through.
    std::atomic<bool> changed{false};
  };

  // Registers a waiter for `jobId` whose timer runs on `executor`.
  std::shared_ptr<Waiter> add(const std::string& jobId, const asio::any_io_executor& executor);
  void remove(const std::string& jobId, const std::shared_ptr<Waiter>& waiter);
  // The job changed: every waiter of it wakes.
  void changed(const std::string& jobId);
  // Wakes every waiter (the service stops).
  void wakeAll();

 private:
  static void wake(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> waiters_;
};

}  // namespace local
