/*
 * Works out when a schedule next starts and when a run stops, from text fields holding dates, day
 * offsets, seconds and minutes. The frequency picks one of three calculations: once, daily, or a
 * shared one for weekly and monthly. The current time comes from a clock passed in, which lets a
 * second entry point repeat the calculation with later readings until the start lies ahead.
 * NeverTime as a result means there is no such time, and the error has to be looked at before the
 * time. The frequency itself is validated when it is read from JSON.
 */
#include "schedule/schedule.h"

#include <chrono>
#include <optional>

namespace schedule {

using timeutil::Time;
using timeutil::Zone;

// A sentinel recognised by Equal. It is otherwise an ordinary Time, so code has to test for it
// before doing arithmetic on it or comparing it with now.
const Time NeverTime = Time::Unix(1136214245, 999999000, Zone::UTC());

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kMinuteNs = 60 * kSecondNs;
constexpr int64_t kDayNs = 86'400 * kSecondNs;

// n units as a Go time.Duration, where a product beyond the int64 range wraps.
std::chrono::nanoseconds Times(int64_t n, int64_t unitNs) {
    // The product is taken unsigned because signed overflow is undefined in C++.
    return std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<uint64_t>(n) * static_cast<uint64_t>(unitNs)));
}

// The time of day as a length: a clock showing 13:30 gives 13.5 hours. Taking it off a time leads
// back to the start of that day.
std::chrono::nanoseconds ClockReading(const Time::Civil& c) {
    return std::chrono::hours(c.hour) + std::chrono::minutes(c.minute) + std::chrono::seconds(c.second) +
           std::chrono::nanoseconds(c.nanosecond);
}

// Puts the calculations' failures under one error code, with the parse error as cause where there
// is one. The Time beside it is only a filler.
errs::Result<Time> Fail(std::string message, errs::Error cause = {}) {
    return {Time(), errs::New(errs::ErrInvalidSchedule, std::move(message), std::move(cause))};
}

