/*
 * Turns instants into calendar fields and text and back, following Go's time rules. A Time holds
 * seconds since 1970, nanoseconds in [0, 1e9) and a Zone; the zone changes how the instant reads,
 * not which instant it is. Going out, Fields asks the Zone for its offset at that instant and
 * splits the shifted seconds into a date and a clock, which the two formatters print. Coming in,
 * Date, AddDate and ParseRFC3339 hand fields to DateImpl, which normalizes them, counts days and
 * takes the zone's offset off. JSON goes through the RFC 3339 pair.
 */
#include "timeutil/timeutil.h"

#include <ctime>
#include <limits>
#include <optional>

namespace timeutil {

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kDaySec = 86'400;

// Rounds towards minus infinity where plain division rounds towards zero, so one second before
// 1970 falls on day -1 and not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// Days since 1970-01-01 of a proleptic Gregorian date; valid for any year, unlike timegm.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before.
    y -= m <= 2;
    // Division truncates, so a negative year is shifted by 399 first: year -1 gives -400 / 400 =
    // era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: (153 * k + 2) / 5 gives the days before the k-th month after March, such
    // as 31 for April (k = 1) and 306 for January (k = 10).
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself the era is 4 and doe is 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

struct YMD {
    int64_t year;
    int month;
    int day;
};

// Inverse of DaysFromCivil, by the same March-based years and 400-year eras, with the same shift
// ahead of the division for negative days.
YMD CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 is exact. The last term
    // matters on the final day of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where
    // 146000 would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; ParseRFC3339 checks it before calling.
int DaysIn(int month, int64_t year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Go's norm: moves whole multiples of base from lo into hi so that lo lands in [0, base).
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
    if (lo < 0) {
        // Rounds up, so that an exact multiple ends at 0: with base 12, both -1 and -12 borrow one
        // unit, leaving 11 and 0.
        const int64_t n = (-lo - 1) / base + 1;
        hi -= n;
        lo += n * base;
    }
    if (lo >= base) {
        const int64_t n = lo / base;
        hi += n;
        lo -= n * base;
    }
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which
    // limit was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

Time DateImpl(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec, int64_t nsec,
              const Zone& zone) {
    // The month is made zero-based for Norm. The carries below then run from the smallest unit up,
    // since each step can push the next one out of its range.
    int64_t m = month - 1;
    Norm(year, m, 12);
    Norm(sec, nsec, kSecondNs);
    Norm(min, sec, 60);
    Norm(hour, min, 60);
    Norm(day, hour, 24);

    // The day is added to the first of the month as a plain count, so it may lie outside the
    // month: 31 February 2023 is 1 February plus 30 days, 3 March.
    int64_t unix =
        (DaysFromCivil(year, static_cast<int>(m) + 1, 1) + day - 1) * kDaySec + hour * 3600 + min * 60 + sec;
    // The offset is looked up at the wall clock taken as UTC, then once more at the instant that
    // offset implies when that instant has a different offset: Go's resolution of wall clocks near
    // a zone change, which decides where skipped and repeated times land.
    int offset = zone.Lookup(unix).offsetSeconds;
    if (offset != 0) {
        // Example: a zone goes from +1h to +2h at 01:00 UTC, skipping 02:00 to 03:00. For 02:30
        // the first lookup gives +2h, but 00:30 UTC still has +1h, so the result is 01:30 UTC,
        // which reads 03:30.
        const int offsetAtUtc = zone.Lookup(unix - offset).offsetSeconds;
        if (offsetAtUtc != offset) offset = offsetAtUtc;
        unix -= offset;
    }
    return Time::Unix(unix, nsec, zone);
}

// Go's appendInt: a sign, then at least `width` digits.
void AppendInt(std::string& out, int64_t x, int width) {
    uint64_t u = static_cast<uint64_t>(x);
    if (x < 0) {
        out += '-';
        // Negated as unsigned, because the smallest int64 has no positive counterpart. The sign
        // does not count towards the width: -5 at width 4 gives -0005.
        u = 0 - u;
    }
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    for (int w = n; w < width; ++w) out += '0';
    while (n > 0) out += digits[--n];
}

void AppendFraction(std::string& out, int nsec) {
    if (nsec == 0) return;
    std::string digits(9, '0');
    for (int i = 8; i >= 0; --i, nsec /= 10) digits[i] = static_cast<char>('0' + nsec % 10);
    // Trailing zeros go, so 120000000 prints as .12. The early return for zero guarantees that a
    // nonzero digit is left to find.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
}

// Go writes offsets in whole minutes, the sign taken from the truncated minute count.
void AppendOffset(std::string& out, int offsetSeconds, bool colon) {
    // -19800 seconds become -330 minutes, printed as -05:30. An offset of -30 seconds truncates to
    // 0 and prints with a plus.
    int zone = offsetSeconds / 60;
    if (zone < 0) {
        out += '-';
        zone = -zone;
    } else {
        out += '+';
    }
    AppendInt(out, zone / 60, 2);
    if (colon) out += ':';
    AppendInt(out, zone % 60, 2);
}

void AppendDateClock(std::string& out, const Time::Civil& c, char sep) {
    AppendInt(out, c.year, 4);
    out += '-';
    AppendInt(out, c.month, 2);
    out += '-';
    AppendInt(out, c.day, 2);
    out += sep;
    AppendInt(out, c.hour, 2);
    out += ':';
    AppendInt(out, c.minute, 2);
    out += ':';
    AppendInt(out, c.second, 2);
    AppendFraction(out, c.nanosecond);
}

// ---- RFC 3339 parsing, following Go's layout-driven parser for "2006-01-02T15:04:05Z07:00".

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// The time package's quoting: bytes outside printable ASCII as \x escapes.
std::string Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : s) {
        // A plain char may be signed; bytes from 0x80 up would then be negative and index kHex out
        // of bounds.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || c < ' ') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += ch;
    }
    return out + '"';
}

