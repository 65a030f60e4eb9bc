/*
 * Turns printf-like format strings and type-erased arguments into text, with a marker in the
 * output wherever a verb and its argument do not fit. Sprintf parses one directive at a time,
 * stores its verb, sign flag and precision in a State, and lets the argument's own print function
 * call back into the State method for its kind. Those methods append to the one string the State
 * refers to, so padding is applied afterwards, to whatever the argument added. Nested values run
 * under the same State, which is why the settings must be in place before PrintArg and why BadVerb
 * restores what it changes. The quoting, time and duration helpers do not use a State.
 */
#include "gofmt/gofmt.h"

#include <cxxabi.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace gofmt {

std::string DemangledName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer that the caller owns, hence std::free as the
    // deleter.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    // When demangling fails the raw type name is returned, so a marker still names some type.
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// The bytes %q copies as they are: printable ASCII but the quote and the backslash.
constexpr auto kQuotedPlain = [] {
    std::array<bool, 256> t{};
    // Control bytes, 0x7f and everything from 0x80 up stay false, which sends them to the escaping
    // and decoding steps of AppendQuoted.
    for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

void AppendUnsigned(std::string& out, uint64_t v, int base, bool upper) {
    // Base 2 is the longest case, 64 digits for a 64-bit value, so 72 bytes are enough.
    char buf[72];
    char* end = buf + sizeof(buf);
    char* p = end;
    const char* digits = upper ? kHexUpper : kHexLower;
    // Digits come out lowest first and are written backwards from the end of the buffer: 10 in
    // base 2 yields 0, 1, 0, 1 and reads "1010". The test sits at the bottom so that zero still
    // gives one digit.
    do {
        *--p = digits[v % base];
        v /= base;
    } while (v != 0);
    out.append(p, end);
}

}  // namespace

Rune DecodeRune(std::string_view s, size_t i) {
    // The caller must pass i < s.size(); only the bytes after the first are checked against the
    // end.
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length. An ASCII byte or a stray
    // continuation byte gets 0, so a length of 0 also comes back for plain ASCII, which callers
    // must handle first.
    const int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    if (len == 0 || i + len > s.size()) return {};
    for (int k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {};
        // Each continuation byte adds six bits: C3 A9 starts as 0x03, and (0x03 << 6) | 0x29 gives
        // 0xE9.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // A code point must use its shortest encoding. C0 AF would decode to 0x2F, which is below 0x80
    // and so is refused.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, len};
}

void AppendQuoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Runs of printable ASCII, most of any log line, go in whole rather than a byte at a time.
        size_t plain = i;
        while (plain < s.size() && kQuotedPlain[static_cast<unsigned char>(s[plain])]) ++plain;
        // Going back to the top after a run repeats the bounds check, since the run may have
        // reached the end of the input.
        if (plain > i) {
            out.append(s.data() + i, plain - i);
            i = plain;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    // Control bytes without a short escape, and 0x7f, become two hex digits: 0x1b
                    // is written as \x1b.
                    if (c < 0x20 || c == 0x7f) {
                        out += "\\x";
                        out += kHexLower[c >> 4];
                        out += kHexLower[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Multi-byte sequence: copy when valid UTF-8, escape the byte otherwise.
        const auto [cp, len] = DecodeRune(s, i);
        const bool valid = len > 0;
        if (valid && (cp <= 0x9F || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF)) {
            char esc[16];
            std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(cp));
            out += esc;
            i += len;
        } else if (valid) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // Only the one bad byte is consumed, so decoding resumes at the next one. In C3
            // followed by '(', the first becomes \xc3 and the parenthesis is still copied as
            // itself.
            out += "\\x";
            out += kHexLower[c >> 4];
            out += kHexLower[c & 15];
            ++i;
        }
    }
    out += '"';
}

