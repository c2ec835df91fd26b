#pragma once

// Cron schedules of vorn-local: parsing five-field expressions, finding the
// next minute one fires, and the RFC 3339 timestamps the service reports.
// Every time here is UTC.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace local {

// A parsed five-field cron expression (minute hour day-of-month month
// day-of-week), times in UTC.
struct CronSchedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> daysOfMonth;  // bits 1..31
  std::bitset<13> months;       // bits 1..12
  std::bitset<7> daysOfWeek;    // 0 = Sunday; 7 is read as Sunday too
  bool dayOfMonthStar = false;  // the field began with '*'
  bool dayOfWeekStar = false;
};

// Parses standard five-field expressions: numbers, ranges a-b, lists a,b,c,
// steps */n, a-b/n and a/n (from a to the field's last value; 6 for the day of
// week), '*', month names JAN..DEC and weekday names SUN..SAT in any letter
// case, and the macros @yearly @annually @monthly @weekly @daily @midnight
// @hourly. Fields are separated by runs of blanks or tabs.
// Fails with one lower-case line that quotes the expression, e.g.
// `invalid cron expression "61 * * * *": minute 61 out of range 0-59`, also
// for an expression that matches no time at all (`invalid cron expression
// "0 0 30 2 *": it never fires`); "0 0 30 2 1" fires, on February's Mondays.
base::Result<CronSchedule> parseCronExpression(std::string_view text);

// The first whole minute strictly after `unixSeconds` that `schedule`
// matches. When both day fields are restricted (neither began with '*') a day
// matches if either field matches, otherwise both must. nullopt only when the
// schedule never matches (which parseCronExpression refuses), or when
// `unixSeconds` lies over 139,000 years away from 1970.
std::optional<std::int64_t> nextRunAfter(const CronSchedule& schedule, std::int64_t unixSeconds);

// "2026-12-17T04:10:00Z": RFC 3339, UTC, whole seconds.
std::string formatRfc3339Utc(std::int64_t unixSeconds);

// Reads "YYYY-MM-DDTHH:MM:SS" followed by an optional fraction (dropped) and
// "Z" or a "+HH:MM"/"-HH:MM" offset; "t" and "z" may be lower case. nullopt for
// anything else, including impossible dates and leap seconds.
std::optional<std::int64_t> parseRfc3339(std::string_view text);

}  // namespace local
