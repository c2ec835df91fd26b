#include "local/cron/schedule.hpp"

#include <array>
#include <cstdio>
#include <span>
#include <vector>

#include "base/go_quote.hpp"

namespace local {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Farther out than any schedule needs, near enough that no sum overflows.
constexpr std::int64_t kMaxAbsSeconds = std::int64_t{1} << 42;
// The Gregorian calendar repeats itself, weekdays included, every 400 years
// (146097 days, a whole number of weeks): a schedule that matches nothing
// in one such cycle never matches. A rare one may wait decades, such as
// 29 February on a Sunday (2088, then 2128).
constexpr std::int64_t kSearchSeconds = 146097 * kSecondsPerDay;
// Numbers in an expression are read no larger than this, so a long run of
// digits still reads as "out of range" instead of overflowing.
constexpr int kNumberCap = 1'000'000;

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

// What one of the five fields accepts.
struct FieldSpec {
  std::string_view label;  // as messages name it
  int low;
  int high;      // largest value accepted (7 for the day of week)
  int starHigh;  // last value of '*' and of "a/n"
  std::span<const std::string_view> names;
  int firstNameValue;  // value of names[0]
};

constexpr FieldSpec kMinuteField{"minute", 0, 59, 59, {}, 0};
constexpr FieldSpec kHourField{"hour", 0, 23, 23, {}, 0};
constexpr FieldSpec kDayOfMonthField{"day of month", 1, 31, 31, {}, 0};
constexpr FieldSpec kMonthField{"month", 1, 12, 12, kMonthNames, 1};
constexpr FieldSpec kDayOfWeekField{"day of week", 0, 7, 6, kWeekdayNames, 0};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool allOf(std::string_view text, bool (*predicate)(char)) {
  for (char c : text) {
    if (!predicate(c)) return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

// The leading run of letters and digits of `rest`, removed from it.
std::string_view takeWord(std::string_view& rest) {
  size_t length = 0;
  while (length < rest.size() && (isDigit(rest[length]) || isLetter(rest[length]))) ++length;
  std::string_view word = rest.substr(0, length);
  rest.remove_prefix(length);
  return word;
}

// `digits` (all digits) as a number, saturating at kNumberCap.
int readNumber(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value >= kNumberCap) return kNumberCap;
  }
  return value;
}

std::string quoted(std::string_view text) { return base::goQuote(text); }

// One value of a field (a number or, where the field has them, a name) read
// from the front of `rest`; `word` receives the text as written.
base::Result<int> takeValue(std::string_view& rest, const FieldSpec& field, std::string_view item,
                            std::string_view& word) {
  word = takeWord(rest);
  if (word.empty()) {
    return base::fail("missing value in " + std::string(field.label) + " item " + quoted(item));
  }
  if (allOf(word, isDigit)) {
    int value = readNumber(word);
    if (value < field.low || value > field.high) {
      return base::fail(std::string(field.label) + " " + std::string(word) + " out of range " +
                        std::to_string(field.low) + "-" + std::to_string(field.high));
    }
    return value;
  }
  if (field.names.empty()) {
    return base::fail(std::string(field.label) + " " + quoted(word) + " is not a number");
  }
  if (!allOf(word, isLetter)) {
    return base::fail(std::string(field.label) + " " + quoted(word) + " is not a number or name");
  }
  for (size_t i = 0; i < field.names.size(); ++i) {
    if (equalsIgnoringCase(word, field.names[i])) {
      return field.firstNameValue + static_cast<int>(i);
    }
  }
  return base::fail("unknown " + std::string(field.label) + " name " + quoted(word));
}

// The values one list item ("5", "1-5", "*/15", "MON-FRI/2", "10/5") selects,
// as bits of a mask.
base::Result<std::uint64_t> parseItem(std::string_view item, const FieldSpec& field) {
  if (item.empty()) return base::fail("empty item in " + std::string(field.label) + " list");
  std::string_view rest = item;
  int from = field.low;
  int to = field.starHigh;
  bool single = false;
  if (rest.front() == '*') {
    rest.remove_prefix(1);
  } else {
    std::string_view fromWord;
    auto first = takeValue(rest, field, item, fromWord);
    if (!first) return base::fail(first.error());
    from = to = *first;
    single = true;
    if (!rest.empty() && rest.front() == '-') {
      rest.remove_prefix(1);
      std::string_view toWord;
      auto last = takeValue(rest, field, item, toWord);
      if (!last) return base::fail(last.error());
      if (*last < from) {
        return base::fail(std::string(field.label) + " range " + std::string(fromWord) + "-" +
                          std::string(toWord) + " starts after it ends");
      }
      to = *last;
      single = false;
    }
  }
  int step = 1;
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    std::string_view stepWord = takeWord(rest);
    if (stepWord.empty()) {
      return base::fail("missing step in " + std::string(field.label) + " item " + quoted(item));
    }
    if (!allOf(stepWord, isDigit)) {
      return base::fail(std::string(field.label) + " step " + quoted(stepWord) +
                        " is not a number");
    }
    step = readNumber(stepWord);
    if (step == 0) return base::fail("step 0 must be at least 1");
    // "a/n" runs from a to the end of the field.
    if (single && field.starHigh > to) to = field.starHigh;
  }
  if (!rest.empty()) {
    return base::fail("unexpected " + quoted(rest) + " in " + std::string(field.label) + " item " +
                      quoted(item));
  }
  std::uint64_t mask = 0;
  for (int value = from; value <= to; value += step) mask |= std::uint64_t{1} << value;
  return mask;
}