namespace {

// %v of a float is the shortest representation that reads back exactly, in exponent form when the
// decimal exponent is below -4 or at least 6.
void AppendFloat(std::string& out, double v, int bits, char verb, int precision) {
    // NaN and the infinities are settled first because they have no exponent for the code below to
    // find, and std::to_chars would spell them differently.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buf[128];
    std::to_chars_result r{};
    if (verb == 'f' || verb == 'F') {
        // A negative precision means the directive gave none, and the usual printf default of 6
        // applies.
        r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, precision < 0 ? 6 : precision);
        out.append(buf, r.ptr);
        return;
    }
    if (verb == 'e' || verb == 'E') {
        r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific,
                          precision < 0 ? 6 : precision);
        out.append(buf, r.ptr);
        return;
    }
    // A float arrives widened to double and must be narrowed again before the shortest form is
    // sought. Otherwise 0.1f would print as 0.10000000149011612 instead of 0.1.
    if (bits == 32) {
        r = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific);
    } else {
        r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    }
    std::string_view sci(buf, r.ptr - buf);
    const auto epos = sci.find('e');
    // The copy gives atoi a terminated string; it accepts the sign and leading zero of a text such
    // as "+06".
    const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    // 1234567 is 1.234567e+06 and keeps that form, while 123456 has exponent 5 and goes on to be
    // printed as 123456. The view sci points into buf, so it has to be appended before the second
    // conversion overwrites the buffer.
    if (exp < -4 || exp >= 6) {
        out.append(sci);
        return;
    }
    if (bits == 32) {
        r = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::fixed);
    } else {
        r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    }
    out.append(buf, r.ptr);
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ns / 1000000000);
    int64_t frac = ns % 1000000000;
    // Division truncates towards zero, so times before the epoch leave a negative remainder, which
    // is moved into the previous second. One nanosecond before the epoch becomes second -1 with
    // fraction 999999999.
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) {
        char fb[16];
        // Nine padded digits keep the leading zeros: 5000000 ns becomes ".005000000" and then
        // ".005". The trimming loop stops at a digit because frac is not zero here.
        std::snprintf(fb, sizeof(fb), ".%09lld", static_cast<long long>(frac));
        std::string f = fb;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    const long off = tm.tm_gmtoff;
    const long aoff = off < 0 ? -off : off;
    // The offset is split without its sign, which is written separately: 19800 seconds gives 5
    // hours and 330 % 60 = 30 minutes, so +0530.
    std::snprintf(buf, sizeof(buf), " %c%02ld%02ld ", off < 0 ? '-' : '+', aoff / 3600, (aoff / 60) % 60);
    out += buf;
    out += tm.tm_zone != nullptr ? tm.tm_zone : "";
    return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
    int64_t n = d.count();
    if (n == 0) return "0s";
    const bool neg = n < 0;
    // Negating in unsigned arithmetic keeps the most negative count well defined, as its magnitude
    // does not fit in int64_t.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string out;
    // Takes prec decimal digits off the low end of v, puts the significant ones in front of s and
    // returns the whole part. With 1500 and prec 3 the two zeros are skipped, s becomes ".5" plus
    // the unit, and 1 is returned.
    auto fraction = [](uint64_t v, int prec, std::string& s) {
        // v holds prec fractional digits; trailing zeros are dropped, and the point with them.
        std::string digits;
        bool print = false;
        for (int i = 0; i < prec; ++i) {
            const int digit = static_cast<int>(v % 10);
            print = print || digit != 0;
            if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
            v /= 10;
        }
        if (print) s = "." + digits + s;
        return v;
    };
    // Below one second a single unit is chosen so that the whole part is not zero, as in 1.5ms.
    if (u < 1000000000ULL) {
        std::string unit;
        int prec = 0;
        if (u < 1000) {
            unit = "ns";
        } else if (u < 1000000) {
            unit = "\xC2\xB5s";
            prec = 3;
        } else {
            unit = "ms";
            prec = 6;
        }
        std::string tail = unit;
        const uint64_t whole = fraction(u, prec, tail);
        out = std::to_string(whole) + tail;
    } else {
        std::string tail = "s";
        uint64_t secs = fraction(u, 9, tail);
        // The text is built from the seconds leftwards. Once a larger unit appears the smaller
        // ones stay, even at zero: one hour reads 1h0m0s.
        std::string s = std::to_string(secs % 60) + tail;
        const uint64_t mins = secs / 60;
        if (mins > 0) {
            s = std::to_string(mins % 60) + "m" + s;
            const uint64_t hours = mins / 60;
            if (hours > 0) s = std::to_string(hours) + "h" + s;
        }
        out = s;
    }
    return neg ? "-" + out : out;
}

void State::PrintArg(const Arg& arg) {
    // A default-constructed Arg has no print function and stands for a nil argument.
    if (arg.print == nullptr) {
        Nil();
        return;
    }
    arg.print(*this, arg.ptr);
}

void State::BadVerb(const Arg& self) {
    out_ += "%!";
    out_ += verb_;
    out_ += '(';
    if (self.print == nullptr) {
        out_ += "<nil>";
    } else if (!inBadVerb_) {
        out_ += self.typeName();
        out_ += '=';
        const char verb = verb_;
        const bool plus = plus_;
        verb_ = 'v';
        plus_ = false;
        inBadVerb_ = true;
        self.print(*this, self.ptr);
        inBadVerb_ = false;
        // Restoring matters for composites, whose later elements use the same State: %d over the
        // strings a and b gives [%!d(string=a) %!d(string=b)].
        verb_ = verb;
        plus_ = plus;
    }
    out_ += ')';
}

