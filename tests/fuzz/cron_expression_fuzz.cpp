// Cron expressions on any text, with a start time after the first line
// break: a schedule that parses fires, its next run is a whole minute later
// than the start that the civil calendar (gmtime) says it matches, no minute
// shortly before it matches, and its RFC 3339 form reads back.

#include <time.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "local/cron/schedule.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Whether the minute starting at `when` matches, by the C library's calendar.
bool matches(const local::CronSchedule& s, std::int64_t when) {
  const time_t t = static_cast<time_t>(when);
  tm date{};
  if (gmtime_r(&t, &date) == nullptr) std::abort();
  const bool dayOfMonth = s.daysOfMonth[static_cast<size_t>(date.tm_mday)];
  const bool dayOfWeek = s.daysOfWeek[static_cast<size_t>(date.tm_wday)];
  // Both day fields restricted: either may match; otherwise both must.
  const bool day = (!s.dayOfMonthStar && !s.dayOfWeekStar) ? dayOfMonth || dayOfWeek
                                                           : dayOfMonth && dayOfWeek;
  return s.minutes[static_cast<size_t>(date.tm_min)] && s.hours[static_cast<size_t>(date.tm_hour)] &&
         s.months[static_cast<size_t>(date.tm_mon + 1)] && day;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lineEnd = input.find('\n');
  const std::string_view expression = input.substr(0, lineEnd);
  std::int64_t start = 1'781'000'000;  // 2026
  if (lineEnd != std::string_view::npos) {
    const std::string_view rest = input.substr(lineEnd + 1);
    std::from_chars(rest.data(), rest.data() + rest.size(), start);
  }
  // Within about 35,000 years of 1970, where every schedule that parses fires.
  constexpr std::int64_t kRange = std::int64_t{1} << 40;
  start %= kRange;

  const auto schedule = local::parseCronExpression(expression);
  if (!schedule) {
    fuzz::check(schedule.error().message().starts_with("invalid cron expression \""),
                "parseCronExpression", "words a refusal another way");
    return 0;
  }
  const auto next = local::nextRunAfter(*schedule, start);
  fuzz::check(next.has_value(), "nextRunAfter", "finds no run of a schedule that parses");
  fuzz::check(*next > start && *next % 60 == 0, "nextRunAfter",
              "gives a time that is not a whole minute after the start");
  fuzz::check(matches(*schedule, *next), "nextRunAfter", "gives a minute the schedule does not match");
  // The minutes just before it do not match (as far back as the start).
  const std::int64_t firstMinute = (start / 60 + 1) * 60 - (start < 0 && start % 60 != 0 ? 60 : 0);
  for (std::int64_t minute = *next - 60, n = 0; minute >= firstMinute && n < 1500;
       minute -= 60, ++n) {
    fuzz::check(!matches(*schedule, minute), "nextRunAfter", "skips an earlier matching minute");
  }
  // RFC 3339 has four-digit years: 0000 to 9999.
  constexpr std::int64_t kYear0 = -62'167'219'200;
  constexpr std::int64_t kYear10000 = 253'402'300'800;
  if (*next >= kYear0 && *next < kYear10000) {
    fuzz::check(local::parseRfc3339(local::formatRfc3339Utc(*next)) == *next, "formatRfc3339Utc",
                "does not read back");
  }
  return 0;
}
