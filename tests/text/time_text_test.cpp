#include "text/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::text {
namespace {

constexpr std::int64_t kMay2024 = 1714566896;   // 2024-05-01T12:34:56Z
constexpr std::int64_t kMarch2026 = 1772368496; // 2026-03-01T12:34:56Z
constexpr std::int64_t kBillion = 1'000'000'000;

TimePoint at_nanos(std::int64_t nanos) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

struct NanosCase {
  std::int64_t nanos;
  std::string expected;
};

TEST(Rfc3339Auto, ShowsTheShortestExactFraction) {
  const std::vector<NanosCase> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {kMay2024 * kBillion, "2024-05-01T12:34:56+00:00"},
      {kMay2024 * kBillion + 250'000'000, "2024-05-01T12:34:56.250+00:00"},
      {kMay2024 * kBillion + 100'000'000, "2024-05-01T12:34:56.100+00:00"},
      {kMay2024 * kBillion + 123'456'000, "2024-05-01T12:34:56.123456+00:00"},
      {kMay2024 * kBillion + 1'000, "2024-05-01T12:34:56.000001+00:00"},
      {kMay2024 * kBillion + 123'456'700, "2024-05-01T12:34:56.123456700+00:00"},
      {kMay2024 * kBillion + 1, "2024-05-01T12:34:56.000000001+00:00"},
      // Before 1970 the second is rounded down and the fraction counts upward.
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {-750'000'000, "1969-12-31T23:59:59.250+00:00"},
      {-kBillion, "1969-12-31T23:59:59+00:00"},
      {-1'500'000'000, "1969-12-31T23:59:58.500+00:00"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807+00:00"},
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192+00:00"},
  };
  for (const NanosCase& c : cases) EXPECT_EQ(rfc3339_auto(at_nanos(c.nanos)), c.expected) << c.nanos;
}

TEST(Rfc3339MillisZ, KeepsThreeDigitsAndNeverRoundsUp) {
  const std::vector<NanosCase> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {kMarch2026 * kBillion + 789'000'000, "2026-03-01T12:34:56.789Z"},
      {kMarch2026 * kBillion + 789'999'999, "2026-03-01T12:34:56.789Z"},
      {kMarch2026 * kBillion + 999'999'999, "2026-03-01T12:34:56.999Z"},
      {kMarch2026 * kBillion + 5'000'000, "2026-03-01T12:34:56.005Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1'000'001, "1969-12-31T23:59:59.998Z"},
  };
  for (const NanosCase& c : cases) EXPECT_EQ(rfc3339_millis_z(at_nanos(c.nanos)), c.expected) << c.nanos;
}

TEST(Rfc3339Seconds, HandlesCalendarEdgesAndFarYears) {
  struct Case {
    std::int64_t seconds;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {4107456000, "2100-02-28T00:00:00+00:00"},
      {4107542400, "2100-03-01T00:00:00+00:00"},
      {2147483648, "2038-01-19T03:14:08+00:00"},
      {-2208988800, "1900-01-01T00:00:00+00:00"},
      {-62135596800, "0001-01-01T00:00:00+00:00"},
      {-62167219200, "0000-01-01T00:00:00+00:00"},
      {-62167219201, "-0001-12-31T23:59:59+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, "+10000-01-01T00:00:00+00:00"},
      {std::numeric_limits<std::int64_t>::max(), "+292277026596-12-04T15:30:07+00:00"},
      {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27T08:29:52+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_seconds(c.seconds), c.expected) << c.seconds;
}

TEST(Rfc3339Seconds, AgreesWithTheCLibraryOverAWhole400YearCycle) {
  constexpr std::int64_t kYear1600 = -11676096000;
  constexpr std::int64_t kDaysIn400Years = 146097;
  for (std::int64_t day = 0; day <= kDaysIn400Years; ++day) {
    const std::int64_t seconds = kYear1600 + day * 86400 + (day * 7919) % 86400;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char expected[40];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    ASSERT_EQ(rfc3339_seconds(seconds), expected) << seconds;
  }
}

TEST(Rfc3339WithOffset, ShowsTheSameInstantInTheOffset) {
  struct Case {
    std::int64_t seconds;
    std::int32_t offset;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kMay2024, 0, "2024-05-01T12:34:56+00:00"},
      {kMay2024, 19800, "2024-05-01T18:04:56+05:30"},
      {kMay2024, -10800, "2024-05-01T09:34:56-03:00"},
      {1714521600, -10800, "2024-04-30T21:00:00-03:00"},        // back across midnight
      {1714564800, 14 * 3600, "2024-05-02T02:00:00+14:00"},     // forward across midnight
      {-1, -1800, "1969-12-31T23:29:59-00:30"},
      {1735689599, 3600, "2025-01-01T00:59:59+01:00"},          // into a new year
      {0, 86340, "1970-01-01T23:59:00+23:59"},
      // Leftover seconds round to the nearest minute, local time included.
      {kMay2024, 19830, "2024-05-01T18:05:56+05:31"},
      {kMay2024, 19829, "2024-05-01T18:04:56+05:30"},
      {kMay2024, -29, "2024-05-01T12:34:56+00:00"},
      {kMay2024, -30, "2024-05-01T12:33:56-00:01"},
      {std::numeric_limits<std::int64_t>::max(), 3600, "+292277026596-12-04T16:30:07+01:00"},
      {std::numeric_limits<std::int64_t>::min(), -3600, "-292277022657-01-27T07:29:52-01:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339_with_offset(c.seconds, c.offset), c.expected) << c.seconds << " " << c.offset;
  }
}

TEST(Rfc3339WithOffset, RefusesOffsetsOfADayOrMore) {
  for (const std::int32_t offset : {86400, -86400, 86370, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_THROW(rfc3339_with_offset(0, offset), std::invalid_argument) << offset;
  }
}

TEST(ParseRfc3339, ReadsEveryFormTheWritersProduceAndRefusesTheRest) {
  const struct {
    const char* text;
    std::optional<std::int64_t> nanos;
  } cases[] = {
      {"2024-05-01T12:34:56+00:00", kMay2024 * kBillion},
      {"2024-05-01T12:34:56Z", kMay2024 * kBillion},
      {"2024-05-01t12:34:56z", kMay2024 * kBillion},
      {"2024-05-01 12:34:56.250+00:00", kMay2024 * kBillion + 250'000'000},
      {"2024-05-01T12:34:56.123456789123Z", kMay2024 * kBillion + 123'456'789},
      {"2024-05-01T09:34:56-03:00", kMay2024 * kBillion},
      {"2024-05-01T18:04:56+05:30", kMay2024 * kBillion},
      {"1969-12-31T23:59:59Z", -kBillion},
      {"2024-02-29T00:00:00Z", 1709164800 * kBillion},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:34:56", std::nullopt},
      {"2024-05-01T12:34:56.Z", std::nullopt},
      {"2024-05-01T12:34:56+0000", std::nullopt},
      {"2024-05-01T12:34:56Z ", std::nullopt},
      {"not a time", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<TimePoint> parsed = parse_rfc3339(c.text);
    ASSERT_EQ(parsed.has_value(), c.nanos.has_value()) << c.text;
    if (parsed) EXPECT_EQ(*parsed, at_nanos(*c.nanos)) << c.text;
  }
  const TimePoint now = now_utc();
  EXPECT_EQ(parse_rfc3339(rfc3339_auto(now)), now);
}

}  // namespace
}  // namespace qv::text
