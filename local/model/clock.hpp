#pragma once

#include <chrono>
#include <cstdint>

namespace local {

// The service's wall clock, in microseconds since the Unix epoch (UTC). It
// may run at an offset from the system's clock so that tests can place "now"
// just before a scheduled minute instead of waiting for one.
class ServiceClock {
 public:
  explicit ServiceClock(std::int64_t offsetUs = 0) : offsetUs_(offsetUs) {}

  static std::int64_t systemNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t nowUs() const { return systemNowUs() + offsetUs_; }

 private:
  std::int64_t offsetUs_;
};

}  // namespace local