// The message quotes the whole text and layout, then the text left at the failing point and the
// layout element expected there.
errs::Error CannotParse(std::string_view value, std::string_view valueElem, std::string_view layoutElem) {
    return errs::NewText("parsing time " + Quote(value) + " as " + Quote(kLayout) + ": cannot parse " +
                         Quote(valueElem) + " as " + Quote(layoutElem));
}

errs::Error WithMessage(std::string_view value, std::string_view message) {
    return errs::NewText("parsing time " + Quote(value) + std::string(message));
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits, exactly two when fixed.
std::optional<int> GetNum(std::string_view& s, bool fixed) {
    if (!IsDigit(s, 0)) return std::nullopt;
    if (!IsDigit(s, 1)) {
        if (fixed) return std::nullopt;
        const int n = s[0] - '0';
        s.remove_prefix(1);
        return n;
    }
    const int n = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return n;
}

bool Skip(std::string_view& s, char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

// ---- Zone

Zone Zone::UTC() { return Zone(); }

// Stores no offset: each Lookup asks the system for the one in force at the given instant.
Zone Zone::Local() {
    Zone z;
    z.kind_ = Kind::kLocal;
    return z;
}

Zone Zone::Fixed(std::string name, int offsetSeconds) {
    Zone z;
    z.kind_ = Kind::kFixed;
    z.name_ = std::move(name);
    z.offset_ = offsetSeconds;
    return z;
}

std::string Zone::String() const {
    switch (kind_) {
        case Kind::kUTC:
            return "UTC";
        case Kind::kLocal:
            return "Local";
        case Kind::kFixed:
            break;
    }
    return name_;
}

Zone::Period Zone::Lookup(int64_t unixSec) const {
    switch (kind_) {
        case Kind::kUTC:
            return {"UTC", 0};
        case Kind::kFixed:
            return {name_, offset_};
        case Kind::kLocal:
            break;
    }
    const time_t t = static_cast<time_t>(unixSec);
    std::tm tm{};
    // localtime_r fails when the year does not fit its int field; such instants are read as UTC.
    if (localtime_r(&t, &tm) == nullptr) return {"UTC", 0};
    return {tm.tm_zone != nullptr ? tm.tm_zone : "", static_cast<int>(tm.tm_gmtoff)};
}

// ---- Time

Time Time::Unix(int64_t sec, int64_t nsec, Zone zone) {
    // Brings nsec into [0, 1e9), the range that Add and the formatters rely on. The remainder
    // keeps the sign of nsec, so -1 needs a borrow: one second less and 999999999.
    if (nsec < 0 || nsec >= kSecondNs) {
        sec += nsec / kSecondNs;
        nsec %= kSecondNs;
        if (nsec < 0) {
            nsec += kSecondNs;
            --sec;
        }
    }
    return Time(sec, static_cast<int>(nsec), std::move(zone));
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, Zone zone) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    // Floored so that times before 1970 also get a non-negative nanosecond part.
    return Unix(FloorDiv(ns, kSecondNs), ns - FloorDiv(ns, kSecondNs) * kSecondNs, std::move(zone));
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, Zone zone) {
    return DateImpl(year, month, day, hour, min, sec, nsec, zone);
}

std::chrono::system_clock::time_point Time::Sys() const {
    using std::chrono::system_clock;
    int64_t ns;
    // Nanoseconds in an int64 reach about 292 years either side of 1970; times beyond that become
    // the clock's earliest or latest point.
    if (__builtin_mul_overflow(sec_, kSecondNs, &ns) || __builtin_add_overflow(ns, nsec_, &ns)) {
        return sec_ < 0 ? system_clock::time_point::min() : system_clock::time_point::max();
    }
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
    int64_t dsec = d.count() / kSecondNs;
    // Both parts are below one second in size, so a single carry or borrow is enough: 0.2s plus
    // -0.5s gives -0.3s, stored as -1s and 700000000ns.
    int64_t nsec = nsec_ + d.count() % kSecondNs;
    if (nsec >= kSecondNs) {
        ++dsec;
        nsec -= kSecondNs;
    } else if (nsec < 0) {
        --dsec;
        nsec += kSecondNs;
    }
    return Time(SaturatingAdd(sec_, dsec), static_cast<int>(nsec), zone_);
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
    // The gap between two int64 second counts, in nanoseconds, needs more than 64 bits; it is
    // computed in 128 and then clamped to what a duration can hold.
    const __int128 d =
        static_cast<__int128>(sec_ - static_cast<__int128>(o.sec_)) * kSecondNs + (nsec_ - o.nsec_);
    if (d > std::numeric_limits<int64_t>::max()) return std::chrono::nanoseconds::max();
    if (d < std::numeric_limits<int64_t>::min()) return std::chrono::nanoseconds::min();
    return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Moves the calendar date and keeps the wall clock in the time's own zone, so a day added across
// an offset change is not 24 hours long. Overlong days roll over: 31 January 2023 plus one month
// is 3 March.
Time Time::AddDate(int years, int months, int days) const {
    const Civil c = Fields();
    return DateImpl(static_cast<int64_t>(c.year) + years, static_cast<int64_t>(c.month) + months,
                    static_cast<int64_t>(c.day) + days, c.hour, c.minute, c.second, c.nanosecond, zone_);
}

Time::Civil Time::Fields() const {
    Zone::Period period = zone_.Lookup(sec_);
    const int64_t local = sec_ + period.offsetSeconds;
    const int64_t days = FloorDiv(local, kDaySec);
    const int64_t secOfDay = local - days * kDaySec;
    const YMD ymd = CivilFromDays(days);

    Civil c;
    c.year = static_cast<int>(ymd.year);
    c.month = ymd.month;
    c.day = ymd.day;
    c.hour = static_cast<int>(secOfDay / 3600);
    c.minute = static_cast<int>(secOfDay % 3600 / 60);
    c.second = static_cast<int>(secOfDay % 60);
    c.nanosecond = nsec_;
    // Sunday is 0. The remainder lies in -6 to 6, and adding 11 (4 for Thursday, 7 to stay
    // positive) handles days before 1970: day -1 gives 10 % 7 = 3, Wednesday.
    c.weekday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    c.yearDay = static_cast<int>(days - DaysFromCivil(ymd.year, 1, 1) + 1);
    c.offsetSeconds = period.offsetSeconds;
    c.zoneName = std::move(period.name);
    return c;
}

std::string Time::FormatRFC3339Nano() const {
    const Civil c = Fields();
    std::string out;
    AppendDateClock(out, c, 'T');
    // Z depends on the offset alone, so a local or fixed zone at offset zero is written like UTC.
    if (c.offsetSeconds == 0) {
        out += 'Z';
    } else {
        AppendOffset(out, c.offsetSeconds, true);
    }
    return out;
}

std::string Time::String() const {
    const Civil c = Fields();
    std::string out;
    AppendDateClock(out, c, ' ');
    out += ' ';
    AppendOffset(out, c.offsetSeconds, false);
    out += ' ';
    // An unnamed zone prints its offset in place of the abbreviation.
    if (c.zoneName.empty()) {
        AppendOffset(out, c.offsetSeconds, false);
    } else {
        out += c.zoneName;
    }
    return out;
}

// Eats the text from the front: value is what remains, and hold marks where the current element
// began, for the error message. The first failure ends the parse with a zero Time beside the
// error.
errs::Result<Time> ParseRFC3339(std::string_view text) {
    std::string_view value = text;
    std::string_view hold;
    auto cannotParse = [&](std::string_view layoutElem) {
        return errs::Result<Time>{Time(), CannotParse(text, hold, layoutElem)};
    };
    auto outOfRange = [&](std::string_view what) {
        return errs::Result<Time>{Time(), WithMessage(text, ": " + std::string(what) + " out of range")};
    };
    // A literal that does not match is reported with the rest of the text from that point.
    auto literal = [&](char c) {
        hold = value;
        return Skip(value, c);
    };

    hold = value;
    if (value.size() < 4 || !IsDigit(value, 0)) return cannotParse("2006");
    for (size_t i = 1; i < 4; ++i) {
        if (!IsDigit(value, i)) return cannotParse("2006");
    }
    // The four characters are known to be digits here, so stoi cannot throw.
    const int year = std::stoi(std::string(value.substr(0, 4)));
    value.remove_prefix(4);

    if (!literal('-')) return cannotParse("-");
    hold = value;
    const auto month = GetNum(value, true);
    if (!month) return cannotParse("01");
    if (*month < 1 || *month > 12) return outOfRange("month");

    if (!literal('-')) return cannotParse("-");
    hold = value;
    const auto day = GetNum(value, true);
    if (!day) return cannotParse("02");

    if (!literal('T')) return cannotParse("T");
    hold = value;
    // One digit is accepted for the hour alone, so T9:05:00 parses while T09:5:00 does not.
    const auto hour = GetNum(value, false);
    if (!hour) return cannotParse("15");
    if (*hour >= 24) return outOfRange("hour");

    if (!literal(':')) return cannotParse(":");
    hold = value;
    const auto min = GetNum(value, true);
    if (!min) return cannotParse("04");
    if (*min >= 60) return outOfRange("minute");

    if (!literal(':')) return cannotParse(":");
    hold = value;
    const auto sec = GetNum(value, true);
    if (!sec) return cannotParse("05");
    if (*sec >= 60) return outOfRange("second");
    // The layout has no fraction, yet Go takes one after the seconds, with either separator and
    // of any length, keeping nanoseconds.
    int nsec = 0;
    // A separator without a digit after it is not consumed, and then fails as a bad zone.
    if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
        size_t n = 2;
        while (IsDigit(value, n)) ++n;
        // Builds nine places whatever the length: .5 becomes 500000000, and digits after the ninth
        // are dropped. Testing i < n first keeps the index inside the text.
        for (size_t i = 1; i < 10; ++i) nsec = nsec * 10 + (i < n ? value[i] - '0' : 0);
        value.remove_prefix(n);
    }

    hold = value;
    bool utc = false;
    int zoneOffset = 0;
    if (!value.empty() && value[0] == 'Z') {
        value.remove_prefix(1);
        utc = true;
    } else {
        if (value.size() < 6 || value[3] != ':') return cannotParse("Z07:00");
        const char sign = value[0];
        std::string_view hh = value.substr(1, 2);
        std::string_view mm = value.substr(4, 2);
        value.remove_prefix(6);
        const auto hr = GetNum(hh, true);
        // A part that could not be read counts as 0 in the two range checks and is reported by the
        // check after them.
        const auto mi = hr ? GetNum(mm, true) : std::nullopt;
        // Go tolerates offsets of 24 hours and 60 minutes, and names the minutes when both are off.
        if (mi.value_or(0) > 60) return outOfRange("time zone offset minute");
        if (hr.value_or(0) > 24) return outOfRange("time zone offset hour");
        if (!hr || !mi || (sign != '+' && sign != '-')) return cannotParse("Z07:00");
        zoneOffset = (*hr * 60 + *mi) * 60 * (sign == '-' ? -1 : 1);
    }

    if (!value.empty()) return {Time(), WithMessage(text, ": extra text: " + Quote(value))};
    // Checked last because it depends on month and year; a text with another error as well, such
    // as trailing characters, reports that one instead.
    if (*day < 1 || *day > DaysIn(*month, year)) return outOfRange("day");

    if (utc) return {Time::Date(year, *month, *day, *hour, *min, *sec, nsec, Zone::UTC()), {}};
    // The fields are read as if in UTC and the offset is then taken off: 10:00 at +02:00 is 08:00
    // UTC.
    const Time t = Time::Date(year, *month, *day, *hour, *min, *sec, nsec, Zone::UTC())
                       .Add(std::chrono::seconds(-zoneOffset));
    // An offset that matches the local zone at that instant gives a local time, which follows the
    // zone's later changes in AddDate. Any other offset is kept in a fixed zone without a name.
    if (Zone::Local().Lookup(t.Unix()).offsetSeconds == zoneOffset) return {t.Local(), {}};
    return {t.In(Zone::Fixed("", zoneOffset)), {}};
}

Clock SystemClock() {
    return [] { return Time::FromSys(std::chrono::system_clock::now(), Zone::Local()); };
}

void GoFormat(gofmt::State& s, const Time& t) { s.Text(t.String(), gofmt::MakeArg(t)); }

void JsonEncode(std::string& out, const Time& t) {
    out += '"';
    out += t.FormatRFC3339Nano();
    out += '"';
}

errs::Error JsonDecode(const json::Value& v, Time& out, json::DecodeContext& ctx) {
    // Null is accepted and leaves out as it was, as does a failed parse, which returns its error.
    if (v.IsNull()) return {};
    if (v.kind() != json::Kind::String) return json::TypeError(ctx, v, "Time");
    auto [t, err] = ParseRFC3339(v.GetString());
    if (err) return err;
    out = t;
    return {};
}

}  // namespace timeutil