void State::Bool(bool v) {
    if (verb_ == 'v' || verb_ == 't') {
        out_ += v ? "true" : "false";
    } else {
        // Bool is not handed an Arg, so it makes one from its parameter, which outlives the call.
        BadVerb(MakeArg(v));
    }
}

void State::Int(int64_t v, const Arg& self) {
    switch (verb_) {
        case 'v':
        case 'd':
            if (v < 0) {
                out_ += '-';
            } else if (plus_) {
                out_ += '+';
            }
            AppendUnsigned(out_, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), 10, false);
            return;
        case 'u': {
            // Types that are not integral, such as enums, leave intBits at 0 and are treated as 64
            // bits wide.
            const int bits = self.intBits == 0 ? 64 : self.intBits;
            uint64_t u = static_cast<uint64_t>(v);
            // The value was sign-extended to 64 bits, so the extra bits are cut off: an int32_t of
            // -1 prints 4294967295. The test also avoids a shift by 64, which is undefined.
            if (bits < 64) u &= (uint64_t{1} << bits) - 1;
            AppendUnsigned(out_, u, 10, false);
            return;
        }
        case 'x':
        case 'X':
        case 'o':
        case 'b':
            // In these bases a negative number is a sign and a magnitude, not two's complement:
            // -255 under %x is -ff.
            if (v < 0) out_ += '-';
            AppendUnsigned(out_, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v),
                           verb_ == 'o'   ? 8
                           : verb_ == 'b' ? 2
                                          : 16,
                           verb_ == 'X');
            return;
        default:
            BadVerb(self);
    }
}

void State::Uint(uint64_t v, const Arg& self) {
    switch (verb_) {
        case 'v':
        case 'd':
        case 'u':
            if (plus_ && verb_ != 'v') out_ += '+';
            AppendUnsigned(out_, v, 10, false);
            return;
        case 'x':
        case 'X':
        case 'o':
        case 'b':
            AppendUnsigned(out_, v, verb_ == 'o' ? 8 : verb_ == 'b' ? 2 : 16, verb_ == 'X');
            return;
        default:
            BadVerb(self);
    }
}

void State::Float(double v, int bits, const Arg& self) {
    switch (verb_) {
        case 'v':
        case 'g':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
            if (plus_ && v >= 0) out_ += '+';
            AppendFloat(out_, v, bits, verb_, precision_);
            return;
        default:
            BadVerb(self);
    }
}

void State::String(std::string_view v, const Arg& self) {
    switch (verb_) {
        case 'v':
        case 's':
            out_.append(v);
            return;
        case 'q':
            AppendQuoted(out_, v);
            return;
        case 'x':
        case 'X':
            // Two digits per byte with no separator: "hi" becomes 6869.
            for (const char c : v) {
                const auto b = static_cast<unsigned char>(c);
                const char* digits = verb_ == 'X' ? kHexUpper : kHexLower;
                out_ += digits[b >> 4];
                out_ += digits[b & 15];
            }
            return;
        default:
            BadVerb(self);
    }
}

void State::Pointer(const void* p, const Arg& self) {
    switch (verb_) {
        case 'v':
        case 'p':
            // A null pointer reads <nil> only under %v; %p goes on and prints 0x0.
            if (p == nullptr && verb_ == 'v') {
                Nil();
                return;
            }
            out_ += "0x";
            AppendUnsigned(out_, reinterpret_cast<uintptr_t>(p), 16, false);
            return;
        default:
            BadVerb(self);
    }
}

void State::ErrorText(std::string_view text, const Arg& self) {
    // These are the verbs String accepts, so its own bad-verb branch is not taken from here.
    if (verb_ == 'v' || verb_ == 's' || verb_ == 'q' || verb_ == 'x' || verb_ == 'X') {
        String(text, self);
    } else {
        BadVerb(self);
    }
}

void State::Text(std::string_view text, const Arg& self) { ErrorText(text, self); }

void State::Struct(std::span<const Field> fields) {
    out_ += '{';
    bool first = true;
    for (const auto& f : fields) {
        if (!first) out_ += ' ';
        first = false;
        // The setting stays in the State while the fields print, so nested records show their
        // field names as well.
        if (plusV_) {
            out_.append(f.name);
            out_ += ':';
        }
        PrintArg(f.value);
    }
    out_ += '}';
}

