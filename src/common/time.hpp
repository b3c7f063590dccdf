// UTC time points with nanosecond precision, their RFC 3339 and RFC 2822
// texts, and an injectable clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::common {

// Nanoseconds since the Unix epoch, UTC.
using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The process-wide clock. Tests install a fixed or stepping clock.
UtcTime utc_now();
void set_clock_for_tests(std::function<UtcTime()> clock);  // empty function restores the system clock

std::int64_t unix_seconds(UtcTime t);
std::int64_t unix_millis(UtcTime t);  // rounded down
UtcTime from_unix_seconds(std::int64_t s);
UtcTime from_unix_millis(std::int64_t ms);
// The time from `from` to `to` in whole days, truncated toward zero. Safe for
// any two times (their difference in nanoseconds may not fit the count: a
// time read as kEarliestTime is some 350 years before now).
std::int64_t whole_days_between(UtcTime from, UtcTime to);

// "2025-01-02T03:04:05Z" / "...05.120Z": fraction only when non-zero, in 3, 6
// or 9 digits, the fewest that are exact.
std::string rfc3339(UtcTime t);
// Same text written into `buffer` without allocating (the ledger writes one
// for every record it saves); the view points into `buffer`.
inline constexpr std::size_t kTimeTextSize = 48;
using TimeText = std::array<char, kTimeTextSize>;
std::string_view rfc3339(UtcTime t, TimeText& buffer);
// The first and last times a UtcTime holds:
// 1677-09-21T00:12:43.145224192Z and 2262-04-11T23:47:16.854775807Z.
inline constexpr UtcTime kEarliestTime{UtcTime::duration::min()};
inline constexpr UtcTime kLatestTime{UtcTime::duration::max()};

// Accepts "Z" or a numeric offset ("+05:30"), a fraction of any length (cut
// to nanoseconds); the result is in UTC. Lower-case 't'/'z' are accepted as
// RFC 3339 allows; a leap second (":60") reads as the second after it. A
// time outside kEarliestTime..kLatestTime (after applying the offset) is
// refused like a malformed text.
std::optional<UtcTime> parse_rfc3339(std::string_view text);
// Same, except that a well-formed time outside that range reads as the
// nearer end of it. For records kept in files and copied between nodes (the
// ledger and its sync text): a far-off expiry that another node could write
// must not make the whole file unreadable.
std::optional<UtcTime> parse_rfc3339_clamped(std::string_view text);

// "Tue, 01 Jul 2003 10:52:37 +0000"
std::string rfc2822(UtcTime t);

}  // namespace tolvex::common
