#pragma once
// Instants with Go's time semantics: a wall clock read in a zone, calendar arithmetic that
// normalises out-of-range fields, and Go's RFC 3339 and default text forms. Times are stored and
// exchanged with peers that read and write them with Go's rules, so ours follow the same rules.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errs/errs.h"
#include "gofmt/gofmt.h"
#include "json/json.h"

namespace timeutil {

// Where a time's calendar fields are read: UTC, the process's local zone, or a fixed offset
// with a name.
class Zone {
  public:
    // The abbreviation and UTC offset in force at one instant.
    struct Period {
        std::string name;
        int offsetSeconds = 0;
    };

    Zone() = default;  // UTC
    static Zone UTC();
    // The zone named by TZ, consulted through localtime_r at every lookup, so that a TZ changed
    // with setenv and tzset applies to times made earlier as well.
    static Zone Local();
    static Zone Fixed(std::string name, int offsetSeconds);

    bool IsUTC() const { return kind_ == Kind::kUTC; }
    bool IsLocal() const { return kind_ == Kind::kLocal; }
    // Go's Location.String(): "UTC", "Local" or the fixed zone's name.
    std::string String() const;
    Period Lookup(int64_t unixSec) const;

    friend bool operator==(const Zone&, const Zone&) = default;

  private:
    enum class Kind { kUTC, kLocal, kFixed };

    Kind kind_ = Kind::kUTC;
    std::string name_;
    int offset_ = 0;
};

class Time {
  public:
    struct Civil {
        int year = 1;
        int month = 1;
        int day = 1;
        int hour = 0;
        int minute = 0;
        int second = 0;
        int nanosecond = 0;
        int weekday = 0;  // 0 = Sunday
        int yearDay = 1;  // 1 = 1 January
        int offsetSeconds = 0;
        std::string zoneName;
    };

    // Go's zero time, 0001-01-01 00:00:00 UTC.
    Time() = default;

    // nsec outside [0, 1e9) carries into the seconds.
    static Time Unix(int64_t sec, int64_t nsec, Zone zone = Zone::Local());
    static Time FromSys(std::chrono::system_clock::time_point tp, Zone zone = Zone::Local());
    // Go's time.Date: out-of-range fields carry over (month 13 is January of the next year, day 0
    // the last day of the month before), and the wall clock is read in `zone`. A wall clock that
    // a DST change skips or repeats resolves to the instant Go picks.
    static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, Zone zone);

    int64_t Unix() const { return sec_; }
    int Nanosecond() const { return nsec_; }
    // Saturates for instants beyond the range of system_clock.
    std::chrono::system_clock::time_point Sys() const;
    const Zone& Location() const { return zone_; }

    Time In(Zone z) const { return Time(sec_, nsec_, std::move(z)); }
    Time UTC() const { return In(Zone::UTC()); }
    Time Local() const { return In(Zone::Local()); }

    bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
    // Comparisons are of instants; the zones do not take part.
    bool Equal(const Time& o) const { return *this == o; }
    bool Before(const Time& o) const { return *this < o; }
    bool After(const Time& o) const { return *this > o; }
    friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
    friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
        if (const auto c = a.sec_ <=> b.sec_; c != 0) return c;
        return a.nsec_ <=> b.nsec_;
    }

    // Elapsed-time arithmetic; both saturate like Go's at the ends of the range.
    Time Add(std::chrono::nanoseconds d) const;
    std::chrono::nanoseconds Sub(const Time& o) const;
    // Calendar arithmetic in the time's zone: Date(y+years, m+months, d+days, same clock, zone).
    Time AddDate(int years, int months, int days) const;

    Civil Fields() const;

    // Go's time.RFC3339Nano layout: the fraction without trailing zeros and only when non-zero,
    // "Z" for any zero offset, e.g. "2024-03-07T01:30:00+01:00".
    std::string FormatRFC3339Nano() const;
    // Go's default layout "2006-01-02 15:04:05.999999999 -0700 MST".
    std::string String() const;

  private:
    static constexpr int64_t kZeroUnix = -62135596800;

    Time(int64_t sec, int nsec, Zone zone) : sec_(sec), nsec_(nsec), zone_(std::move(zone)) {}

    int64_t sec_ = kZeroUnix;
    int nsec_ = 0;  // [0, 1e9)
    Zone zone_;
};

// Go's time.Parse(time.RFC3339, text), error texts included. A "Z" suffix gives UTC; a numeric
// offset gives the local zone when that is the local offset at the instant, otherwise an unnamed
// fixed zone.
errs::Result<Time> ParseRFC3339(std::string_view text);

using Clock = std::function<Time()>;
// The system clock, read in the local zone.
Clock SystemClock();

void GoFormat(gofmt::State& s, const Time& t);

// JSON form: an RFC 3339 text with the non-zero fraction and the offset ("Z" for UTC); a null
// leaves the value as it is.
void JsonEncode(std::string& out, const Time& t);
errs::Error JsonDecode(const json::Value& v, Time& out, json::DecodeContext& ctx);

}  // namespace timeutil
