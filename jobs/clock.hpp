#pragma once

#include <chrono>
#include <cstdint>

namespace jobs {

// The wall clock and the sleep of the job operations, replaceable in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in whole seconds (automatic workspace names).
  virtual std::int64_t nowSeconds() = 0;
  // Unix time in nanoseconds (multipart boundaries).
  virtual std::int64_t nowNanoseconds() = 0;
  // A monotonic time in nanoseconds (pacing of the progress bar).
  virtual std::int64_t steadyNanoseconds() = 0;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// The system's clocks and std::this_thread::sleep_for.
Clock& systemClock();

}  // namespace jobs
