/*
 * Converts between system-clock times and RFC 3339 texts. The formatters split a time into whole
 * seconds and a non-negative nanosecond part, break the seconds down as UTC or local time, and
 * join the date, fraction and zone. The parser checks fixed character positions first, then an
 * optional fraction and a required zone, and converts the fields back to a UTC instant.
 */
#include "core/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace core {
namespace {

struct Split {
  std::time_t secs;
  long nanos;
};

Split SplitTime(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long rem = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1.5 s gives secs -1 and
  // rem -500000000, which becomes -2 and 500000000.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return {std::time_t(secs), long(rem)};
}

std::string Fraction(long nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits keeps the leading zeros that carry the value: 50000000 becomes
  // "050000000" and then ".05".
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Stamp(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads exactly n decimal digits at pos. It checks the length itself, so callers may pass a
// position past the end; on failure out may hold a partial value.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(SystemTime t) {
  const Split s = SplitTime(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  return Stamp(tm) + "Z";
}

std::string FormatRFC3339Nano(SystemTime t) {
  const Split s = SplitTime(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  return Stamp(tm) + Fraction(s.nanos) + "Z";
}

std::string FormatRFC3339NanoLocal(SystemTime t) {
  const Split s = SplitTime(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  const long off = tm.tm_gmtoff;
  std::string zone = "Z";
  if (off != 0) {
    const long a = off < 0 ? -off : off;
    // The sign is taken off before dividing, so that hours and minutes both come out positive:
    // -12600 gives "-03:30".
    zone = fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return Stamp(tm) + Fraction(s.nanos) + zone;
}

Result<SystemTime> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(ErrorKind::kInvalidArgument, fmt::format("parse time {:?}: not RFC 3339", text)); };
  int year, mon, day, hour, min, sec;
  // The size test comes before the direct indexing that follows it; 20 characters are the shortest
  // valid text, 19 for date and time plus "Z".
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, mon) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, min) || text[16] != ':' ||
      !Digits(text, 17, 2, sec)) {
    return bad();
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t pos = 19;
  long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is truncated, not rounded.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and multiplied by ten eight
    // times, giving 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !Digits(text, pos + 4, 2, om))
      return bad();
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // The fields are local to the stated zone, so the offset is subtracted: 10:00 at +03:00 becomes
  // 07:00 UTC.
  const std::time_t secs = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits (about 1677 to 2262); a time outside that is refused
  // rather than wrapped into some other date.
  constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count() - 1;
  // One second is held back at each end of the range so that adding the fraction cannot overflow.
  constexpr auto kMinSeconds = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::min()).count() + 1;
  if (secs > kMaxSeconds || secs < kMinSeconds) {
    return Fail(ErrorKind::kInvalidArgument, fmt::format("parse time {:?}: out of range", text));
  }
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(nanos)));
}

}  // namespace core
