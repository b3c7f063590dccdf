#include "common/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace tolvex::common {
namespace {
std::shared_mutex g_clock_mutex;
std::function<UtcTime()> g_clock;

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
}  // namespace

UtcTime utc_now() {
  {
    std::shared_lock lock(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void set_clock_for_tests(std::function<UtcTime()> clock) {
  std::unique_lock lock(g_clock_mutex);
  g_clock = std::move(clock);
}

std::int64_t unix_seconds(UtcTime t) {
  return floor_div(t.time_since_epoch().count(), 1'000'000'000);
}
std::int64_t unix_millis(UtcTime t) { return floor_div(t.time_since_epoch().count(), 1'000'000); }
UtcTime from_unix_seconds(std::int64_t s) { return UtcTime(std::chrono::seconds(s)); }
UtcTime from_unix_millis(std::int64_t ms) { return UtcTime(std::chrono::milliseconds(ms)); }

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

// Days since the epoch and nanoseconds into that day (0 <= ns < one day),
// worked out without leaving the range of the count: chrono's floor to days
// would overflow on the first day the count holds (1677-09-21).
struct DayAndTime {
  std::chrono::sys_days day;
  std::int64_t ns;
};
DayAndTime split_day(UtcTime t) {
  const std::int64_t count = t.time_since_epoch().count();
  std::int64_t day = count / kNanosPerDay;
  std::int64_t ns = count % kNanosPerDay;
  if (ns < 0) {
    ns += kNanosPerDay;
    --day;
  }
  return {std::chrono::sys_days(std::chrono::days(day)), ns};
}
}  // namespace

std::int64_t whole_days_between(UtcTime from, UtcTime to) {
  const auto [from_day, from_ns] = split_day(from);
  const auto [to_day, to_ns] = split_day(to);
  // to - from = days + ns, with |ns| under one day.
  const std::int64_t days = (to_day - from_day).count();
  const std::int64_t ns = to_ns - from_ns;
  if (days > 0 && ns < 0) return days - 1;
  if (days < 0 && ns > 0) return days + 1;
  return days;
}

namespace {
// Written by hand: timestamps are formatted for every record of every save.
void put_digits(char*& p, std::int64_t v, int n) {
  for (int k = n - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  p += n;
}

// The text into `buf` (at least kTimeTextSize bytes); returns its length.
std::size_t format_time_into(UtcTime t, int digits, char* buf) {
  const auto [day, ns] = split_day(t);
  std::chrono::year_month_day ymd{day};
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t frac = ns % kNanosPerSecond;
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    auto out = fmt::format_to_n(buf, kTimeTextSize, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year,
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                                secs / 60 % 60, secs % 60);
    return std::min<std::size_t>(out.size, kTimeTextSize);
  }
  char* p = buf;
  put_digits(p, year, 4);
  *p++ = '-';
  put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  put_digits(p, secs / 3600, 2);
  *p++ = ':';
  put_digits(p, secs / 60 % 60, 2);
  *p++ = ':';
  put_digits(p, secs % 60, 2);
  if (digits > 0) {
    *p++ = '.';
    put_digits(p, frac / (digits == 3 ? 1'000'000 : digits == 6 ? 1'000 : 1), digits);
  }
  *p++ = 'Z';
  return static_cast<std::size_t>(p - buf);
}

std::string format_time(UtcTime t, int digits) {
  TimeText buf;
  return std::string(buf.data(), format_time_into(t, digits, buf.data()));
}

int fraction_digits(UtcTime t) {
  const std::int64_t ns = split_day(t).ns % kNanosPerSecond;
  return ns == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
}
}  // namespace

std::string rfc3339(UtcTime t) { return format_time(t, fraction_digits(t)); }

std::string_view rfc3339(UtcTime t, TimeText& buffer) {
  return std::string_view(buffer.data(), format_time_into(t, fraction_digits(t), buffer.data()));
}

namespace {
// A time read from its text, in whole seconds since the epoch and
// nanoseconds after that (0 to 999999999), before it is fitted into UtcTime.
struct ReadTime {
  std::int64_t secs = 0;
  std::int64_t frac = 0;
};

// The ends of the range UtcTime holds, in the same form.
constexpr ReadTime kEarliest{std::numeric_limits<std::int64_t>::min() / kNanosPerSecond - 1,
                             std::numeric_limits<std::int64_t>::min() % kNanosPerSecond + kNanosPerSecond};
constexpr ReadTime kLatest{std::numeric_limits<std::int64_t>::max() / kNanosPerSecond,
                           std::numeric_limits<std::int64_t>::max() % kNanosPerSecond};

bool before(const ReadTime& a, const ReadTime& b) { return a.secs < b.secs || (a.secs == b.secs && a.frac < b.frac); }

// Where `t` lies against the range: -1 before it, 0 inside, 1 after it.
int out_of_range(const ReadTime& t) {
  if (before(t, kEarliest)) return -1;
  if (before(kLatest, t)) return 1;
  return 0;
}

// Inside the range only. In the earliest second the count holds only part of
// that second: the whole second before it does not fit, so a negative time
// is counted from the second after it.
UtcTime to_utc(const ReadTime& t) {
  if (t.secs < 0 && t.frac > 0)
    return UtcTime(std::chrono::nanoseconds((t.secs + 1) * kNanosPerSecond - (kNanosPerSecond - t.frac)));
  return UtcTime(std::chrono::nanoseconds(t.secs * kNanosPerSecond + t.frac));
}

std::optional<ReadTime> read_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto expect = [&](std::size_t pos, char a, char b = 0) {
    return pos < s.size() && (s[pos] == a || (b && s[pos] == b));
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       se = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || !expect(4, '-') || !expect(7, '-') || !expect(10, 'T', 't') ||
      !expect(13, ':') || !expect(16, ':'))
    return std::nullopt;
  if (*mo < 1 || *mo > 12 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (expect(pos, 'Z', 'z')) {
    ++pos;
  } else if (expect(pos, '+', '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || !expect(pos + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second (60) is folded into the next second. Years 0000 to 9999
  // keep this within a few hundred billion seconds.
  std::int64_t secs = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 + *h * 3600 + *mi * 60 + *se -
                      offset;
  return ReadTime{secs, frac};
}
}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  auto t = read_rfc3339(s);
  if (!t || out_of_range(*t) != 0) return std::nullopt;
  return to_utc(*t);
}

std::optional<UtcTime> parse_rfc3339_clamped(std::string_view s) {
  auto t = read_rfc3339(s);
  if (!t) return std::nullopt;
  switch (out_of_range(*t)) {
    case -1:
      return kEarliestTime;
    case 1:
      return kLatestTime;
    default:
      return to_utc(*t);
  }
}

std::string rfc2822(UtcTime t) {
  const auto [day, ns] = split_day(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::weekday wd{day};
  const std::int64_t secs = ns / kNanosPerSecond;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace tolvex::common