// Folds only a, so b must already be lower case. Both need at least three characters, as nothing
// here checks the length.
bool EqualFold3(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < 3; ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// "2024-Mar-07" as midnight UTC; the day has to exist in its month.
std::optional<Time> ParseOnceDate(std::string_view text) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    auto digits = [&](size_t from, size_t n) {
        int v = 0;
        for (size_t i = from; i < from + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    // The length has to be settled before digits() runs, since it indexes the text unchecked.
    if (text.size() != 11 || text[4] != '-' || text[8] != '-') return std::nullopt;
    const int year = digits(0, 4);
    const int day = digits(9, 2);
    int month = 0;
    for (int i = 0; i < 12 && month == 0; ++i) {
        if (EqualFold3(text.substr(5, 3), kMonths[i])) month = i + 1;
    }
    // digits() gives -1 for a non-digit, so these tests catch unreadable numbers as well as day
    // 00.
    if (year < 0 || day < 1 || month == 0) return std::nullopt;
    const Time t = Time::Date(year, month, day, 0, 0, 0, 0, Zone::UTC());
    // Relies on Time::Date carrying a surplus day into the next month: 2024-Feb-30 comes back as 1
    // March, and 1 differs from 30.
    if (t.Fields().day != day) return std::nullopt;
    return t;
}

errs::Result<Time> NextOnce(const ScheduleT& s, bool afterTrigger, const Time& now) {
    // A one-time schedule that has fired is finished, so its fields are not even parsed and cannot
    // cause an error.
    if (afterTrigger) return {NeverTime, {}};
    const auto midnight = ParseOnceDate(s.StartDate);
    auto [startTime, err] = ParseDecimal(s.StartTime);
    if (!midnight || err) return Fail("Error occurred converting schedule start date for once schedule", err);

    // The wall clock of the UTC result is placed with the offset in force now, not on that date.
    const Time::Civil at = midnight->Add(Times(startTime, kSecondNs)).Fields();
    const Time::Civil local = now.Fields();
    const Time next = Time::Date(at.year, at.month, at.day, at.hour, at.minute, at.second, at.nanosecond,
                                 Zone::Fixed(local.zoneName, local.offsetSeconds));
    // The comparison is strict: a start exactly at now counts as past.
    return {next.After(now) ? next : NeverTime, {}};
}

errs::Result<Time> NextDaily(const ScheduleT& s, const Time& now) {
    auto [startTime, err] = ParseDecimal(s.StartTime);
    if (err) return Fail("Error occurred converting schedule start time for daily schedule", err);
    // The clock reading comes off as elapsed time, so on a day the offset changed the start of
    // the day is off by the change; the runs are meant to follow that.
    const Time candidate = now.Add(-ClockReading(now.Fields())).Add(Times(startTime, kSecondNs));
    // With StartTime 36000 (10:00), a call at 09:00 gives today and one at 11:00 gives tomorrow.
    // At exactly 10:00 the result is now itself, not a later time.
    return {now.After(candidate) ? candidate.AddDate(0, 0, 1) : candidate, {}};
}

// Weekly and monthly: day `startDate` (1-based) of the period that began `periodStartDays` days
// before today, at `startTime`, or one period later once that has passed.
struct PeriodicRule {
    const char* dateError;
    const char* offsetError;
    const char* timeError;
    // Whole days from the period's first day to today, 0 on the first day itself.
    int periodStartDays;
    // This and daysAfter go to AddDate as the step to the following period: one month for monthly,
    // seven days for weekly.
    int monthsAfter;
    int daysAfter;
};

errs::Result<Time> NextPeriodic(const ScheduleT& s, const Time& now, const Time::Civil& fields,
                                const PeriodicRule& rule) {
    auto [startDate, dateErr] = ParseDecimal(s.StartDate);
    if (dateErr) return Fail(rule.dateError, dateErr);
    // offsetError is a format string and needs its %d for the rejected number.
    if (startDate < 1) return Fail(gofmt::Sprintf(rule.offsetError, startDate));
    auto [startTime, timeErr] = ParseDecimal(s.StartTime);
    if (timeErr) return Fail(rule.timeError, timeErr);

    const Time periodStart = now.Add(-(ClockReading(fields) + Times(rule.periodStartDays, kDayNs)));
    // Day 1 is the period's first day, hence the minus one. On the 10th of a month,
    // periodStartDays is 9; StartDate 15 gives the 15th, while StartDate 5 gives a day already
    // past and so moves on by one month.
    const Time candidate = periodStart.Add(Times(startDate - 1, kDayNs)).Add(Times(startTime, kSecondNs));
    return {now.After(candidate) ? candidate.AddDate(0, rule.monthsAfter, rule.daysAfter) : candidate, {}};
}

}  // namespace

bool IsValidFrequency(std::string_view v) {
    return v == kFrequencyNone || v == kFrequencyOnce || v == kFrequencyDaily || v == kFrequencyWeekly ||
           v == kFrequencyMonthly;
}

errs::Result<Time> CalcNextTriggerTimeForSchedule(std::string_view, const ScheduleT& schedule,
                                                  bool afterTrigger, const timeutil::Clock& clock) {
    // Start times are wall-clock times, so the day and its midnight are taken in the local zone
    // whatever zone the clock reports.
    const Time now = clock().Local();
    const ScheduleFrequencyT& type = schedule.Type;
    if (type == kFrequencyOnce) return NextOnce(schedule, afterTrigger, now);
    if (type == kFrequencyDaily) return NextDaily(schedule, now);
    if (type == kFrequencyWeekly) {
        const Time::Civil fields = now.Fields();
        return NextPeriodic(schedule, now, fields,
                            {"Error occurred converting schedule start date for weekly schedule",
                             "Error occurred converting schedule start date for weekly schedule, "
                             "Invalid start-date offset(%d)",
                             "Error occurred converting schedule start time for weekly schedule",
                             GetWeekdayFromTime(now) - 1, 0, 7});
    }
    if (type == kFrequencyMonthly) {
        const Time::Civil fields = now.Fields();
        return NextPeriodic(
            schedule, now, fields,
            {"Error occurred converting schedule start date for Monthly schedule",
             "Error occurred converting schedule start date for monthly schedule, "
             "Invalid start-date offset(%d)",
             "Error occurred converting schedule start time for monthly schedule", fields.day - 1, 1, 0});
    }
    // Reached by kFrequencyNone, which is valid but has no starts, and by unknown frequencies,
    // which are not reported as errors here.
    return {NeverTime, {}};
}

errs::Result<Time> CalcNextFutureTriggerTime(std::string_view label, const ScheduleT& schedule,
                                             bool afterTrigger, const timeutil::Clock& clock) {
    // One reading: a second one, later, could make a start at the first reading look ahead of now.
    const Time now = clock();
    auto [next, err] = CalcNextTriggerTimeForSchedule(label, schedule, afterTrigger, [now] { return now; });
    // A start equal to now does not count as future and leads into the search. NeverTime has to be
    // let out here, or the search would run for nothing.
    if (err || next.Equal(NeverTime) || next.After(now)) return {next, err};
    // A start of these schedules is at least a day from the next, so a reading a minute apart
    // falls before each one.
    constexpr int64_t kSearchMinutes = int64_t{62} * 24 * 60;
    for (int64_t m = 1; m <= kSearchMinutes; ++m) {
        const Time later = now.Add(Times(m, kMinuteNs));
        auto [t, laterErr] =
            CalcNextTriggerTimeForSchedule(label, schedule, afterTrigger, [later] { return later; });
        // Compared with the original now, not with the shifted reading, so a start between the two
        // is still accepted. For a daily 10:00 asked at exactly 10:00, the reading of 10:01
        // already yields tomorrow.
        if (laterErr || t.Equal(NeverTime) || t.After(now)) return {t, laterErr};
    }
    return {NeverTime, {}};
}

errs::Result<Time> CalcNextStopRunTimeForSchedule(std::string_view, const Time& trigger,
                                                  std::string_view duration) {
    // No duration means the run has no stop time.
    if (duration.empty()) return {NeverTime, {}};
    auto [minutes, err] = ParseDecimal(duration);
    if (err) return Fail("Error occurred converting stop run time for schedule", err);
    // Adding minutes to the sentinel would give a time that no longer equals NeverTime. The
    // duration is parsed first, so a malformed one is an error even without a trigger.
    if (trigger.Equal(NeverTime)) return {NeverTime, {}};
    return {trigger.Add(Times(minutes, kMinuteNs)), {}};
}

// Counts from 1 to match the 1-based StartDate of weekly schedules.
int GetWeekdayFromTime(const Time& t) { return t.Fields().weekday + 1; }

// Reads an optional sign and decimal digits, nothing else: blanks, a lone sign and empty text are
// syntax errors.
errs::Result<int64_t> ParseDecimal(std::string_view text) {
    auto syntax = [&] {
        return errs::Result<int64_t>{0, errs::Errorf("strconv.Atoi: parsing %q: invalid syntax", text)};
    };
    auto range = [&] {
        return errs::Result<int64_t>{0, errs::Errorf("strconv.Atoi: parsing %q: value out of range", text)};
    };

    std::string_view digits = text;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return syntax();
    // Like Go, an overflow is reported as soon as it happens, even if a bad character follows.
    uint64_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return syntax();
        if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, uint64_t(c - '0'), &n)) {
            return range();
        }
    }
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // only with a minus sign.
    if (negative ? n > kLimit : n >= kLimit) return range();
    // Negating while still unsigned keeps the lowest int64 value free of signed overflow.
    return {negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n), {}};
}

void GoFormat(gofmt::State& s, const ScheduleFrequencyT& f) { s.Text(f.value, gofmt::MakeArg(f)); }

// Writes the text as held, without the check that decoding makes.
void JsonEncode(std::string& out, const ScheduleFrequencyT& f) { json::AppendString(out, f.value); }

bool JsonIsEmpty(const ScheduleFrequencyT& f) { return f.value.empty(); }

errs::Error JsonDecode(const json::Value& v, ScheduleFrequencyT& out, json::DecodeContext& /*ctx*/) {
    std::string text;
    if (!v.IsNull()) {
        // A null reads as an empty text, which the check below refuses.
        if (v.kind() != json::Kind::String) {
            return errs::New(errs::ErrInvalidScheduleFrequency,
                             "Error Unmarshalling(JSON) schedule frequency",
                             json::UnmarshalTypeError(v, "string"));
        }
        text = v.GetString();
    }
    if (!IsValidFrequency(text)) {
        return errs::ErrorT(errs::ErrInvalidScheduleFrequency,
                            gofmt::Sprintf("Invalid data for schedule type, data: %s", text));
    }
    // Assigned only after the check, so a failed decode leaves out as it was.
    out.value = std::move(text);
    return {};
}

}  // namespace schedule
