/*
 * Checks when a schedule next starts and when its run stops, along with the parsing, weekday and
 * frequency helpers. A case sets the local zone, hands the calculation a clock fixed at one
 * instant, and compares the result as text, offset included, so that the outcome depends on
 * neither the machine's zone nor the time of the run. The calculations return a time and an error
 * together; a schedule with no further start gives NeverTime without an error, and one that cannot
 * be parsed gives an error with a zero time.
 */
#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/zoned_test.h"

namespace {

using schedule::NeverTime;
using schedule::ScheduleT;
using timeutil::Time;
using timeutil::Zone;

constexpr const char* kNever = "never";

// Comparing text is stricter than comparing instants: the same moment with another offset fails,
// and that is how the tables check the zone of a result.
std::string Describe(const Time& t) { return t.Equal(NeverTime) ? kNever : t.FormatRFC3339Nano(); }

// UseZone comes from the base class and sets what "local" means for the rest of the test or until
// the next call.
class ScheduleZoned : public testsupport::ZonedTest {
  protected:
    // The clock reading `now`, in the local zone as the system clock gives it.
    static timeutil::Clock FixedClock(const char* now) {
        auto [t, err] = timeutil::ParseRFC3339(now);
        EXPECT_FALSE(err) << now << ": " << err.Text();
        // Local() runs when the clock is read, not when it is made, so the zone must be set before
        // the calculation is called. A `now` that does not parse only records a failure, and the
        // clock is still returned.
        return [t] { return t.Local(); };
    }