// The values a whole field (a comma-separated list) selects, as bits of a mask.
base::Result<std::uint64_t> parseField(std::string_view text, const FieldSpec& field) {
  std::uint64_t mask = 0;
  while (true) {
    size_t comma = text.find(',');
    auto item = parseItem(text.substr(0, comma), field);
    if (!item) return base::fail(item.error());
    mask |= *item;
    if (comma == std::string_view::npos) return mask;
    text.remove_prefix(comma + 1);
  }
}

template <size_t N>
std::bitset<N> toBits(std::uint64_t mask) {
  std::bitset<N> bits;
  for (size_t i = 0; i < N; ++i) bits[i] = ((mask >> i) & 1) != 0;
  return bits;
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (pos == text.size()) return fields;
    size_t end = pos;
    while (end < text.size() && !isBlank(text[end])) ++end;
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
}

struct Macro {
  std::string_view name;
  std::string_view expansion;
};

constexpr std::array<Macro, 7> kMacros = {{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

base::Result<CronSchedule> parseFields(const std::vector<std::string_view>& fields) {
  if (fields.size() != 5) {
    return base::fail("expected 5 fields, got " + std::to_string(fields.size()));
  }
  auto minutes = parseField(fields[0], kMinuteField);
  if (!minutes) return base::fail(minutes.error());
  auto hours = parseField(fields[1], kHourField);
  if (!hours) return base::fail(hours.error());
  auto daysOfMonth = parseField(fields[2], kDayOfMonthField);
  if (!daysOfMonth) return base::fail(daysOfMonth.error());
  auto months = parseField(fields[3], kMonthField);
  if (!months) return base::fail(months.error());
  auto daysOfWeek = parseField(fields[4], kDayOfWeekField);
  if (!daysOfWeek) return base::fail(daysOfWeek.error());

  CronSchedule schedule;
  schedule.minutes = toBits<60>(*minutes);
  schedule.hours = toBits<24>(*hours);
  schedule.daysOfMonth = toBits<32>(*daysOfMonth);
  schedule.months = toBits<13>(*months);
  // 7 is another name for Sunday.
  schedule.daysOfWeek = toBits<7>(*daysOfWeek | ((*daysOfWeek >> 7) & 1));
  schedule.dayOfMonthStar = fields[2].front() == '*';
  schedule.dayOfWeekStar = fields[4].front() == '*';
  return schedule;
}

base::Result<CronSchedule> parseMacro(const std::vector<std::string_view>& fields) {
  std::string_view name = fields.front();
  if (equalsIgnoringCase(name, "@reboot")) {
    return base::fail("@reboot is not supported, only time-based schedules are");
  }
  for (const Macro& macro : kMacros) {
    if (!equalsIgnoringCase(name, macro.name)) continue;
    if (fields.size() > 1) {
      return base::fail("unexpected " + quoted(fields[1]) + " after " + std::string(macro.name));
    }
    return parseFields(splitFields(macro.expansion));
  }
  return base::fail("unknown macro " + quoted(name));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t quotient = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, counting
// in 400-year eras of 146097 days with years that begin on 1 March.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = floorDiv(year, 400);
  std::int64_t yearOfEra = year - era * 400;                          // 0..399
  std::int64_t shiftedMonth = month > 2 ? month - 3 : month + 9;      // March = 0
  std::int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + (day - 1);  // 0..365
  std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  std::int64_t era = floorDiv(days, 146097);
  std::int64_t dayOfEra = days - era * 146097;  // 0..146096
  std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0..399
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March = 0
  int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(std::int64_t year, int month) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) return 29;
  return kDays[static_cast<size_t>(month - 1)];
}

// Whether some day of some year matches the schedule's day fields and
// months; the minute and hour fields never select nothing. When both day
// fields are restricted a day matches by either, and every month has each
// weekday. Otherwise a day must match both; over the 400-year cycle every
// date, 29 February included, falls on every weekday, so the days of month
// decide alone: one of them must exist in one of the months.
bool firesOnSomeDay(const CronSchedule& schedule) {
  if (!schedule.dayOfMonthStar && !schedule.dayOfWeekStar) return true;
  // 2000 was a leap year, so February counts its 29th.
  for (int month = 1; month <= 12; ++month) {
    if (!schedule.months[static_cast<size_t>(month)]) continue;
    for (int day = 1; day <= daysInMonth(2000, month); ++day) {
      if (schedule.daysOfMonth[static_cast<size_t>(day)]) return true;
    }
  }
  return false;
}

bool dayMatches(const CronSchedule& schedule, int dayOfMonth, std::int64_t days) {
  // 1970-01-01 was a Thursday.
  auto weekday = static_cast<size_t>(days - floorDiv(days + 4, 7) * 7 + 4);
  bool byDayOfMonth = schedule.daysOfMonth[static_cast<size_t>(dayOfMonth)];
  bool byDayOfWeek = schedule.daysOfWeek[weekday];
  if (!schedule.dayOfMonthStar && !schedule.dayOfWeekStar) return byDayOfMonth || byDayOfWeek;
  return byDayOfMonth && byDayOfWeek;
}

// Reads exactly `count` digits at `pos`.
std::optional<int> digitsAt(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!isDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool charAt(std::string_view text, size_t pos, char expected) {
  return pos < text.size() && toLower(text[pos]) == expected;
}

}  // namespace

base::Result<CronSchedule> parseCronExpression(std::string_view text) {
  std::vector<std::string_view> fields = splitFields(text);
  auto schedule =
      (!fields.empty() && fields.front().front() == '@') ? parseMacro(fields) : parseFields(fields);
  if (!schedule) {
    return base::fail("invalid cron expression " + quoted(text) + ": " +
                      schedule.error().message());
  }
  if (!firesOnSomeDay(*schedule)) {
    return base::fail("invalid cron expression " + quoted(text) + ": it never fires");
  }
  return schedule;
}

std::optional<std::int64_t> nextRunAfter(const CronSchedule& schedule, std::int64_t unixSeconds) {
  if (unixSeconds > kMaxAbsSeconds || unixSeconds < -kMaxAbsSeconds) return std::nullopt;
  std::int64_t time = floorDiv(unixSeconds, 60) * 60 + 60;
  const std::int64_t end = time + kSearchSeconds;
  // Each pass either returns or moves `time` to the start of the next month,
  // day or hour that could match, so a yearly schedule takes a few dozen passes.
  while (time < end) {
    std::int64_t days = floorDiv(time, kSecondsPerDay);
    std::int64_t dayStart = days * kSecondsPerDay;
    CivilDate date = civilFromDays(days);
    if (!schedule.months[static_cast<size_t>(date.month)]) {
      bool december = date.month == 12;
      time = daysFromCivil(december ? date.year + 1 : date.year, december ? 1 : date.month + 1, 1) *
             kSecondsPerDay;
      continue;
    }
    if (!dayMatches(schedule, date.day, days)) {
      time = dayStart + kSecondsPerDay;
      continue;
    }
    std::int64_t secondOfDay = time - dayStart;
    std::int64_t hour = secondOfDay / 3600;
    std::int64_t nextHour = dayStart + (hour + 1) * 3600;
    if (!schedule.hours[static_cast<size_t>(hour)]) {
      time = nextHour;
      continue;
    }
    for (std::int64_t minute = secondOfDay % 3600 / 60; minute < 60; ++minute) {
      if (!schedule.minutes[static_cast<size_t>(minute)]) continue;
      std::int64_t run = dayStart + hour * 3600 + minute * 60;
      if (run >= end) return std::nullopt;
      return run;
    }
    time = nextHour;
  }
  return std::nullopt;
}

std::string formatRfc3339Utc(std::int64_t unixSeconds) {
  std::int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  std::int64_t secondOfDay = unixSeconds - days * kSecondsPerDay;
  CivilDate date = civilFromDays(days);
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04lld-%02d-%02dT%02lld:%02lld:%02lldZ",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<long long>(secondOfDay / 3600),
                static_cast<long long>(secondOfDay % 3600 / 60),
                static_cast<long long>(secondOfDay % 60));
  return buffer.data();
}

