/*
 * Formats microsecond Unix times as RFC 3339 UTC text, with or without six fraction digits.
 */
#include "local/model/time_text.hpp"

#include <cstdio>

#include "local/cron/schedule.hpp"

namespace local {

std::string formatTimeUs(std::int64_t unixMicros, bool micros) {
  std::int64_t seconds = unixMicros / 1'000'000;
  std::int64_t fraction = unixMicros % 1'000'000;
  // Division truncates toward zero, so -1 µs gives 0 s and a fraction of -1. This step turns that
  // into -1 s and 999999, which formats as 23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::string text = formatRfc3339Utc(seconds);
  if (!micros) return text;
  char digits[8];
  std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction));
  text.insert(text.size() - 1, digits);
  return text;
}

}  // namespace local