  private:
};

TEST(ScheduleNeverTime, IsTheFixedUtcInstant) {
    // NeverTime is an ordinary instant with a fixed value, so code must compare against it to
    // learn that there is no start. The 999999000 nanoseconds print as six digits because trailing
    // zeros are dropped.
    EXPECT_EQ(NeverTime.Unix(), 1136214245);
    EXPECT_EQ(NeverTime.Nanosecond(), 999999000);
    EXPECT_TRUE(NeverTime.Location().IsUTC());
    EXPECT_EQ(NeverTime.FormatRFC3339Nano(), "2006-01-02T15:04:05.999999Z");
}

TEST_F(ScheduleZoned, NextTriggerTime) {
    // The meaning of date depends on type: a day number counted from Sunday for weekly, a day of
    // the month for monthly, a date such as 2024-Mar-07 for once, and unused for daily. time is a
    // signed number of seconds from the start of that day, so "36000" is 10:00 and "-3600" is
    // 23:00 the day before.
    struct Case {
        const char* tz;
        const char* now;
        const char* type;
        const char* date;
        const char* time;
        bool afterTrigger;
        const char* want;
    };
    // Its week began on Sunday 3 March, so weekly "2" is Monday the 4th, already passed, and the
    // start moves to the 11th. Weekly "15" is 14 days after that Sunday, the 17th.
    const char* thu = "2024-03-07T10:00:00Z";  // a Thursday
    // Two rows traced. Monthly "31" at noon on 31 January 2023: midnight has passed, one month on
    // is "31 February", and with 28 days in that month it rolls over to 3 March. Daily "0" in New
    // York at 12:00 on 10 March 2024: twelve elapsed hours back is 23:00 on the 9th, since the
    // clocks skipped an hour; that has passed, so the start is 23:00 on the 10th.
    const Case cases[] = {
        // Types without a computation, including near misses of valid ones.
        {"UTC", thu, "none", "1", "0", false, kNever},
        {"UTC", thu, "", "1", "0", false, kNever},
        {"UTC", thu, "Daily", "1", "0", false, kNever},
        {"UTC", thu, "yearly", "x", "x", false, kNever},

        // Daily: a candidate equal to now stays today; the nanoseconds of now count.
        {"UTC", thu, "daily", "", "36000", false, "2024-03-07T10:00:00Z"},
        {"UTC", thu, "daily", "", "36000", true, "2024-03-07T10:00:00Z"},
        {"UTC", thu, "daily", "", "36001", false, "2024-03-07T10:00:01Z"},
        {"UTC", thu, "daily", "", "35999", false, "2024-03-08T09:59:59Z"},
        {"UTC", "2024-03-07T10:00:00.5Z", "daily", "", "36000", false, "2024-03-08T10:00:00Z"},
        {"UTC", thu, "daily", "", "86400", false, "2024-03-08T00:00:00Z"},
        {"UTC", thu, "daily", "", "-3600", false, "2024-03-07T23:00:00Z"},
        {"UTC", thu, "daily", "", "+60", false, "2024-03-08T00:01:00Z"},

        // Weekly: 1 = Sunday of this week; values past 7 run on into later weeks.
        {"UTC", thu, "weekly", "5", "36000", false, "2024-03-07T10:00:00Z"},
        {"UTC", thu, "weekly", "5", "36001", false, "2024-03-07T10:00:01Z"},
        {"UTC", thu, "weekly", "2", "5400", false, "2024-03-11T01:30:00Z"},
        {"UTC", thu, "weekly", "1", "0", false, "2024-03-10T00:00:00Z"},
        {"UTC", thu, "weekly", "7", "0", false, "2024-03-09T00:00:00Z"},
        {"UTC", thu, "weekly", "8", "3600", false, "2024-03-10T01:00:00Z"},
        {"UTC", thu, "weekly", "15", "0", false, "2024-03-17T00:00:00Z"},
        {"UTC", "2024-03-10T10:00:00Z", "weekly", "1", "36000", false, "2024-03-10T10:00:00Z"},
        {"UTC", "2024-03-09T23:59:59Z", "weekly", "7", "86398", false, "2024-03-16T23:59:58Z"},

        // Monthly: days past the month's end run into the next month; a passed day moves one
        // calendar month on, rolling over where that month is shorter.
        {"UTC", "2024-04-15T10:00:00Z", "monthly", "31", "3600", false, "2024-05-01T01:00:00Z"},
        {"UTC", "2024-04-15T10:00:00Z", "monthly", "45", "0", false, "2024-05-15T00:00:00Z"},
        {"UTC", "2024-04-15T10:00:00Z", "monthly", "15", "36000", false, "2024-04-15T10:00:00Z"},
        {"UTC", "2024-04-15T10:00:00Z", "monthly", "15", "35999", false, "2024-05-15T09:59:59Z"},
        {"UTC", "2024-04-15T10:00:00Z", "monthly", "1", "0", false, "2024-05-01T00:00:00Z"},
        {"UTC", "2023-01-31T12:00:00Z", "monthly", "31", "0", false, "2023-03-03T00:00:00Z"},
        {"UTC", "2024-01-31T12:00:00Z", "monthly", "31", "0", false, "2024-03-02T00:00:00Z"},
        {"UTC", "2024-02-10T00:00:00Z", "monthly", "30", "0", false, "2024-03-01T00:00:00Z"},

        // Once: only a start strictly after now; never again after it has been triggered.
        {"UTC", thu, "once", "2024-Mar-07", "36000", false, kNever},
        {"UTC", thu, "once", "2024-Mar-07", "36001", false, "2024-03-07T10:00:01Z"},
        {"UTC", thu, "once", "2024-MAR-07", "35999", false, kNever},
        {"UTC", thu, "once", "2024-Mar-06", "122401", false, "2024-03-07T10:00:01Z"},
        {"UTC", thu, "once", "2024-mar-08", "-3600", false, "2024-03-07T23:00:00Z"},
        {"UTC", thu, "once", "2024-Dec-25", "+0", false, "2024-12-25T00:00:00Z"},
        {"UTC", "2024-01-01T00:00:00Z", "once", "2024-Feb-29", "0", false, "2024-02-29T00:00:00Z"},
        {"UTC", thu, "once", "2024-Dec-25", "0", true, kNever},
        {"UTC", thu, "once", "garbage", "x", true, kNever},

        // The clock reading comes off as elapsed time, so on the day of a change the day starts an
        // hour off; later days are reached in calendar terms.
        {"America/New_York", "2024-03-07T10:00:00-05:00", "daily", "", "3600", false,
         "2024-03-08T01:00:00-05:00"},
        {"America/New_York", "2024-03-10T01:00:00-05:00", "daily", "", "10800", false,
         "2024-03-10T04:00:00-04:00"},
        {"America/New_York", "2024-03-10T12:00:00-04:00", "daily", "", "50400", false,
         "2024-03-10T14:00:00-04:00"},
        {"America/New_York", "2024-03-10T12:00:00-04:00", "daily", "", "0", false,
         "2024-03-10T23:00:00-04:00"},
        {"America/New_York", "2024-03-09T12:00:00-05:00", "daily", "", "36000", false,
         "2024-03-10T10:00:00-04:00"},
        {"America/New_York", "2024-11-03T12:00:00-05:00", "daily", "", "50400", false,
         "2024-11-03T14:00:00-05:00"},
        {"America/New_York", "2024-03-10T12:00:00-04:00", "weekly", "1", "50400", false,
         "2024-03-10T14:00:00-04:00"},
        {"America/New_York", "2024-03-07T12:00:00-05:00", "weekly", "2", "3600", false,
         "2024-03-11T01:00:00-04:00"},
        {"America/New_York", "2024-03-10T12:00:00-04:00", "monthly", "15", "36000", false,
         "2024-03-15T10:00:00-04:00"},
        {"America/New_York", "2024-03-10T12:00:00-04:00", "monthly", "5", "36000", false,
         "2024-04-05T09:00:00-04:00"},
        {"Europe/Berlin", "2024-03-31T12:00:00+02:00", "daily", "", "50400", false,
         "2024-03-31T14:00:00+02:00"},
        {"Europe/Berlin", "2024-10-27T12:00:00+01:00", "daily", "", "50400", false,
         "2024-10-27T14:00:00+01:00"},
        {"Europe/Berlin", "2024-10-27T12:00:00+01:00", "weekly", "1", "0", false,
         "2024-11-03T01:00:00+01:00"},
        {"Europe/Berlin", "2024-10-27T12:00:00+01:00", "monthly", "1", "0", false,
         "2024-11-01T01:00:00+01:00"},

        // Once: the date's wall clock is placed with the offset in force now.
        {"America/New_York", "2024-03-07T10:00:00-05:00", "once", "2024-Mar-07", "36000", false, kNever},
        {"America/New_York", "2024-03-07T10:00:00-05:00", "once", "2024-Mar-07", "36001", false,
         "2024-03-07T10:00:01-05:00"},
        {"America/New_York", "2024-03-07T10:00:00-05:00", "once", "2024-Jul-04", "36000", false,
         "2024-07-04T10:00:00-05:00"},
        {"America/New_York", "2024-07-04T10:00:00-04:00", "once", "2024-Dec-25", "0", false,
         "2024-12-25T00:00:00-04:00"},
        {"Europe/Berlin", "2024-03-07T10:00:00+01:00", "once", "2024-Aug-01", "3600", false,
         "2024-08-01T01:00:00+01:00"},
    };
    for (const auto& c : cases) {
        // Set for each case and before the calculation, because the clock converts its reading to
        // the local zone when it is called.
        UseZone(c.tz);
        const ScheduleT s{c.type, c.date, c.time, ""};
        auto [next, err] =
            schedule::CalcNextTriggerTimeForSchedule("7", s, c.afterTrigger, FixedClock(c.now));
        const std::string what = std::string(c.tz) + " " + c.now + " " + c.type + " " + c.date + " " + c.time;
        // Nothing in this table is an error, not even an unknown type or a once schedule with
        // unreadable fields that has already been triggered; these give NeverTime.
        ASSERT_FALSE(err) << what << ": " << err.Text();
        EXPECT_EQ(Describe(next), c.want) << what;
    }
}

// What a scheduler entry is given: never a time already passed. Where the arithmetic above gives
// one, the next start is the first it gives after now.
TEST_F(ScheduleZoned, NextFutureTriggerTime) {
    // plain and want differ only where the plain arithmetic gives a time that is not after now.
    // The other rows make sure that a result that is already good, or NeverTime, passes through
    // unchanged.
    struct Case {
        const char* name;
        const char* tz;
        const char* now;
        ScheduleT schedule;
        bool afterTrigger;
        const char* plain;  // what the arithmetic gives
        const char* want;
    };
    const char* thu = "2024-03-07T10:00:00Z";
    // The monthly row's plain value fits this count: from midnight on 30 March, 29 times 24 hours
    // back crosses the clock change and lands at 23:00 on 29 February. Adding 868 s gives
    // 23:14:28, and a month later is 29 March, a day before now. The first row is the tie: 36000 s
    // is exactly 10:00:00, which the plain form accepts as today and the future form moves to
    // tomorrow.
    const Case cases[] = {
        {"daily computed at its very second, just after its start",
         "UTC",
         thu,
         {"daily", "", "36000", ""},
         true,
         "2024-03-07T10:00:00Z",
         "2024-03-08T10:00:00Z"},
        {"monthly across the change to summer time: the 1st at 00:14:28 came out as the 29th",
         "America/New_York",
         "2024-03-30T20:30:00-04:00",
         {"monthly", "1", "868", ""},
         true,
         "2024-03-29T23:14:28-04:00",
         "2024-04-01T00:14:28-04:00"},
        {"monthly that needs no search",
         "America/New_York",
         "2024-03-10T12:00:00-04:00",
         {"monthly", "15", "36000", ""},
         false,
         "2024-03-15T10:00:00-04:00",
         "2024-03-15T10:00:00-04:00"},
        {"weekly that needs no search",
         "UTC",
         thu,
         {"weekly", "2", "5400", ""},
         true,
         "2024-03-11T01:30:00Z",
         "2024-03-11T01:30:00Z"},
        {"once already passed", "UTC", thu, {"once", "2024-Mar-07", "36000", ""}, false, kNever, kNever},
        {"once after its start", "UTC", thu, {"once", "2024-Dec-25", "0", ""}, true, kNever, kNever},
        {"no schedule", "UTC", thu, {"none", "", "", ""}, false, kNever, kNever},
    };
    for (const auto& c : cases) {
        UseZone(c.tz);
        // Both forms get the same zone, clock and flag, so any difference between the two results
        // comes from the search for a later start.
        auto [plain, plainErr] =
            schedule::CalcNextTriggerTimeForSchedule("7", c.schedule, c.afterTrigger, FixedClock(c.now));
        ASSERT_FALSE(plainErr) << c.name << ": " << plainErr.Text();
        EXPECT_EQ(Describe(plain), c.plain) << c.name;
        auto [next, err] =
            schedule::CalcNextFutureTriggerTime("7", c.schedule, c.afterTrigger, FixedClock(c.now));
        ASSERT_FALSE(err) << c.name << ": " << err.Text();
        EXPECT_EQ(Describe(next), c.want) << c.name;
    }
    // A schedule that does not parse fails as the arithmetic does.
    auto [bad, badErr] =
        schedule::CalcNextFutureTriggerTime("7", {"daily", "", "soon", ""}, true, FixedClock(thu));
    EXPECT_TRUE(badErr);
}

TEST_F(ScheduleZoned, ResultZones) {
    // Needed before the clock is used: the readings below are given in UTC and have to be turned
    // into New York time by the calculation.
    UseZone("America/New_York");
    // A clock reading in another zone is still read in the local zone.
    const Time nowUtc = Time::Date(2024, 3, 7, 15, 0, 0, 0, Zone::UTC());  // 10:00 EST
    const timeutil::Clock clock = [nowUtc] { return nowUtc; };

    // 39600 s is 11:00. Read in New York the clock shows 10:00, so the start is still ahead today.
    // Read in UTC it would show 15:00, and the start would move to the next day.
    auto [daily, err] =
        schedule::CalcNextTriggerTimeForSchedule("new", {"daily", "", "39600", ""}, false, clock);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(daily.Location().IsLocal());
    EXPECT_EQ(daily.String(), "2024-03-07 11:00:00 -0500 EST");

    auto [once, onceErr] =
        schedule::CalcNextTriggerTimeForSchedule("new", {"once", "2024-Jul-04", "36000", ""}, false, clock);
    ASSERT_FALSE(onceErr) << onceErr.Text();
    // A once start carries a fixed offset taken from now, not the local zone. That is why a July
    // time prints as -0500 EST although New York is on summer time by then; 10:00 at that offset
    // is 11:00 on the wall there.
    EXPECT_FALSE(once.Location().IsLocal());
    EXPECT_EQ(once.String(), "2024-07-04 10:00:00 -0500 EST");
}

TEST_F(ScheduleZoned, ReadsTheClockOnce) {
    UseZone("Europe/Berlin");
    // One schedule for each type that has a computation, and two that have none: "none" and the
    // unknown "other".
    const ScheduleT schedules[] = {
        {"none", "", "", ""},     {"once", "2030-Jan-01", "3", ""}, {"daily", "", "3", ""},
        {"weekly", "2", "3", ""}, {"monthly", "2", "3", ""},        {"other", "", "", ""},
    };
    for (const auto& s : schedules) {
        int reads = 0;
        const timeutil::Clock clock = [&reads] {
            ++reads;
            // The count is also the seconds value, so each reading is a second later than the one
            // before: 10:00:01, then 10:00:02. A second reading would therefore give a different
            // now, not just a higher count.
            return Time::Date(2024, 3, 7, 10, 0, reads, 0, Zone::Local());
        };
        auto [next, err] = schedule::CalcNextTriggerTimeForSchedule("1", s, false, clock);
        ASSERT_FALSE(err) << s.Type.value << ": " << err.Text();
        // At most one and not exactly one, because a type that needs no computation may return
        // without reading the clock.
        EXPECT_LE(reads, 1) << s.Type.value;
        // The clock counts through a reference, so without the reset the reads of the first call
        // would be charged to the second.
        reads = 0;
        // So does the form entries are given: a later second reading could make a start at the
        // first one look ahead of now.
        auto [future, futureErr] = schedule::CalcNextFutureTriggerTime("1", s, true, clock);
        ASSERT_FALSE(futureErr) << s.Type.value << ": " << futureErr.Text();
        EXPECT_LE(reads, 1) << s.Type.value;
    }
}

TEST_F(ScheduleZoned, TriggerErrors) {
    struct Case {
        const char* type;
        const char* date;
        const char* time;
        const char* message;
        // The cause is the parser's own error. A date that is well-formed as a number but out of
        // range, or a once date that does not fit its format, has a message and no cause.
        const char* cause;  // nullptr: none attached
    };
    // The rows with two bad fields pin the order of the checks. For once, a bad date with an empty
    // time reports the parse error of the time, so the time is parsed first. For weekly, "-1" with
    // "abc" reports the offset, so the day is parsed and checked for range before the time.
    // Messages are compared to the letter, including the one that has "Monthly" with a capital.
    const Case cases[] = {
        {"once", "2023-Feb-29", "0", "Error occurred converting schedule start date for once schedule",
         nullptr},
        {"once", "2024-Apr-31", "0", "Error occurred converting schedule start date for once schedule",
         nullptr},
        {"once", "2024-Mar-00", "0", "Error occurred converting schedule start date for once schedule",
         nullptr},
        {"once", "2024-Mar-7", "0", "Error occurred converting schedule start date for once schedule",
         nullptr},
        {"once", "2024-March-07", "0", "Error occurred converting schedule start date for once schedule",
         nullptr},
        {"once", "24-Mar-07", "0", "Error occurred converting schedule start date for once schedule",
         nullptr},
        {"once", "2024-03-07", "0", "Error occurred converting schedule start date for once schedule",
         nullptr},
        {"once", "2024-Mar-07 ", "0", "Error occurred converting schedule start date for once schedule",
         nullptr},
        {"once", "2024-Mar-07", "abc", "Error occurred converting schedule start date for once schedule",
         R"(strconv.Atoi: parsing "abc": invalid syntax)"},
        {"once", "bad", "", "Error occurred converting schedule start date for once schedule",
         R"(strconv.Atoi: parsing "": invalid syntax)"},
        {"daily", "", "", "Error occurred converting schedule start time for daily schedule",
         R"(strconv.Atoi: parsing "": invalid syntax)"},
        {"daily", "", "1.5", "Error occurred converting schedule start time for daily schedule",
         R"(strconv.Atoi: parsing "1.5": invalid syntax)"},
        {"weekly", "x", "0", "Error occurred converting schedule start date for weekly schedule",
         R"(strconv.Atoi: parsing "x": invalid syntax)"},
        {"weekly", "0", "0",
         "Error occurred converting schedule start date for weekly schedule, Invalid start-date offset(0)",
         nullptr},
        {"weekly", "-1", "abc",
         "Error occurred converting schedule start date for weekly schedule, Invalid start-date offset(-1)",
         nullptr},
        {"weekly", "2", " 5", "Error occurred converting schedule start time for weekly schedule",
         R"(strconv.Atoi: parsing " 5": invalid syntax)"},
        {"monthly", "", "0", "Error occurred converting schedule start date for Monthly schedule",
         R"(strconv.Atoi: parsing "": invalid syntax)"},
        {"monthly", "0", "0",
         "Error occurred converting schedule start date for monthly schedule, Invalid start-date offset(0)",
         nullptr},
        {"monthly", "-9223372036854775808", "0",
         "Error occurred converting schedule start date for monthly schedule, Invalid start-date "
         "offset(-9223372036854775808)",
         nullptr},
        {"monthly", "1", "99999999999999999999",
         "Error occurred converting schedule start time for monthly schedule",
         R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
    };
    UseZone("UTC");
    const auto clock = FixedClock("2024-03-07T10:00:00Z");
    for (const auto& c : cases) {
        const std::string what = std::string(c.type) + " '" + c.date + "' '" + c.time + "'";
        auto [next, err] =
            schedule::CalcNextTriggerTimeForSchedule("1", {c.type, c.date, c.time, "5"}, false, clock);
        // Fatal, because the lines below take the error apart. The next two ASSERTs do the same
        // for the null pointer and for the index 0.
        ASSERT_TRUE(err) << what;
        // On failure the time is the zero value, not NeverTime, so a caller cannot mistake a
        // broken schedule for one that has no more starts.
        EXPECT_TRUE(next.IsZero()) << what;
        const auto* coded = err.As<errs::ErrorT>();
        ASSERT_NE(coded, nullptr) << what;
        EXPECT_EQ(coded->Code(), errs::ErrInvalidSchedule) << what;
        EXPECT_EQ(coded->Message(), c.message) << what;
        if (c.cause == nullptr) {
            EXPECT_TRUE(coded->OrigErrs().empty()) << what;
        } else {
            ASSERT_EQ(coded->OrigErrs().size(), 1u) << what;
            EXPECT_EQ(coded->OrigErrs()[0].Text(), c.cause) << what;
        }
    }
}

// The duration is in minutes and is added to the trigger as elapsed time. An empty duration means
// no stop, and a trigger of NeverTime has no stop whatever its duration.
TEST_F(ScheduleZoned, NextStopRunTime) {
    UseZone("America/New_York");
    const Time trigger = Time::Date(2024, 3, 10, 1, 0, 0, 0, Zone::Local());  // an hour before the change
    // This is 00:30 UTC, or 01:30 in the fixed zone. Ninety minutes later is 03:00 there: the stop
    // time keeps the trigger's zone and is not turned into local time.
    const Time fixedTrigger = Time::Unix(1709771400, 0, Zone::Fixed("CET", 3600));
    struct Case {
        Time trigger;
        const char* duration;
        const char* want;
    };
    // "120" starts at 01:00 -05:00 and adds 7200 s, which would be 03:00 by the old offset and
    // reads 04:00 by the new one. "0" gives the trigger itself, and a negative duration is
    // accepted and gives a stop before the start.
    const Case cases[] = {
        {trigger, "", kNever},
        {NeverTime, "", kNever},
        {NeverTime, "60", kNever},
        {trigger, "0", "2024-03-10T01:00:00-05:00"},
        {trigger, "120", "2024-03-10T04:00:00-04:00"},  // two hours elapsed, across the change
        {trigger, "+30", "2024-03-10T01:30:00-05:00"},
        {trigger, "-30", "2024-03-10T00:30:00-05:00"},
        {fixedTrigger, "90", "2024-03-07T03:00:00+01:00"},
    };
    for (const auto& c : cases) {
        auto [stop, err] = schedule::CalcNextStopRunTimeForSchedule("1", c.trigger, c.duration);
        ASSERT_FALSE(err) << c.duration << ": " << err.Text();
        EXPECT_EQ(Describe(stop), c.want) << c.duration;
    }

    // The duration is checked before the trigger is looked at.
    for (const Time& t : {trigger, NeverTime}) {
        auto [stop, err] = schedule::CalcNextStopRunTimeForSchedule("1", t, "abc");
        ASSERT_TRUE(err);
        EXPECT_TRUE(stop.IsZero());
        const auto* coded = err.As<errs::ErrorT>();
        ASSERT_NE(coded, nullptr);
        EXPECT_EQ(coded->Code(), errs::ErrInvalidSchedule);
        // The text is built from the code's name, the message and the attached cause, in that
        // order.
        EXPECT_EQ(
            err.Text(),
            R"(ErrInvalidSchedule: Error occurred converting stop run time for schedule, strconv.Atoi: parsing "abc": invalid syntax)");
    }
}

// Days run from 1 for Sunday to 7 for Saturday, the same numbering as the date of a weekly
// schedule. The day is read in the zone the time carries, so one instant can give two answers.
TEST(ScheduleWeekday, CountsFromSundayInOwnZone) {
    struct Case {
        Time t;
        int want;
    };
    // 03:30 UTC on Sunday is 22:30 on Saturday five hours west, so the same instant counts as 1
    // and as 7. The row with 14 hours goes the other way: Saturday noon in UTC is 02:00 on Sunday
    // there.
    const Time sundayEarlyUtc = Time::Date(2024, 3, 10, 3, 30, 0, 0, Zone::UTC());
    const Case cases[] = {
        {sundayEarlyUtc, 1},
        {sundayEarlyUtc.In(Zone::Fixed("EST", -5 * 3600)), 7},  // still Saturday evening
        {Time::Date(2024, 3, 9, 12, 0, 0, 0, Zone::UTC()).In(Zone::Fixed("LINT", 14 * 3600)), 1},
        {Time::Date(2024, 3, 11, 0, 0, 0, 0, Zone::UTC()), 2},
        {Time::Date(2024, 3, 7, 23, 59, 59, 999999999, Zone::UTC()), 5},
        {Time(), 2},  // 1 January of year 1 was a Monday
    };
    for (const auto& c : cases) EXPECT_EQ(schedule::GetWeekdayFromTime(c.t), c.want) << c.t.String();
}

// Covers both ends of the range. The lowest value has a magnitude one greater than the highest, so
// it cannot be parsed as a positive int64 and then negated. Leading zeros do not count towards
// overflow: the last case has far more digits than any int64, and its value is 1.
TEST(ScheduleParseDecimal, AcceptsSignedDigitsWithinInt64) {
    struct Case {
        const char* text;
        int64_t want;
    };
    const Case cases[] = {
        {"0", 0},
        {"+5", 5},
        {"-5", -5},
        {"007", 7},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"+0000000000000000000000000001", 1},
    };
    for (const auto& c : cases) {
        auto [v, err] = schedule::ParseDecimal(c.text);
        ASSERT_FALSE(err) << c.text << ": " << err.Text();
        EXPECT_EQ(v, c.want) << c.text;
    }
}

// The messages are those of Go's strconv.Atoi, with the input quoted. Spaces, underscores, a hex
// prefix and an exponent are all refused, so the whole text must be an optional sign and decimal
// digits.
TEST(ScheduleParseDecimal, RejectsWithAtoiTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Two rows show when an overflow wins. 12345678901234567890 is too big for int64 but below
    // 2^64, so reading goes on to the "a" and the result is a syntax error. Twenty nines pass 2^64
    // before the "x" is reached, so that is a range error. In the "1\n" row the expected text is a
    // raw string: the newline appears in the message as a backslash and an n.
    const Case cases[] = {
        {"", R"(strconv.Atoi: parsing "": invalid syntax)"},
        {"+", R"(strconv.Atoi: parsing "+": invalid syntax)"},
        {"-", R"(strconv.Atoi: parsing "-": invalid syntax)"},
        {"--1", R"(strconv.Atoi: parsing "--1": invalid syntax)"},
        {" 1", R"(strconv.Atoi: parsing " 1": invalid syntax)"},
        {"1 ", R"(strconv.Atoi: parsing "1 ": invalid syntax)"},
        {"1_000", R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
        {"0x10", R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
        {"1e3", R"(strconv.Atoi: parsing "1e3": invalid syntax)"},
        {"12345678901234567890a", R"(strconv.Atoi: parsing "12345678901234567890a": invalid syntax)"},
        {"1\n", R"(strconv.Atoi: parsing "1\n": invalid syntax)"},
        {"9223372036854775808", R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
        {"-9223372036854775809", R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
        {"18446744073709551616", R"(strconv.Atoi: parsing "18446744073709551616": value out of range)"},
        // The overflow is found before the bad character.
        {"99999999999999999999x", R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
    };
    for (const auto& c : cases) {
        auto [v, err] = schedule::ParseDecimal(c.text);
        ASSERT_TRUE(err) << c.text;
        EXPECT_EQ(err.Text(), c.error);
        // The value is 0 after a range error too; it is not clamped to the nearest limit.
        EXPECT_EQ(v, 0) << c.text;
    }
}

// The calculation gives NeverTime for an unknown type just as it does for "none", so only this
// check tells a misspelt frequency from a schedule that is switched off.
TEST(ScheduleFrequency, ValidValuesAreExact) {
    for (const auto v : {schedule::kFrequencyNone, schedule::kFrequencyOnce, schedule::kFrequencyDaily,
                         schedule::kFrequencyWeekly, schedule::kFrequencyMonthly}) {
        EXPECT_TRUE(schedule::IsValidFrequency(v)) << v;
    }
    // The match takes in the whole text and its case: a stray space, a capital or a shortened name
    // such as "non" is enough to fail.
    for (const char* v : {"", "Daily", "WEEKLY", " daily", "daily ", "yearly", "non"}) {
        EXPECT_FALSE(schedule::IsValidFrequency(v)) << v;
    }
}

TEST(ScheduleFrequency, ComparesAndPrintsAsText) {
    // Made from a std::string without a cast, then compared with the constant, with a literal and
    // with its own type. A default-constructed frequency is not equal to "weekly".
    const schedule::ScheduleFrequencyT f = std::string("weekly");
    EXPECT_TRUE(f == schedule::kFrequencyWeekly);
    EXPECT_TRUE(f == "weekly");
    EXPECT_TRUE(f == schedule::ScheduleFrequencyT("weekly"));
    EXPECT_FALSE(f == "Weekly");
    EXPECT_FALSE(f == schedule::ScheduleFrequencyT());
    // The type has to format as the plain text it holds: %v prints it bare and %q puts it in
    // quotes.
    EXPECT_EQ(gofmt::Sprintf("%v %s %q", f, f, f), R"(weekly weekly "weekly")");
}

}  // namespace
