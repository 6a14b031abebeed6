// RFC 3339 time texts, always computed in UTC or in an explicit numeric
// offset, never from the process's time zone. Calendar dates come from plain
// day arithmetic, so years after 2038 and before 1970 are exact.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now_utc();

// 2024-05-01T12:34:56+00:00, 2024-05-01T12:34:56.250+00:00,
// 2024-05-01T12:34:56.123456700+00:00: a fraction only when it is not zero,
// with 3, 6 or 9 digits, the fewest that show it exactly.
std::string rfc3339_auto(TimePoint tp);

// 2026-03-01T12:34:56.789Z: always three digits of milliseconds, finer digits
// dropped (the time is never rounded up).
std::string rfc3339_millis_z(TimePoint tp);

// The instant an RFC 3339 date-time names ("T", "t" or a space between date
// and time; "Z", "z" or a numeric offset; any number of fraction digits, kept
// to nanoseconds). None for any other text or an impossible date or time.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// Whole seconds since the Unix epoch as 2024-05-01T12:34:56+00:00.
std::string rfc3339_seconds(std::int64_t unix_seconds);

// The same instant shown as the local time of a numeric offset east of UTC
// ("+05:30", "-03:00", "+00:00"). The text can only show whole minutes, so an
// offset with leftover seconds is rounded to the nearest minute and the local
// time follows that rounded offset: the text always names the exact instant.
// Throws std::invalid_argument when the rounded offset is a day or more.
std::string rfc3339_with_offset(std::int64_t unix_seconds, std::int32_t offset_seconds);

}  // namespace qv::text
