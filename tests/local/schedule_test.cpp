// Cron schedules: parsing expressions, the next minute they fire, and the
// RFC 3339 timestamps around them.

#include "local/cron/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace local {
namespace {

std::int64_t at(std::string_view rfc3339) {
  std::optional<std::int64_t> seconds = parseRfc3339(rfc3339);
  EXPECT_TRUE(seconds.has_value()) << rfc3339;
  return seconds.value_or(0);
}

// Runs the schedule from `from` and returns the next run as text, or a
// description of what went wrong instead.
std::string nextRunText(std::string_view expression, std::string_view from) {
  auto schedule = parseCronExpression(expression);
  if (!schedule) return "parse error: " + schedule.error().message();
  std::optional<std::int64_t> next = nextRunAfter(*schedule, at(from));
  return next ? formatRfc3339Utc(*next) : "never";
}

struct NextRunCase {
  std::string_view expression;
  std::string_view from;
  std::string_view expected;
};

TEST(NextRunAfter, FindsTheFirstMatchingMinuteAfterTheInstant) {
  const NextRunCase cases[] = {
      // Plain fields; the instant itself never counts, its seconds are dropped.
      {"* * * * *", "2026-03-10T08:15:00Z", "2026-03-10T08:16:00Z"},
      {"* * * * *", "2026-03-10T08:15:59Z", "2026-03-10T08:16:00Z"},
      {"30 8 * * *", "2026-03-10T08:30:00Z", "2026-03-11T08:30:00Z"},
      {"30 8 * * *", "2026-03-10T08:29:59Z", "2026-03-10T08:30:00Z"},
      {"30 8 * * *", "2026-03-10T08:29:00Z", "2026-03-10T08:30:00Z"},
      {"5 * * * *", "2026-03-10T08:05:30Z", "2026-03-10T09:05:00Z"},
      {"0 0 * * *", "2026-03-10T23:59:00Z", "2026-03-11T00:00:00Z"},
      // Ranges, lists and steps.
      {"10-12 * * * *", "2026-03-10T08:12:00Z", "2026-03-10T09:10:00Z"},
      {"7,3,50 * * * *", "2026-03-10T08:04:00Z", "2026-03-10T08:07:00Z"},
      {"7,3,50 * * * *", "2026-03-10T08:07:00Z", "2026-03-10T08:50:00Z"},
      {"7,3,50 * * * *", "2026-03-10T08:50:00Z", "2026-03-10T09:03:00Z"},
      {"*/15 * * * *", "2026-03-10T08:46:00Z", "2026-03-10T09:00:00Z"},
      {"*/7 * * * *", "2026-03-10T08:56:00Z", "2026-03-10T09:00:00Z"},
      {"10-30/10 * * * *", "2026-03-10T08:20:00Z", "2026-03-10T08:30:00Z"},
      {"10-30/10 * * * *", "2026-03-10T08:30:00Z", "2026-03-10T09:10:00Z"},
      {"50/4 * * * *", "2026-03-10T08:58:00Z", "2026-03-10T09:50:00Z"},
      {"50/4 * * * *", "2026-03-10T08:54:00Z", "2026-03-10T08:58:00Z"},
      {"0 */6 * * *", "2026-03-10T13:00:00Z", "2026-03-10T18:00:00Z"},
      {"0 1,2 * * *", "2026-03-10T02:00:00Z", "2026-03-11T01:00:00Z"},
      // Working hours on working days.
      {"*/15 9-17 * * MON-FRI", "2026-03-13T17:45:00Z", "2026-03-16T09:00:00Z"},  // Fri -> Mon
      {"*/15 9-17 * * MON-FRI", "2026-03-10T08:59:59Z", "2026-03-10T09:00:00Z"},
      {"*/15 9-17 * * MON-FRI", "2026-03-10T12:31:00Z", "2026-03-10T12:45:00Z"},
      {"*/15 9-17 * * MON-FRI", "2026-03-14T10:00:00Z", "2026-03-16T09:00:00Z"},  // Sat
      // Names in any letter case, also in ranges and lists.
      {"0 0 * * mon-fri", "2026-03-13T12:00:00Z", "2026-03-16T00:00:00Z"},
      {"0 0 * * Sat", "2026-03-10T00:00:00Z", "2026-03-14T00:00:00Z"},
      {"0 0 1 jun *", "2026-03-10T00:00:00Z", "2026-06-01T00:00:00Z"},
      {"0 0 1 Feb-apr *", "2026-04-01T00:00:00Z", "2027-02-01T00:00:00Z"},
      {"0 0 1 jan,JUL *", "2026-03-10T00:00:00Z", "2026-07-01T00:00:00Z"},
      {"0 0 * * sun,WED", "2026-03-12T00:00:00Z", "2026-03-15T00:00:00Z"},
      // 7 is Sunday as well as 0.
      {"0 0 * * 7", "2026-03-10T00:00:00Z", "2026-03-15T00:00:00Z"},
      {"0 0 * * 0", "2026-03-10T00:00:00Z", "2026-03-15T00:00:00Z"},
      {"0 0 * * 5-7", "2026-03-14T00:00:00Z", "2026-03-15T00:00:00Z"},
      {"0 0 * * 5-7", "2026-03-15T00:00:00Z", "2026-03-20T00:00:00Z"},
      // Month ends: a missing day 31 skips the month.
      {"0 0 31 * *", "2026-04-30T00:00:00Z", "2026-05-31T00:00:00Z"},
      {"0 0 31 * *", "2026-01-31T00:00:00Z", "2026-03-31T00:00:00Z"},
      {"0 0 30 * *", "2026-01-30T00:00:00Z", "2026-03-30T00:00:00Z"},
      // Leap days.
      {"0 12 29 2 *", "2027-01-01T00:00:00Z", "2028-02-29T12:00:00Z"},
      {"0 12 29 2 *", "2028-02-29T12:00:00Z", "2032-02-29T12:00:00Z"},
      {"0 0 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},  // 2100 is no leap year
      {"0 0 28-29 2 *", "2026-02-28T00:00:00Z", "2027-02-28T00:00:00Z"},
      // Days that exist only in some of the months chosen.
      {"0 0 31 2,3 *", "2026-01-01T00:00:00Z", "2026-03-31T00:00:00Z"},
      {"0 0 30-31 feb,apr *", "2026-03-10T00:00:00Z", "2026-04-30T00:00:00Z"},
      // Days that never come in the months chosen still fire by the day of
      // week when both fields are restricted: February's Mondays...
      {"0 0 30 2 1", "2026-03-10T00:00:00Z", "2027-02-01T00:00:00Z"},
      {"0 0 30 2 1", "2027-02-01T00:00:00Z", "2027-02-08T00:00:00Z"},
      // ...and the Fridays of the 30-day months.
      {"0 0 31 4,6,9,11 5", "2026-03-10T00:00:00Z", "2026-04-03T00:00:00Z"},
      // Rare days wait years: 1 January on a Friday, 29 February on a
      // Sunday (forty years apart around 2100, which has no 29 February).
      {"0 0 */31 1 5", "2027-01-02T00:00:00Z", "2038-01-01T00:00:00Z"},
      {"0 0 29 2 */7", "2026-03-10T00:00:00Z", "2032-02-29T00:00:00Z"},
      {"0 0 29 2 */7", "2032-03-01T00:00:00Z", "2060-02-29T00:00:00Z"},
      {"0 0 29 2 */7", "2088-03-01T00:00:00Z", "2128-02-29T00:00:00Z"},
      // Day of month and day of week: either one when both are restricted...
      {"0 0 13 * 5", "2026-03-01T00:00:00Z", "2026-03-06T00:00:00Z"},  // a Friday
      {"0 0 13 * 5", "2026-03-12T00:00:00Z", "2026-03-13T00:00:00Z"},  // the 13th
      {"0 0 13 * 5", "2026-04-10T00:00:00Z", "2026-04-13T00:00:00Z"},  // the 13th, a Monday
      // ...both when either is '*'.
      {"0 0 13 * *", "2026-03-01T00:00:00Z", "2026-03-13T00:00:00Z"},
      {"0 0 13 * *", "2026-03-13T00:00:00Z", "2026-04-13T00:00:00Z"},
      {"0 0 * * 5", "2026-03-01T00:00:00Z", "2026-03-06T00:00:00Z"},
      {"0 0 * * 5", "2026-03-06T00:00:00Z", "2026-03-13T00:00:00Z"},
      {"0 0 */2 * 5", "2026-03-01T00:00:00Z", "2026-03-13T00:00:00Z"},  // odd days, Fridays
      // The 13th on a Sunday, Wednesday or Saturday.
      {"0 0 13 * */3", "2026-03-01T00:00:00Z", "2026-05-13T00:00:00Z"},
      {"0 0 13 * */3", "2026-05-13T00:00:00Z", "2026-06-13T00:00:00Z"},
      {"0 0 13 * */3", "2026-06-13T00:00:00Z", "2026-09-13T00:00:00Z"},
      // Macros.
      {"@hourly", "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z"},
      {"@daily", "2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z"},
      {"@midnight", "2026-03-10T23:59:59Z", "2026-03-11T00:00:00Z"},
      {"@weekly", "2026-03-10T00:00:00Z", "2026-03-15T00:00:00Z"},
      {"@monthly", "2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z"},
      {"@yearly", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"@annually", "2026-06-01T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"@DAILY", "2026-03-10T12:00:00Z", "2026-03-11T00:00:00Z"},
      // End of year.
      {"0 0 1 1 *", "2026-12-31T23:59:00Z", "2027-01-01T00:00:00Z"},
      {"59 23 31 12 *", "2026-12-31T23:59:00Z", "2027-12-31T23:59:00Z"},
      {"* * * * *", "2026-12-31T23:59:30Z", "2027-01-01T00:00:00Z"},
      // Blanks and tabs between fields.
      {"  0\t0 \t 1  *  *  ", "2026-03-10T00:00:00Z", "2026-04-01T00:00:00Z"},
      // Before 1970.
      {"0 0 1 1 *", "1969-06-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"0 0 * * 4", "1969-12-29T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  for (const NextRunCase& c : cases) {
    EXPECT_EQ(nextRunText(c.expression, c.from), c.expected) << c.expression << " from " << c.from;
  }
}

TEST(NextRunAfter, FindsNothingForASchedulePastTheParser) {
  // parseCronExpression refuses such schedules; one made by hand, 30
  // February, is searched through a whole calendar cycle and never found.
  auto schedule = parseCronExpression("0 0 30 * *");
  ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
  schedule->months.reset();
  schedule->months.set(2);
  EXPECT_EQ(nextRunAfter(*schedule, at("2026-03-10T00:00:00Z")), std::nullopt);
}

TEST(ParseCronExpression, AcceptsExactlyTheDaysThatCome) {
  // Every day of month in every month, with any weekday and with Sundays
  // only: the parser accepts the expression exactly when a run exists, and
  // the run falls on that date.
  // Days in each month, 29 February included.
  constexpr int kLongestMonths[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (const std::string weekdays : {"*", "*/7"}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        const std::string expression =
            "0 0 " + std::to_string(day) + " " + std::to_string(month) + " " + weekdays;
        SCOPED_TRACE(expression);
        auto schedule = parseCronExpression(expression);
        // Either field starting with '*' asks for both: the date must exist.
        const bool exists = day <= kLongestMonths[month - 1];
        ASSERT_EQ(schedule.has_value(), exists);
        if (!exists) continue;
        const std::optional<std::int64_t> next =
            nextRunAfter(*schedule, at("2026-03-10T00:00:00Z"));
        ASSERT_TRUE(next.has_value());
        char monthDay[8];
        std::snprintf(monthDay, sizeof monthDay, "-%02d-%02d", month, day);
        EXPECT_EQ(formatRfc3339Utc(*next).substr(4, 6), monthDay);
      }
    }
  }
}

TEST(NextRunAfter, NeverReturnsAnInstantAtOrBeforeItsStart) {
  // Whatever the seconds of the starting instant, the next run lies strictly
  // after it, on a whole minute, and no later than the next matching minute.
  auto schedule = parseCronExpression("* * * * *");
  ASSERT_TRUE(schedule.has_value());
  const std::int64_t base = at("2026-03-10T08:15:00Z");
  for (std::int64_t offset = -61; offset <= 61; ++offset) {
    std::optional<std::int64_t> next = nextRunAfter(*schedule, base + offset);
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, base + offset);
    EXPECT_LE(*next, base + offset + 60);
    EXPECT_EQ(*next % 60, 0);
  }
}

struct ParsedFieldsCase {
  std::string_view expression;
  std::string_view minutes;  // bitset text, highest bit first
  std::string_view hours;
  std::string_view daysOfMonth;
  std::string_view months;
  std::string_view daysOfWeek;
  bool dayOfMonthStar;
  bool dayOfWeekStar;
};

TEST(ParseCronExpression, SetsTheBitsOfEachField) {
  const ParsedFieldsCase cases[] = {
      {"0 0 1 1 0", "000000000000000000000000000000000000000000000000000000000001",
       "000000000000000000000001", "00000000000000000000000000000010", "0000000000010", "0000001",
       false, false},
      {"59 23 31 12 6", "100000000000000000000000000000000000000000000000000000000000",
       "100000000000000000000000", "10000000000000000000000000000000", "1000000000000", "1000000",
       false, false},
      {"*/20 */8 */10 */5 */3", "000000000000000000010000000000000000000100000000000000000001",
       "000000010000000100000001", "10000000001000000000100000000010", "0100001000010", "1001001",
       true, true},
      {"1-3,58 22-23 30-31 nov-dec sat,7",
       "010000000000000000000000000000000000000000000000000000001110", "110000000000000000000000",
       "11000000000000000000000000000000", "1100000000000", "1000001", false, false},
      {"2/25 1/10 29/1 11/1 5/1", "000000010000000000000000000000001000000000000000000000000100",
       "001000000000100000000010", "11100000000000000000000000000000", "1100000000000", "1100000",
       false, false},
      {"* * * * *", "111111111111111111111111111111111111111111111111111111111111",
       "111111111111111111111111", "11111111111111111111111111111110", "1111111111110", "1111111",
       true, true},
  };
  for (const ParsedFieldsCase& c : cases) {
    auto schedule = parseCronExpression(c.expression);
    ASSERT_TRUE(schedule.has_value()) << c.expression << ": " << schedule.error().message();
    EXPECT_EQ(schedule->minutes.to_string(), c.minutes) << c.expression;
    EXPECT_EQ(schedule->hours.to_string(), c.hours) << c.expression;
    EXPECT_EQ(schedule->daysOfMonth.to_string(), c.daysOfMonth) << c.expression;
    EXPECT_EQ(schedule->months.to_string(), c.months) << c.expression;
    EXPECT_EQ(schedule->daysOfWeek.to_string(), c.daysOfWeek) << c.expression;
    EXPECT_EQ(schedule->dayOfMonthStar, c.dayOfMonthStar) << c.expression;
    EXPECT_EQ(schedule->dayOfWeekStar, c.dayOfWeekStar) << c.expression;
  }
}

struct InvalidCase {
  std::string_view expression;
  std::string_view message;
};

TEST(ParseCronExpression, RejectsInvalidExpressionsSayingWhy) {
  const InvalidCase cases[] = {
      {"61 * * * *", R"(invalid cron expression "61 * * * *": minute 61 out of range 0-59)"},
      {"* 24 * * *", R"(invalid cron expression "* 24 * * *": hour 24 out of range 0-23)"},
      {"* * 0 * *", R"(invalid cron expression "* * 0 * *": day of month 0 out of range 1-31)"},
      {"* * 32 * *", R"(invalid cron expression "* * 32 * *": day of month 32 out of range 1-31)"},
      {"* * * 13 *", R"(invalid cron expression "* * * 13 *": month 13 out of range 1-12)"},
      {"* * * 0 *", R"(invalid cron expression "* * * 0 *": month 0 out of range 1-12)"},
      {"* * * * 8", R"(invalid cron expression "* * * * 8": day of week 8 out of range 0-7)"},
      {"99999999999999999999 * * * *",
       R"(invalid cron expression "99999999999999999999 * * * *": minute 99999999999999999999 out of range 0-59)"},
      {"1-60 * * * *", R"(invalid cron expression "1-60 * * * *": minute 60 out of range 0-59)"},
      {"* * *", R"(invalid cron expression "* * *": expected 5 fields, got 3)"},
      {"* * * * * *", R"(invalid cron expression "* * * * * *": expected 5 fields, got 6)"},
      {"", R"(invalid cron expression "": expected 5 fields, got 0)"},
      {" \t ", R"(invalid cron expression " \t ": expected 5 fields, got 0)"},
      {"*/0 * * * *", R"(invalid cron expression "*/0 * * * *": step 0 must be at least 1)"},
      {"1-5/0 * * * *", R"(invalid cron expression "1-5/0 * * * *": step 0 must be at least 1)"},
      {"*/ * * * *", R"(invalid cron expression "*/ * * * *": missing step in minute item "*/")"},
      {"*/x * * * *", R"(invalid cron expression "*/x * * * *": minute step "x" is not a number)"},
      {"* * * foo *", R"(invalid cron expression "* * * foo *": unknown month name "foo")"},
      {"* * * * Funday",
       R"(invalid cron expression "* * * * Funday": unknown day of week name "Funday")"},
      {"* * * * monday",
       R"(invalid cron expression "* * * * monday": unknown day of week name "monday")"},
      {"* * * jan-foo *", R"(invalid cron expression "* * * jan-foo *": unknown month name "foo")"},
      {"* * * * jan", R"(invalid cron expression "* * * * jan": unknown day of week name "jan")"},
      {"* * * mon *", R"(invalid cron expression "* * * mon *": unknown month name "mon")"},
      {"mon * * * *", R"(invalid cron expression "mon * * * *": minute "mon" is not a number)"},
      {"* * * * m0n",
       R"(invalid cron expression "* * * * m0n": day of week "m0n" is not a number or name)"},
      {"30-10 * * * *",
       R"(invalid cron expression "30-10 * * * *": minute range 30-10 starts after it ends)"},
      {"* * * * fri-mon",
       R"(invalid cron expression "* * * * fri-mon": day of week range fri-mon starts after it ends)"},
      {"1,,2 * * * *", R"(invalid cron expression "1,,2 * * * *": empty item in minute list)"},
      {",1 * * * *", R"(invalid cron expression ",1 * * * *": empty item in minute list)"},
      {"* 1, * * *", R"(invalid cron expression "* 1, * * *": empty item in hour list)"},
      {"5x * * * *", R"(invalid cron expression "5x * * * *": minute "5x" is not a number)"},
      {"*x * * * *", R"(invalid cron expression "*x * * * *": unexpected "x" in minute item "*x")"},
      {"1-2-3 * * * *",
       R"(invalid cron expression "1-2-3 * * * *": unexpected "-3" in minute item "1-2-3")"},
      {"*/5/2 * * * *",
       R"(invalid cron expression "*/5/2 * * * *": unexpected "/2" in minute item "*/5/2")"},
      {"*-5 * * * *",
       R"(invalid cron expression "*-5 * * * *": unexpected "-5" in minute item "*-5")"},
      {"-5 * * * *", R"(invalid cron expression "-5 * * * *": missing value in minute item "-5")"},
      {"5- * * * *", R"(invalid cron expression "5- * * * *": missing value in minute item "5-")"},
      {"? * * * *", R"(invalid cron expression "? * * * *": missing value in minute item "?")"},
      {"@reboot",
       R"(invalid cron expression "@reboot": @reboot is not supported, only time-based schedules are)"},
      {"@often", R"(invalid cron expression "@often": unknown macro "@often")"},
      {"@daily 5", R"(invalid cron expression "@daily 5": unexpected "5" after @daily)"},
      {"1\n * * * *",
       R"(invalid cron expression "1\n * * * *": unexpected "\n" in minute item "1\n")"},
      // Well formed, but no day ever matches. With either day field starting
      // with '*' a day must match both, so the day of week cannot help.
      {"0 0 30 2 *", R"(invalid cron expression "0 0 30 2 *": it never fires)"},
      {"0 0 31 2 *", R"(invalid cron expression "0 0 31 2 *": it never fires)"},
      {"0 0 30-31 feb *", R"(invalid cron expression "0 0 30-31 feb *": it never fires)"},
      {"0 0 31 4,6,9,11 *", R"(invalid cron expression "0 0 31 4,6,9,11 *": it never fires)"},
      {"0 0 31 apr-jun/2 *", R"(invalid cron expression "0 0 31 apr-jun/2 *": it never fires)"},
      {"*/5 * 30 2 */7", R"(invalid cron expression "*/5 * 30 2 */7": it never fires)"},
      {"0 0 31 2 *\t", "invalid cron expression \"0 0 31 2 *\\t\": it never fires"},
  };
  for (const InvalidCase& c : cases) {
    auto schedule = parseCronExpression(c.expression);
    ASSERT_FALSE(schedule.has_value()) << c.expression;
    EXPECT_EQ(schedule.error().message(), c.message);
  }
}

TEST(Rfc3339, FormatsAndReadsBackWholeSecondsInUtc) {
  struct Case {
    std::int64_t seconds;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1797480600, "2026-12-17T04:10:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRfc3339Utc(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(parseRfc3339(c.text), c.seconds) << c.text;
  }
}

TEST(Rfc3339, ReadsFractionsAndOffsets) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  };
  const Case cases[] = {
      {"2026-12-17T04:10:00.999999999Z", "2026-12-17T04:10:00Z"},
      {"2026-12-17T04:10:00.5+00:00", "2026-12-17T04:10:00Z"},
      {"2026-12-17T06:10:00+02:00", "2026-12-17T04:10:00Z"},
      {"2026-12-17T00:40:00-03:30", "2026-12-17T04:10:00Z"},
      {"2027-01-01T01:00:00+05:00", "2026-12-31T20:00:00Z"},
      {"2026-12-31T23:00:00-01:00", "2027-01-01T00:00:00Z"},
      {"2026-12-17t04:10:00z", "2026-12-17T04:10:00Z"},
  };
  for (const Case& c : cases) {
    std::optional<std::int64_t> seconds = parseRfc3339(c.text);
    ASSERT_TRUE(seconds.has_value()) << c.text;
    EXPECT_EQ(formatRfc3339Utc(*seconds), c.utc) << c.text;
  }
}

TEST(Rfc3339, RejectsAnythingElse) {
  const std::string_view texts[] = {
      "",
      "2026-12-17",
      "2026-12-17T04:10:00",        // no zone
      "2026-12-17T04:10Z",          // no seconds
      "2026-12-17 04:10:00Z",       // space instead of T
      "2026-12-17T04:10:00ZZ",      // trailing text
      "2026-12-17T04:10:00Z ",      // trailing blank
      " 2026-12-17T04:10:00Z",      // leading blank
      "2026-12-17T04:10:00.Z",      // empty fraction
      "2026-12-17T04:10:00+0200",   // offset without colon
      "2026-12-17T04:10:00+02",     // offset without minutes
      "2026-12-17T04:10:00+24:00",  // offset hours
      "2026-12-17T04:10:00+02:60",  // offset minutes
      "2026-13-17T04:10:00Z",       // month
      "2026-00-17T04:10:00Z",       // month
      "2026-12-00T04:10:00Z",       // day
      "2026-12-32T04:10:00Z",       // day
      "2026-04-31T04:10:00Z",       // 30-day month
      "2027-02-29T04:10:00Z",       // not a leap year
      "2100-02-29T04:10:00Z",       // not a leap year either
      "2026-12-17T24:00:00Z",       // hour
      "2026-12-17T04:60:00Z",       // minute
      "2026-12-17T04:10:60Z",       // leap second
      "26-12-17T04:10:00Z",         // short year
      "2026-1-17T04:10:00Z",        // short month
      "2026/12/17T04:10:00Z",       // separators
      "2026-12-17T04-10-00Z",       // separators
      "+2026-12-17T04:10:00Z",      // sign
      "2026-12-17T04:10:0aZ",       // letter
  };
  for (std::string_view text : texts) {
    EXPECT_EQ(parseRfc3339(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace local
