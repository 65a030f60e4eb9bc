/*
 * Checks timeutil's instants, zones and RFC 3339 parsing against fixed texts, Unix seconds and
 * calendar fields. Larger tests walk a table of cases and name the input when one fails. Tests
 * that depend on the local zone use the TimeutilZoned fixture, which switches TZ for a case and
 * restores it at teardown. The instant 1709771400, half past midnight UTC on 7 March 2024, recurs
 * throughout, so the same moment can be compared across zones.
 */
#include "timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/zoned_test.h"

namespace {

using namespace std::chrono_literals;
using timeutil::Time;
using timeutil::Zone;

// Tests that call UseZone belong on this fixture: TZ is state of the whole process, and without
// the teardown of ZonedTest a changed zone would leak into later tests.
class TimeutilZoned : public testsupport::ZonedTest {
  protected:
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
    // void. After a parse failure the test therefore carries on with whatever time came back. Call
    // it after UseZone, since the zone given to a numeric offset depends on TZ at the moment of
    // parsing.
    static Time MustParse(const char* text) {
        auto [t, err] = timeutil::ParseRFC3339(text);
        EXPECT_FALSE(err) << err.Text();
        return t;
    }

  private:
};

TEST(TimeutilTime, ZeroTimeIsYearOneUtc) {
    const Time zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_TRUE(zero.Location().IsUTC());
    // Year 1 begins 719162 days before 1970, and 719162 * 86400 = 62135596800 seconds.
    EXPECT_EQ(zero.Unix(), -62135596800);
    EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
    const Time::Civil c = zero.Fields();
    EXPECT_EQ(c.weekday, 1);  // a Monday
    EXPECT_EQ(c.yearDay, 1);
    // Being zero means being the first instant of year 1, not having a Unix time of 0. The next
    // check shows that a single nanosecond is enough to stop being zero.
    EXPECT_FALSE(Time::Unix(0, 0, Zone::UTC()).IsZero());
    EXPECT_FALSE(zero.Add(1ns).IsZero());
}

TEST(TimeutilTime, FormatsInOwnZone) {
    struct Case {
        int64_t sec;
        int64_t nsec;
        Zone zone;
        const char* rfc3339;
        const char* text;
    };
    const int64_t t = 1709771400;  // 2024-03-07T00:30:00Z
    // Half past midnight UTC makes a zone change visible in the date: eight hours back is 16:30 on
    // the 6th. Trailing zeros of the fraction are dropped, so 120000000 ns prints as ".12" and a
    // whole second prints no fraction. A zone without a name prints its offset twice in the long
    // form, the second time in place of the name; 19800 seconds is +05:30.
    const Case cases[] = {
        {t, 0, Zone::UTC(), "2024-03-07T00:30:00Z", "2024-03-07 00:30:00 +0000 UTC"},
        {t, 120000000, Zone::Fixed("PST", -8 * 3600), "2024-03-06T16:30:00.12-08:00",
         "2024-03-06 16:30:00.12 -0800 PST"},
        {t, 1, Zone::Fixed("", 19800), "2024-03-07T06:00:00.000000001+05:30",
         "2024-03-07 06:00:00.000000001 +0530 +0530"},
        // A zero offset is "Z" whatever the zone.
        {t, 0, Zone::Fixed("GMT", 0), "2024-03-07T00:30:00Z", "2024-03-07 00:30:00 +0000 GMT"},
        {-1, 999999999, Zone::UTC(), "1969-12-31T23:59:59.999999999Z",
         "1969-12-31 23:59:59.999999999 +0000 UTC"},
    };
    for (const auto& c : cases) {
        const Time time = Time::Unix(c.sec, c.nsec, c.zone);
        EXPECT_EQ(time.FormatRFC3339Nano(), c.rfc3339);
        EXPECT_EQ(time.String(), c.text);
        // Both Go-style verbs must give the same text as String, so a time prints alike in
        // formatted messages.
        EXPECT_EQ(gofmt::Sprintf("%v|%s", time, time), std::string(c.text) + "|" + c.text);
    }
}

TEST(TimeutilTime, UnixNormalisesNanoseconds) {
    struct Case {
        int64_t sec;
        int64_t nsec;
        int64_t wantSec;
        int wantNsec;
    };
    // The nanosecond part must end up in 0 to 999999999, so seconds round down, not towards zero.
    // In the last row -2500000000 ns is -3 s plus 500000000 ns, and -5 - 3 = -8. Plain integer
    // division would give -2 and a negative remainder.
    const Case cases[] = {
        {1, -1, 0, 999999999},
        {0, 2500000000, 2, 500000000},
        {0, -1000000000, -1, 0},
        {-5, -2500000000, -8, 500000000},
    };
    for (const auto& c : cases) {
        const Time t = Time::Unix(c.sec, c.nsec, Zone::UTC());
        EXPECT_EQ(t.Unix(), c.wantSec) << c.sec << " " << c.nsec;
        EXPECT_EQ(t.Nanosecond(), c.wantNsec) << c.sec << " " << c.nsec;
    }
}

TEST(TimeutilTime, ComparesInstantsAcrossZones) {
    const Time utc = Time::Unix(1709771400, 5, Zone::UTC());
    // Changing the zone keeps the instant, including its 5 ns, and alters only how it is
    // displayed. Comparison therefore has to ignore the zone.
    const Time fixed = utc.In(Zone::Fixed("X", 3600));
    EXPECT_TRUE(utc.Equal(fixed));
    EXPECT_TRUE(utc == fixed);
    EXPECT_EQ(fixed.FormatRFC3339Nano(), "2024-03-07T01:30:00.000000005+01:00");

    const Time later = fixed.Add(1ns);
    EXPECT_TRUE(later.After(utc));
    EXPECT_TRUE(utc.Before(later));
    // An instant is neither before nor after itself; both comparisons are strict.
    EXPECT_FALSE(utc.After(utc));
    EXPECT_FALSE(utc.Before(utc));
    EXPECT_TRUE(utc < later);
    EXPECT_FALSE(later == utc);
}

TEST(TimeutilTime, AddAndSubCarryAcrossSeconds) {
    const Time t = Time::Unix(0, 5, Zone::UTC());
    EXPECT_EQ(t.Add(-10ns).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999995Z");
    EXPECT_EQ(t.Add(1999999995ns).FormatRFC3339Nano(), "1970-01-01T00:00:02Z");
    EXPECT_EQ(t.Add(-10ns).Sub(t), -10ns);
    EXPECT_EQ(t.Add(36h).Sub(t), 36h);
    EXPECT_TRUE(t.Add(24h).Location() == t.Location());
    // Beyond about 292 years the difference does not fit and saturates.
    EXPECT_EQ(Time().Sub(t), std::chrono::nanoseconds::min());
    // A signed 64-bit count of nanoseconds reaches about 9.2 billion seconds, while year 1 lies
    // about 62 billion seconds before 1970. Both directions are checked because each saturates at
    // a different end.
    EXPECT_EQ(t.Sub(Time()), std::chrono::nanoseconds::max());
}

TEST(TimeutilTime, SystemClockRoundTrip) {
    using std::chrono::system_clock;
    // One nanosecond before the epoch must become second -1 with 999999999 ns, and convert back
    // unchanged. This compiles only where system_clock counts nanoseconds, since a nanosecond
    // duration does not convert implicitly to a coarser one.
    const auto before = system_clock::time_point(-1ns);
    const Time t = Time::FromSys(before, Zone::UTC());
    EXPECT_EQ(t.Unix(), -1);
    EXPECT_EQ(t.Nanosecond(), 999999999);
    EXPECT_EQ(t.Sys(), before);
    // Without a zone argument FromSys yields local time, and so does the clock that SystemClock
    // returns.
    EXPECT_TRUE(Time::FromSys(system_clock::time_point(1709771400s)).Location().IsLocal());
    EXPECT_TRUE(timeutil::SystemClock()().Location().IsLocal());
}

TEST(TimeutilTime, DateNormalisesFields) {
    struct Case {
        int year, month, day, hour, min, sec, nsec;
        const char* want;
    };
    // Months carry into years first, and days are then counted from the start of the resulting
    // month. Month 0 is December of the year before and month -1 is November. Day 0 is the last
    // day of the previous month. 31 February runs past the end: 3 March in 2023 with 28 days, 2
    // March in 2024 with 29. Hour 25 and minute 61 make 26:01, which is 02:01 on the next day.
    // 2100 is not a leap year but 2000 is, so only 2000 keeps its 29 February.
    const Case cases[] = {
        {2024, 3, 7, 1, 30, 0, 0, "2024-03-07T01:30:00Z"},
        {2023, 13, 1, 0, 0, 0, 0, "2024-01-01T00:00:00Z"},
        {2024, 0, 15, 0, 0, 0, 0, "2023-12-15T00:00:00Z"},
        {2024, -1, 1, 0, 0, 0, 0, "2023-11-01T00:00:00Z"},
        {2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
        {2023, 3, 0, 0, 0, 0, 0, "2023-02-28T00:00:00Z"},
        {2024, 1, 32, 0, 0, 0, 0, "2024-02-01T00:00:00Z"},
        {2023, 2, 31, 0, 0, 0, 0, "2023-03-03T00:00:00Z"},
        {2024, 2, 31, 0, 0, 0, 0, "2024-03-02T00:00:00Z"},
        {2024, 1, 1, 0, 0, -1, 0, "2023-12-31T23:59:59Z"},
        {2024, 1, 1, 0, 0, 0, -1, "2023-12-31T23:59:59.999999999Z"},
        {2024, 1, 1, 25, 61, 0, 0, "2024-01-02T02:01:00Z"},
        {2024, 1, 1, -1, 0, 0, 0, "2023-12-31T23:00:00Z"},
        {2100, 2, 29, 0, 0, 0, 0, "2100-03-01T00:00:00Z"},
        {2000, 2, 29, 0, 0, 0, 0, "2000-02-29T00:00:00Z"},
        {1, 1, 1, 0, 0, 0, 0, "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const Time t = Time::Date(c.year, c.month, c.day, c.hour, c.min, c.sec, c.nsec, Zone::UTC());
        EXPECT_EQ(t.FormatRFC3339Nano(), c.want);
    }
    EXPECT_TRUE(Time::Date(1, 1, 1, 0, 0, 0, 0, Zone::UTC()).IsZero());

    // The fields are a wall clock in the given zone, so 01:30 at +01:00 is 00:30 UTC, the same
    // instant as 1709771400.
    const Time fixed = Time::Date(2024, 3, 7, 1, 30, 0, 0, Zone::Fixed("CET", 3600));
    EXPECT_EQ(fixed.Unix(), 1709771400);
    EXPECT_EQ(fixed.FormatRFC3339Nano(), "2024-03-07T01:30:00+01:00");
}

TEST(TimeutilTime, FieldsReportCalendarAndZone) {
    const Time t = Time::Date(2024, 12, 31, 23, 59, 58, 7, Zone::Fixed("X", -3600));
    const Time::Civil c = t.Fields();
    EXPECT_EQ(c.year, 2024);
    EXPECT_EQ(c.month, 12);
    EXPECT_EQ(c.day, 31);
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(c.minute, 59);
    EXPECT_EQ(c.second, 58);
    EXPECT_EQ(c.nanosecond, 7);
    EXPECT_EQ(c.weekday, 2);    // a Tuesday
    EXPECT_EQ(c.yearDay, 366);  // leap year
    EXPECT_EQ(c.offsetSeconds, -3600);
    EXPECT_EQ(c.zoneName, "X");
    // 23:59:58 at an offset of -01:00 is 00:59:58 UTC on 1 January, so the year moves on although
    // the instant is the same.
    EXPECT_EQ(t.UTC().Fields().year, 2025);
}

TEST(TimeutilTime, AddDateRollsOverShortMonths) {
    struct Case {
        const char* from;
        int years, months, days;
        const char* want;
    };
    // The result is normalised as in Date, not clamped to the end of the month. 31 January plus
    // one month is 31 February, which becomes 3 March in 2023 and 2 March in 2024. 31 May 2024
    // less three months reaches the same 2 March, and 29 February plus a year becomes 1 March. The
    // time of day and its fraction stay as they were.
    const Case cases[] = {
        {"2023-01-31T10:20:30Z", 0, 1, 0, "2023-03-03T10:20:30Z"},
        {"2024-01-31T10:20:30Z", 0, 1, 0, "2024-03-02T10:20:30Z"},
        {"2024-02-29T00:00:00Z", 1, 0, 0, "2025-03-01T00:00:00Z"},
        {"2024-12-31T00:00:00.5Z", 0, 0, 1, "2025-01-01T00:00:00.5Z"},
        {"2024-03-01T00:00:00Z", 0, 0, -1, "2024-02-29T00:00:00Z"},
        {"2024-05-31T00:00:00Z", 0, -3, 0, "2024-03-02T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto [from, err] = timeutil::ParseRFC3339(c.from);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(from.AddDate(c.years, c.months, c.days).FormatRFC3339Nano(), c.want) << c.from;
    }
}

TEST_F(TimeutilZoned, LocalWallClockAcrossDstChanges) {
    // A skipped or repeated wall clock lands where Go puts it: the offset in force at the wall clock
    // read as UTC, corrected once. New York thus takes the earlier reading, Berlin the later.
    struct Case {
        const char* tz;
        int year, month, day, hour, min;
        const char* want;
        const char* text;
    };
    // New York skips 02:00 to 03:00 on 10 March. 02:30 read as UTC lies before the change at
    // 07:00Z, so the first offset is -5 and the instant 07:30Z; the offset there is -4, which
    // gives 06:30Z, or 01:30 EST. In Berlin 02:30 read as UTC lies after the change at 01:00Z, so
    // +2 gives 00:30Z, and the correction to +1 gives 01:30Z, or 03:30 CEST.
    const Case cases[] = {
        {"America/New_York", 2024, 1, 15, 12, 0, "2024-01-15T12:00:00-05:00",
         "2024-01-15 12:00:00 -0500 EST"},
        {"America/New_York", 2024, 7, 4, 12, 0, "2024-07-04T12:00:00-04:00", "2024-07-04 12:00:00 -0400 EDT"},
        {"America/New_York", 2024, 3, 10, 2, 30, "2024-03-10T01:30:00-05:00",
         "2024-03-10 01:30:00 -0500 EST"},
        {"America/New_York", 2024, 3, 10, 3, 0, "2024-03-10T03:00:00-04:00", "2024-03-10 03:00:00 -0400 EDT"},
        {"America/New_York", 2024, 11, 3, 1, 30, "2024-11-03T01:30:00-04:00",
         "2024-11-03 01:30:00 -0400 EDT"},
        {"Europe/Berlin", 2024, 3, 31, 2, 30, "2024-03-31T03:30:00+02:00", "2024-03-31 03:30:00 +0200 CEST"},
        {"Europe/Berlin", 2024, 10, 27, 2, 30, "2024-10-27T02:30:00+01:00", "2024-10-27 02:30:00 +0100 CET"},
        {"Europe/Berlin", 2024, 10, 27, 1, 30, "2024-10-27T01:30:00+02:00", "2024-10-27 01:30:00 +0200 CEST"},
        {"UTC", 2024, 3, 31, 2, 30, "2024-03-31T02:30:00Z", "2024-03-31 02:30:00 +0000 UTC"},
    };
    for (const auto& c : cases) {
        // The zone has to be set before the time is built and stay set while it is formatted,
        // because both steps consult the local zone.
        UseZone(c.tz);
        const Time t = Time::Date(c.year, c.month, c.day, c.hour, c.min, 0, 0, Zone::Local());
        EXPECT_EQ(t.FormatRFC3339Nano(), c.want) << c.tz;
        EXPECT_EQ(t.String(), c.text) << c.tz;
    }
}

TEST_F(TimeutilZoned, AddDateKeepsWallClockAcrossDstChanges) {
    struct Case {
        const char* tz;
        const char* from;
        int days;
        const char* want;
        std::chrono::hours elapsed;
    };
    // A day here is a calendar day, not 24 hours: noon to noon takes 23 hours when clocks go
    // forward and 25 when they go back, and the week over the spring change takes 7 * 24 - 1 =
    // 167. Two rows land on a skipped 02:30. New York falls back to 01:30 with the offset
    // unchanged, so 23 hours pass; Berlin moves to 03:30 with an offset one hour larger, so
    // exactly 24 pass.
    const Case cases[] = {
        {"America/New_York", "2024-03-09T12:00:00-05:00", 1, "2024-03-10T12:00:00-04:00", 23h},
        {"America/New_York", "2024-11-02T12:00:00-04:00", 1, "2024-11-03T12:00:00-05:00", 25h},
        {"America/New_York", "2024-03-03T12:00:00-05:00", 7, "2024-03-10T12:00:00-04:00", 167h},
        {"America/New_York", "2024-03-09T02:30:00-05:00", 1, "2024-03-10T01:30:00-05:00", 23h},
        {"Europe/Berlin", "2024-03-30T12:00:00+01:00", 1, "2024-03-31T12:00:00+02:00", 23h},
        {"Europe/Berlin", "2024-10-26T12:00:00+02:00", 1, "2024-10-27T12:00:00+01:00", 25h},
        {"Europe/Berlin", "2024-03-30T02:30:00+01:00", 1, "2024-03-31T03:30:00+02:00", 24h},
    };
    for (const auto& c : cases) {
        UseZone(c.tz);
        const Time from = MustParse(c.from);
        // A precondition of the case: had the text been given a fixed offset instead, there would
        // be no clock change to cross and the expected values would not apply.
        ASSERT_TRUE(from.Location().IsLocal()) << c.from;
        const Time to = from.AddDate(0, 0, c.days);
        EXPECT_EQ(to.FormatRFC3339Nano(), c.want) << c.tz << " " << c.from;
        EXPECT_EQ(to.Sub(from), c.elapsed) << c.tz << " " << c.from;
    }
}

TEST_F(TimeutilZoned, LocalZoneIsReadAtEachUse) {
    // Built before any zone is chosen: the value keeps a reference to the local zone rather than
    // an offset, so the same object prints differently after each UseZone. Code that needs a
    // stable text must convert to UTC or a fixed zone first.
    const Time t = Time::Unix(1709771400, 0, Zone::Local());
    UseZone("America/New_York");
    EXPECT_EQ(t.FormatRFC3339Nano(), "2024-03-06T19:30:00-05:00");
    UseZone("Europe/Berlin");
    EXPECT_EQ(t.FormatRFC3339Nano(), "2024-03-07T01:30:00+01:00");
    EXPECT_EQ(t.Fields().zoneName, "CET");
    EXPECT_EQ(t.UTC().FormatRFC3339Nano(), "2024-03-07T00:30:00Z");
}

TEST_F(TimeutilZoned, ParseRoundTripsAndPicksZone) {
    // A numeric offset becomes the local zone only where the local zone has that offset at that
    // instant; otherwise an unnamed fixed zone, which prints its offset as its name.
    struct Case {
        const char* tz;
        const char* text;
        int64_t unix;
        int nsec;
        const char* zone;
        const char* string;
        const char* formatted;
    };
    // In New York -05:00 matches the local zone in January but not in July, when daylight time is
    // -04:00, so the July row gets an unnamed zone. A literal "Z" gives UTC under both TZ values
    // tried, whereas "+00:00" under TZ=UTC counts as local. The "-00:00" row shows an unnamed zero
    // offset: the long form prints "+0000" twice, while the RFC 3339 form prints "Z".
    const Case cases[] = {
        {"UTC", "2024-03-07T00:30:00Z", 1709771400, 0, "UTC", "2024-03-07 00:30:00 +0000 UTC",
         "2024-03-07T00:30:00Z"},
        {"UTC", "2024-03-07T00:30:00.5Z", 1709771400, 500000000, "UTC", "2024-03-07 00:30:00.5 +0000 UTC",
         "2024-03-07T00:30:00.5Z"},
        {"UTC", "2024-03-07T06:00:00.000000001+05:30", 1709771400, 1, "",
         "2024-03-07 06:00:00.000000001 +0530 +0530", "2024-03-07T06:00:00.000000001+05:30"},
        {"Asia/Kolkata", "2024-03-07T06:00:00+05:30", 1709771400, 0, "Local", "2024-03-07 06:00:00 +0530 IST",
         "2024-03-07T06:00:00+05:30"},
        {"UTC", "2024-03-06T16:30:00.123-08:00", 1709771400, 123000000, "",
         "2024-03-06 16:30:00.123 -0800 -0800", "2024-03-06T16:30:00.123-08:00"},
        {"America/Los_Angeles", "2024-03-06T16:30:00.123-08:00", 1709771400, 123000000, "Local",
         "2024-03-06 16:30:00.123 -0800 PST", "2024-03-06T16:30:00.123-08:00"},
        {"America/New_York", "2024-01-15T12:00:00-05:00", 1705338000, 0, "Local",
         "2024-01-15 12:00:00 -0500 EST", "2024-01-15T12:00:00-05:00"},
        {"America/New_York", "2024-07-04T12:00:00-05:00", 1720112400, 0, "",
         "2024-07-04 12:00:00 -0500 -0500", "2024-07-04T12:00:00-05:00"},
        {"UTC", "2024-03-07T00:30:00+00:00", 1709771400, 0, "Local", "2024-03-07 00:30:00 +0000 UTC",
         "2024-03-07T00:30:00Z"},
        {"America/New_York", "2024-03-07T00:30:00-00:00", 1709771400, 0, "",
         "2024-03-07 00:30:00 +0000 +0000", "2024-03-07T00:30:00Z"},
        {"America/New_York", "2024-03-07T00:30:00Z", 1709771400, 0, "UTC", "2024-03-07 00:30:00 +0000 UTC",
         "2024-03-07T00:30:00Z"},
    };
    for (const auto& c : cases) {
        UseZone(c.tz);
        auto [t, err] = timeutil::ParseRFC3339(c.text);
        ASSERT_FALSE(err) << c.text << ": " << err.Text();
        EXPECT_EQ(t.Unix(), c.unix) << c.text;
        EXPECT_EQ(t.Nanosecond(), c.nsec) << c.text;
        // Tells the outcomes apart: "Local" for the local zone, "UTC" for a literal "Z", and an
        // empty name for a fixed offset.
        EXPECT_EQ(t.Location().String(), c.zone) << c.tz << " " << c.text;
        EXPECT_EQ(t.String(), c.string) << c.tz << " " << c.text;
        EXPECT_EQ(t.FormatRFC3339Nano(), c.formatted) << c.text;
    }
}

TEST(TimeutilParse, AcceptsWhatGoAccepts) {
    // Go's parser reads the RFC 3339 layout loosely in places; stored texts may rely on it.
    struct Case {
        const char* text;
        const char* want;
    };
    // The hour may have one digit and a comma may introduce the fraction. Digits after the ninth
    // do not reach the result, and a fraction of zeros disappears. An offset of 24:00 is still
    // accepted and moves midnight back a whole day. Year 0 is valid, and so lies before the zero
    // time.
    const Case cases[] = {
        {"2024-01-02T5:04:05Z", "2024-01-02T05:04:05Z"},
        {"2024-01-02T15:04:05,25Z", "2024-01-02T15:04:05.25Z"},
        {"2024-01-02T15:04:05.1234567891234Z", "2024-01-02T15:04:05.123456789Z"},
        {"2024-01-02T15:04:05.000Z", "2024-01-02T15:04:05Z"},
        {"2024-01-02T00:00:00+24:00", "2024-01-01T00:00:00Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
    };
    for (const auto& c : cases) {
        auto [t, err] = timeutil::ParseRFC3339(c.text);
        ASSERT_FALSE(err) << c.text << ": " << err.Text();
        // Converted to UTC so that the expected text does not depend on the zone of the machine
        // running the test.
        EXPECT_EQ(t.UTC().FormatRFC3339Nano(), c.want) << c.text;
    }
}

TEST(TimeutilParse, RejectsWithGoErrorTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A text that does not fit the layout is reported with the unread remainder and the layout
    // element it failed on; a text that fits but holds an impossible value gets a range message
    // without the layout. Unlike the hour, month and minute need two digits. A point without
    // digits is no fraction, so ".Z" is tried as the zone. With both parts of an offset out of
    // range, as in "+25:61", the minute is reported. The expected texts are raw strings: the last
    // row's input holds real bytes, its message their escapes.
    const Case cases[] = {
        {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
        {"24-01-01T00:00:00Z",
         R"(parsing time "24-01-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "24-01-01T00:00:00Z" as "2006")"},
        {"2024/01/01T00:00:00Z",
         R"(parsing time "2024/01/01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/01/01T00:00:00Z" as "-")"},
        {"2024-1-01T00:00:00Z",
         R"(parsing time "2024-1-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-01T00:00:00Z" as "01")"},
        {"2024-01-01 00:00:00Z",
         R"(parsing time "2024-01-01 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
        {"2024-01-01T00:0:00Z",
         R"(parsing time "2024-01-01T00:0:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "0:00Z" as "04")"},
        {"2024-01-01T00:00:00",
         R"(parsing time "2024-01-01T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
        {"2024-01-01T00:00:00+0100",
         R"(parsing time "2024-01-01T00:00:00+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
        {"2024-01-01T00:00:00*01:00",
         R"(parsing time "2024-01-01T00:00:00*01:00" as "2006-01-02T15:04:05Z07:00": cannot parse "*01:00" as "Z07:00")"},
        {"2024-01-01T00:00:00.Z",
         R"(parsing time "2024-01-01T00:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
        {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
        {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
        {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
        {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
        {"2024-01-00T00:00:00Z", R"(parsing time "2024-01-00T00:00:00Z": day out of range)"},
        {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
        {"2024-01-01T00:60:00Z", R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
        {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
        {"2024-01-01T00:00:00+25:00",
         R"(parsing time "2024-01-01T00:00:00+25:00": time zone offset hour out of range)"},
        {"2024-01-01T00:00:00+25:61",
         R"(parsing time "2024-01-01T00:00:00+25:61": time zone offset minute out of range)"},
        {"2024-01-01T00:00:00Zjunk", R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
        {"2024-01-01T00:00:00Z\xc3\xa9\"",
         R"(parsing time "2024-01-01T00:00:00Z\xc3\xa9\"": extra text: "\xc3\xa9\"")"},
    };
    for (const auto& c : cases) {
        auto [t, err] = timeutil::ParseRFC3339(c.text);
        ASSERT_TRUE(err) << c.text;
        EXPECT_EQ(err.Text(), c.error);
        // A failed parse hands back the zero time, not the fields read so far.
        EXPECT_TRUE(t.IsZero()) << c.text;
    }
}

}  // namespace
