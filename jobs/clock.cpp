/*
 * Implements Clock with the standard chrono clocks and sleep_for. systemClock hands every caller
 * the same function-local static instance, which is built on first use.
 */
#include "jobs/clock.hpp"

#include <thread>

namespace jobs {
namespace {

class SystemClock final : public Clock {
 public:
  // This is wall time from system_clock, which can jump when the system time is set.
  std::int64_t nowSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t nowNanoseconds() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // steady_clock cannot go backwards, which keeps progress pacing correct across wall-clock
  // changes.
  std::int64_t steadyNanoseconds() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepFor(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace jobs
