// Schedules from JSON and the next start and stop times that follow from them. Input layout:
//   byte 0      the local zone, an index into kZones (zones with and without DST, odd offsets)
//   byte 1      bit 0: the scheduler has just started a run from this schedule
//   bytes 2-9   a second "now" (little-endian), placed between 1970 and 2170
//   the rest    the JSON of a schedule
// A schedule that decodes is evaluated at a fixed now, on the night Europe's clocks go forward,
// and at the input's now. Times that must lie in a known window are checked to lie in it, and the
// time a scheduler entry is given to lie after now.

#include "schedule/schedule.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "json/json.h"
#include "timeutil/timeutil.h"

namespace {

using schedule::NeverTime;
using schedule::ScheduleT;
using timeutil::Time;
using namespace std::chrono_literals;

constexpr const char* kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                  "Asia/Kathmandu"};
constexpr size_t kHeader = 10;
constexpr int64_t kSpanSeconds = 200LL * 365 * 86400;

[[noreturn]] void Fail(std::string_view what, const ScheduleT& s, const Time& now, const Time& got) {
    const std::string text = json::Marshal(s);
    std::fprintf(stderr, "schedule: %.*s: schedule %s, TZ %s, now %s, got %s\n",
                 static_cast<int>(what.size()), what.data(), text.c_str(), std::getenv("TZ"),
                 now.String().c_str(), got.String().c_str());
    std::abort();
}

void UseZone(const char* zone) {
    static const char* current = nullptr;
    if (current == zone) return;
    setenv("TZ", zone, 1);
    tzset();
    current = zone;
}

// A value of the field when it parses and lies in [lo, hi].
bool InRange(std::string_view text, int64_t lo, int64_t hi, int64_t& out) {
    auto [v, err] = schedule::ParseDecimal(text);
    if (err || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Where the next start of a schedule with an ordinary start time and day must lie. Outside the
// usual ranges the arithmetic is still run, but with no window to hold it to.
void CheckTrigger(const ScheduleT& s, bool afterTrigger, const Time& now, const Time& next) {
    const bool never = next.Equal(NeverTime);
    const bool periodic = s.Type == schedule::kFrequencyDaily || s.Type == schedule::kFrequencyWeekly ||
                          s.Type == schedule::kFrequencyMonthly;
    if (s.Type != schedule::kFrequencyOnce && !periodic) {
        if (!never) Fail("a schedule of type none, or of no type, gave a time", s, now, next);
        return;
    }
    if (s.Type == schedule::kFrequencyOnce) {
        if (afterTrigger ? !never : (!never && !next.After(now)))
            Fail("once: not a later time", s, now, next);
        return;
    }
    int64_t startTime = 0;
    int64_t startDate = 0;
    if (!InRange(s.StartTime, 0, 86'399, startTime)) return;
    // The arithmetic starts from the wall clock taken off as elapsed time, so a daylight-saving
    // change since the period began shifts it by up to an hour (two in a few zones).
    std::chrono::nanoseconds early = 2h;
    std::chrono::nanoseconds window;
    if (s.Type == schedule::kFrequencyDaily) {
        window = 24h;
    } else if (s.Type == schedule::kFrequencyWeekly) {
        if (!InRange(s.StartDate, 1, 7, startDate)) return;
        window = 7 * 24h;
    } else {
        if (!InRange(s.StartDate, 1, 31, startDate)) return;
        window = 32 * 24h;
        // Shifted back over the 1st, the period begins on the last day of the month before, and a
        // passed start then moves one calendar month on from there: Feb 28 23:00 becomes Mar 28,
        // up to three days before now.
        early = 3 * 24h + 2h;
    }
    if (next.Before(now.Add(-early)) || next.After(now.Add(window + 2h))) {
        Fail("next start outside its window", s, now, next);
    }
}

void CheckStop(const ScheduleT& s, const Time& now, const Time& trigger) {
    auto [stop, err] = schedule::CalcNextStopRunTimeForSchedule("fuzz", trigger, s.Duration);
    if (err) return;
    (void)stop.FormatRFC3339Nano();
    int64_t minutes = 0;
    // Beyond about 292 years the duration wraps in nanoseconds, as the schedule's arithmetic means it to.
    if (trigger.Equal(NeverTime) || !InRange(s.Duration, -150'000'000, 150'000'000, minutes)) return;
    if (trigger.Unix() < 0 || trigger.Unix() > 1'000'000'000'000) return;
    if (stop.Unix() - trigger.Unix() != minutes * 60 || stop.Nanosecond() != trigger.Nanosecond()) {
        Fail("stop is not the start plus the duration", s, now, stop);
    }
}

void Evaluate(const ScheduleT& s, bool afterTrigger, const Time& now) {
    auto [next, err] =
        schedule::CalcNextTriggerTimeForSchedule("fuzz", s, afterTrigger, [&now] { return now; });
    if (err) return;
    (void)next.FormatRFC3339Nano();
    (void)schedule::GetWeekdayFromTime(next);
    CheckTrigger(s, afterTrigger, now.Local(), next);
    CheckStop(s, now, next);
    // What a scheduler entry is given is never a time already passed, whatever the arithmetic gave.
    auto [future, futureErr] =
        schedule::CalcNextFutureTriggerTime("fuzz", s, afterTrigger, [&now] { return now; });
    if (!futureErr && !future.Equal(NeverTime) && !future.After(now)) {
        Fail("the next start for an entry is not after now", s, now, future);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);

    schedule::ScheduleFrequencyT frequency;
    (void)json::Unmarshal(text, frequency);

    ScheduleT s;
    if (json::Unmarshal(text, s)) return 0;
    // A schedule without a type is one nobody set; its decoder refuses the empty type by design.
    if (!s.Type.value.empty()) {
        const std::string encoded = json::Marshal(s);
        ScheduleT again;
        if (errs::Error err = json::Unmarshal(encoded, again)) Fail(err.Text(), s, Time(), Time());
        if (json::Marshal(again) != encoded) Fail("encoding changed on a round trip", s, Time(), Time());
    }

    UseZone(kZones[data[0] % std::size(kZones)]);
    const bool afterTrigger = (data[1] & 1) != 0;
    uint64_t seed = 0;
    for (size_t i = 0; i < 8; ++i) seed |= uint64_t{data[2 + i]} << (8 * i);

    static const Time kFixedNow = Time::Unix(1711845000, 0);  // 2024-03-31T00:30:00Z
    Evaluate(s, afterTrigger, kFixedNow);
    const Time derived = Time::Unix(static_cast<int64_t>(seed % kSpanSeconds),
                                    static_cast<int64_t>(seed / kSpanSeconds % 1'000'000'000));
    Evaluate(s, afterTrigger, derived);
    return 0;
}
