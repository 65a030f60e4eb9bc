#pragma once
// Scan schedules and the next start and stop times that follow from them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "errs/errs.h"
#include "gofmt/gofmt.h"
#include "json/json.h"
#include "timeutil/timeutil.h"

namespace schedule {

inline constexpr std::string_view kFrequencyNone = "none";
inline constexpr std::string_view kFrequencyOnce = "once";
inline constexpr std::string_view kFrequencyDaily = "daily";
inline constexpr std::string_view kFrequencyWeekly = "weekly";
inline constexpr std::string_view kFrequencyMonthly = "monthly";

// How often a schedule fires. Any text can be held; only the five kFrequency values, compared
// byte for byte, are valid.
struct ScheduleFrequencyT {
    std::string value;

    ScheduleFrequencyT() = default;
    ScheduleFrequencyT(std::string v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
    ScheduleFrequencyT(const char* v) : value(v) {}             // NOLINT(google-explicit-constructor)
    ScheduleFrequencyT(std::string_view v) : value(v) {}        // NOLINT(google-explicit-constructor)

    friend bool operator==(const ScheduleFrequencyT&, const ScheduleFrequencyT&) = default;
    friend bool operator==(const ScheduleFrequencyT& a, std::string_view b) { return a.value == b; }
    friend bool operator==(const ScheduleFrequencyT& a, const std::string& b) { return a.value == b; }
    friend bool operator==(const ScheduleFrequencyT& a, const char* b) { return a.value == b; }
};

bool IsValidFrequency(std::string_view v);

// All fields are texts, numbers included, as they travel in JSON.
struct ScheduleT {
    ScheduleFrequencyT Type;
    std::string StartDate;  // once: "2024-Mar-07"; weekly: 1 = Sunday ... 7 = Saturday; monthly: day
    std::string StartTime;  // seconds after local midnight
    std::string Duration;   // minutes after the start; empty: never stopped by the schedule

    JSON_FIELDS(ScheduleT, JSON_FIELD(Type, "type"), JSON_FIELD(StartDate, "startdate"),
                JSON_FIELD(StartTime, "starttime"), JSON_FIELD(Duration, "duration"))
};

// "No next time": compared by instant.
extern const timeutil::Time NeverTime;

// When a run is next to start. The label names the agent for the caller; afterTrigger says the
// scheduler has just started a run from this schedule.
errs::Result<timeutil::Time> CalcNextTriggerTimeForSchedule(
    std::string_view label, const ScheduleT& schedule, bool afterTrigger,
    const timeutil::Clock& clock = timeutil::SystemClock());

// The same, never at or before now: where the calendar arithmetic above gives a time that is not
// after now (a monthly start computed across a change of the zone's offset, a daily start computed
// at its very second), the next time is the first that it gives after now from later readings of
// the clock, a minute apart, within 62 days; NeverTime if none. A scheduler entry left at a time
// already passed would start another run at its next pass.
errs::Result<timeutil::Time> CalcNextFutureTriggerTime(
    std::string_view label, const ScheduleT& schedule, bool afterTrigger,
    const timeutil::Clock& clock = timeutil::SystemClock());

// When the run started at `trigger` is to be stopped.
errs::Result<timeutil::Time> CalcNextStopRunTimeForSchedule(std::string_view label,
                                                            const timeutil::Time& trigger,
                                                            std::string_view duration);

// 1 = Sunday ... 7 = Saturday, in t's own zone.
int GetWeekdayFromTime(const timeutil::Time& t);

// An optional sign and decimal digits, nothing else, within int64. Failures carry Go's
// strconv.Atoi error texts, which reach REST error details as the attached causes.
errs::Result<int64_t> ParseDecimal(std::string_view text);

void GoFormat(gofmt::State& s, const ScheduleFrequencyT& f);

// JSON form of a frequency: a JSON string, written without a check. Only a JSON string holding
// one of the five frequencies decodes; anything else, null included, fails the decode of the
// enclosing record with an ErrInvalidScheduleFrequency error.
void JsonEncode(std::string& out, const ScheduleFrequencyT& f);
bool JsonIsEmpty(const ScheduleFrequencyT& f);
errs::Error JsonDecode(const json::Value& v, ScheduleFrequencyT& out, json::DecodeContext& ctx);

}  // namespace schedule
