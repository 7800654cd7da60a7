#pragma once
// An instant with nanosecond precision and a fixed zone offset, with Go's zero
// time (year 1) and the RFC 3339 text Go writes for time.Time in stored files.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/time/duration.h"

namespace nuvrel::base {

// Wall-clock fields of a Time in its own zone.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The instant `sec` seconds and `nsec` nanoseconds after 1970-01-01T00:00:00Z,
  // in UTC (call Local() for the local zone). `nsec` outside [0, 1e9) carries
  // into the seconds.
  static Time FromUnix(int64_t sec, int64_t nsec);
  static Time FromUnixMilli(int64_t msec);
  // The instant showing these wall-clock fields in the zone `offset_seconds`
  // east of UTC. Fields out of range are normalised as Go's time.Date does:
  // month 13 is January of the next year, day 0 the last day of the month before.
  static Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                   int offset_seconds);

  // Whether the instant is 0001-01-01T00:00:00 UTC, whatever the zone.
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The zone offset in seconds east of UTC.
  int Offset() const { return offset_; }
  Time UTC() const { return In(0); }
  // The same instant shown in the zone `offset_seconds` east of UTC.
  Time In(int offset_seconds) const;
  // The same instant in the local zone, with the offset in force at that instant.
  Time Local() const;

  int64_t Unix() const { return sec_; }
  // Milliseconds since the Unix epoch, rounded toward negative infinity.
  int64_t UnixMilli() const;
  // Nanoseconds since the Unix epoch. Only years 1678..2262 fit; outside them
  // the result is pinned to the int64 minimum or maximum.
  int64_t UnixNano() const;
  // Nanoseconds within the second, 0..999999999.
  int Nanosecond() const { return nsec_; }

  // Adding past the representable range pins to its end.
  Time Add(Duration d) const;
  // this - u; pinned to Duration::min()/max() when it does not fit (about 292 years).
  Duration Sub(Time u) const;

  // Instant comparisons; the zone is ignored.
  bool Before(Time u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(Time u) const { return u.Before(*this); }
  bool Equal(Time u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }

  CivilTime Civil() const;

  // "2026-03-04T05:06:07.12+01:00": nine fraction digits at most, trailing zeros
  // and a zero fraction left out, "Z" for offset 0. Offsets print as ±hh:mm.
  std::string FormatRFC3339Nano() const;
  // As above without the fraction.
  std::string FormatRFC3339() const;

  // Same instant and same offset (Go's ==); Equal compares instants only.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  std::string Format(bool nanos) const;

  int64_t sec_ = kZeroUnix;  // since the Unix epoch
  int32_t nsec_ = 0;         // 0..999999999
  int32_t offset_ = 0;       // seconds east of UTC
};

// Parses what Go's time.Parse(time.RFC3339Nano, s) accepts:
// "2006-01-02T15:04:05[.fraction](Z|±hh:mm)". The fraction may use '.' or ','
// and is cut at nine digits; "z" is taken as "Z". The offset is kept.
// Errors read `parsing time "s" as "2006-01-02T15:04:05Z07:00": cannot parse
// "rest" as "elem"`, or `parsing time "s": month out of range` and the like.
Result<Time> ParseRFC3339(std::string_view s);

// The local time zone in force at an instant: its abbreviation ("CET",
// "EDT"; empty when the system names none) and its offset east of UTC.
struct LocalZone {
  std::string Abbreviation;
  int OffsetSeconds = 0;
};
// Reads the zone rules afresh (tzset), so a TZ changed since the start is seen.
LocalZone LocalZoneAt(Time t);

// Prints FormatRFC3339Nano(), so test failures show readable times.
std::ostream& operator<<(std::ostream& os, const Time& t);

}  // namespace nuvrel::base
