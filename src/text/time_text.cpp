#include "text/time_text.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iterator>
#include <stdexcept>

namespace qv::text {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Division and remainder rounded towards negative infinity, so instants before
// 1970 fall on the earlier day and second with a positive remainder.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;  // not a - floor_div(a, b) * b, which overflows near the limits
  return r != 0 && (r < 0) != (b < 0) ? r + b : r;
}

// Howard Hinnant's civil_from_days: proleptic Gregorian date of a day count
// since 1970-01-01, exact for any 64-bit day count this file produces.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                         // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;   // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                        // [0, 11], March first
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

// `value` (not negative) in at least `width` digits, zeros in front. Every
// stamp the history writes goes through here, a few per send: written by
// hand, not through the general formatter, which takes it a byte at a time.
void append_padded(std::string& out, std::int64_t value, int width) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = count; i < width; ++i) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

// Four-digit years as RFC 3339 wants them; outside 0000..9999 the signed,
// expanded ISO 8601 form, so no year is ever misprinted.
void append_year(std::string& out, std::int64_t year) {
  if (year < 0) {
    fmt::format_to(std::back_inserter(out), "-{:04}", -year);
  } else if (year > 9999) {
    fmt::format_to(std::back_inserter(out), "+{}", year);
  } else {
    append_padded(out, year, 4);
  }
}

// "YYYY-MM-DDTHH:MM:SS" of a day count and a second of that day.
std::string date_time_text(std::int64_t days, std::int64_t second_of_day) {
  const CivilDate date = civil_from_days(days);
  std::string out;
  out.reserve(40);
  append_year(out, date.year);
  const std::pair<char, std::int64_t> fields[] = {{'-', date.month},
                                                  {'-', date.day},
                                                  {'T', second_of_day / 3600},
                                                  {':', second_of_day / 60 % 60},
                                                  {':', second_of_day % 60}};
  for (const auto& [separator, value] : fields) {
    out.push_back(separator);
    append_padded(out, value, 2);
  }
  return out;
}

std::string date_time_text(std::int64_t unix_seconds) {
  return date_time_text(floor_div(unix_seconds, kSecondsPerDay), floor_mod(unix_seconds, kSecondsPerDay));
}

struct SplitTime {
  std::int64_t seconds;  // rounded down
  std::int64_t nanos;    // [0, 1e9), counted upward from `seconds`
};

SplitTime split(TimePoint tp) {
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return {floor_div(nanos, kNanosPerSecond), floor_mod(nanos, kNanosPerSecond)};
}

}  // namespace

TimePoint now_utc() { return std::chrono::system_clock::now(); }

std::string rfc3339_auto(TimePoint tp) {
  const SplitTime t = split(tp);
  std::string out = date_time_text(t.seconds);
  if (t.nanos % 1'000'000 == 0) {
    if (t.nanos != 0) {
      out.push_back('.');
      append_padded(out, t.nanos / 1'000'000, 3);
    }
  } else if (t.nanos % 1000 == 0) {
    out.push_back('.');
    append_padded(out, t.nanos / 1000, 6);
  } else {
    out.push_back('.');
    append_padded(out, t.nanos, 9);
  }
  out.append("+00:00");
  return out;
}

std::string rfc3339_millis_z(TimePoint tp) {
  const SplitTime t = split(tp);
  std::string out = date_time_text(t.seconds);
  out.push_back('.');
  append_padded(out, t.nanos / 1'000'000, 3);
  out.push_back('Z');
  return out;
}

std::string rfc3339_seconds(std::int64_t unix_seconds) { return date_time_text(unix_seconds) + "+00:00"; }

std::string rfc3339_with_offset(std::int64_t unix_seconds, std::int32_t offset_seconds) {
  // Nearest whole minute, halves away from zero, so +h and -h offsets mirror.
  const std::int64_t magnitude = (std::abs(static_cast<std::int64_t>(offset_seconds)) + 30) / 60;
  if (magnitude >= kSecondsPerDay / 60) {
    throw std::invalid_argument(fmt::format("UTC offset out of range: {} s", offset_seconds));
  }
  const std::int64_t offset_minutes = offset_seconds < 0 ? -magnitude : magnitude;
  // Shift the second of the day rather than the instant, which cannot overflow.
  std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  std::int64_t second_of_day = floor_mod(unix_seconds, kSecondsPerDay) + offset_minutes * 60;
  days += floor_div(second_of_day, kSecondsPerDay);
  second_of_day = floor_mod(second_of_day, kSecondsPerDay);
  std::string out = date_time_text(days, second_of_day);
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                 magnitude % 60);
  return out;
}

namespace {

// The value of `count` decimal digits at `at`, or -1 when any is not a digit.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS is 19 bytes; an offset follows at least.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const int y = digits_at(text, 0, 4), mo = digits_at(text, 5, 2), d = digits_at(text, 8, 2);
  const int h = digits_at(text, 11, 2), mi = digits_at(text, 14, 2), s = digits_at(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;

  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    const std::size_t first = ++at;
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const int oh = digits_at(text, at + 1, 2), om = digits_at(text, at + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset_seconds = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  }
  if (at != text.size()) return std::nullopt;
  const sys_seconds local = sys_days(date) + hours(h) + minutes(mi) + seconds(s);
  return time_point_cast<system_clock::duration>(local - seconds(offset_seconds) + nanoseconds(nanos));
}

}  // namespace qv::text