std::string Sprintf(std::string_view format, std::span<const Arg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    State st(out);
    // Index of the next argument to use. An explicit index moves it, and later directives carry on
    // from there.
    size_t argNum = 0;
    bool reordered = false;
    const size_t n = format.size();
    size_t i = 0;
    while (i < n) {
        const size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, pct - i));
        i = pct + 1;
        // Flags.
        bool plus = false;
        bool minus = false;
        bool zero = false;
        for (; i < n; ++i) {
            const char c = format[i];
            if (c == '+') {
                plus = true;
            } else if (c == '-') {
                minus = true;
            } else if (c == '0') {
                zero = true;
            } else if (c == ' ' || c == '#') {
                // accepted and ignored
            } else {
                break;
            }
        }
        bool goodIndex = true;
        // Reads an optional one-based [n] at the current position. In "%[2]s" it sets argNum to 1
        // and moves past the bracket. A number out of range, or anything but digits inside, clears
        // goodIndex and still skips the bracket, so the verb can be named in the marker; without a
        // closing bracket the rest of the format is consumed and NOVERB follows.
        auto parseIndex = [&]() {
            if (i < n && format[i] == '[') {
                reordered = true;
                const size_t close = format.find(']', i);
                int idx = 0;
                const auto r = close == std::string_view::npos
                                   ? std::from_chars_result{nullptr, std::errc::invalid_argument}
                                   : std::from_chars(format.data() + i + 1, format.data() + close, idx);
                // The number must end exactly at the bracket, or "[1x]" would pass as 1.
                if (close == std::string_view::npos || r.ec != std::errc() ||
                    r.ptr != format.data() + close || idx < 1 || static_cast<size_t>(idx) > args.size()) {
                    goodIndex = false;
                    i = close == std::string_view::npos ? n : close + 1;
                } else {
                    argNum = static_cast<size_t>(idx - 1);
                    i = close + 1;
                }
            }
        };
        parseIndex();
        int width = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') width = width * 10 + (format[i++] - '0');
        int precision = -1;
        if (i < n && format[i] == '.') {
            ++i;
            // A point without digits means precision 0, unlike no point at all, which leaves -1.
            precision = 0;
            while (i < n && format[i] >= '0' && format[i] <= '9')
                precision = precision * 10 + (format[i++] - '0');
        }
        // The index may also stand after the width and precision, as in "%5[1]d". After a failed
        // first index this is skipped, so that a second one cannot move argNum.
        if (goodIndex) parseIndex();
        if (i >= n) {
            out += "%!(NOVERB)";
            break;
        }
        const char verb = format[i++];
        // "%%" takes no argument, so it is handled before the index and argument checks.
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (!goodIndex) {
            out += "%!";
            out += verb;
            out += "(BADINDEX)";
            continue;
        }
        // For "%d %d" with the single argument 1 the result is "1 %!d(MISSING)".
        if (argNum >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        st.verb_ = verb;
        // With %v a plus asks for field names, with other verbs for a sign, so at most one of the
        // two flags is set.
        st.plusV_ = verb == 'v' && plus;
        st.plus_ = verb != 'v' && plus;
        st.precision_ = precision;
        // Remembers where this argument's text begins, so that its length can be taken and padding
        // inserted in front of it.
        const size_t start = out.size();
        st.PrintArg(args[argNum++]);
        const size_t len = out.size() - start;
        // Width covers the whole rendering, not each element: a list printed as "[1 2]" under %8v
        // gets three spaces in front. A longer text is never cut.
        if (width > 0 && static_cast<size_t>(width) > len) {
            const size_t pad = static_cast<size_t>(width) - len;
            if (minus) {
                out.append(pad, ' ');
            } else {
                out.insert(start, pad, zero ? '0' : ' ');
            }
        }
    }
    // Once any explicit index was used, leftover arguments are not reported, since the format may
    // skip some on purpose. Otherwise "%d" with 1 and "x" gives "1%!(EXTRA string=x)".
    if (!reordered && argNum < args.size()) {
        // The State still holds the last directive's settings, which must not affect the extra
        // values.
        st.verb_ = 'v';
        st.plusV_ = st.plus_ = false;
        st.precision_ = -1;
        out += "%!(EXTRA ";
        for (size_t k = argNum; k < args.size(); ++k) {
            if (k > argNum) out += ", ";
            if (args[k].print == nullptr) {
                out += "<nil>";
                continue;
            }
            out += args[k].typeName();
            out += '=';
            st.PrintArg(args[k]);
        }
        out += ')';
    }
    return out;
}

std::string Sprint(std::span<const Arg> args) {
    std::string out;
    // A fresh State already means plain %v, so nothing needs setting here.
    State st(out);
    for (size_t k = 0; k < args.size(); ++k) {
        // The arguments "a", 1 and 2 give "a1 2": the first pair contains a string, the second
        // does not.
        if (k > 0 && !args[k].isString && !args[k - 1].isString) out += ' ';
        st.PrintArg(args[k]);
    }
    return out;
}

}  // namespace gofmt