std::optional<std::int64_t> parseRfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  auto year = digitsAt(text, 0, 4);
  auto month = digitsAt(text, 5, 2);
  auto day = digitsAt(text, 8, 2);
  auto hour = digitsAt(text, 11, 2);
  auto minute = digitsAt(text, 14, 2);
  auto second = digitsAt(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !charAt(text, 4, '-') ||
      !charAt(text, 7, '-') || !charAt(text, 10, 't') || !charAt(text, 13, ':') ||
      !charAt(text, 16, ':')) {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (charAt(text, pos, '.')) {
    size_t digitsStart = ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    if (pos == digitsStart) return std::nullopt;
  }
  std::int64_t offsetSeconds = 0;
  if (charAt(text, pos, 'z')) {
    ++pos;
  } else if (charAt(text, pos, '+') || charAt(text, pos, '-')) {
    bool east = text[pos] == '+';
    auto offsetHours = digitsAt(text, pos + 1, 2);
    auto offsetMinutes = digitsAt(text, pos + 4, 2);
    if (!offsetHours || !offsetMinutes || !charAt(text, pos + 3, ':') || *offsetHours > 23 ||
        *offsetMinutes > 59) {
      return std::nullopt;
    }
    offsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (east ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return daysFromCivil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 +
         *second - offsetSeconds;
}

}  // namespace local
