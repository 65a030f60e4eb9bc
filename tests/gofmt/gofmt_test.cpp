/*
 * Checks a formatter that follows the conventions of Go's fmt package: Sprintf, Sprint and
 * AppendQuoted are run on literals and compared with the exact expected text. The tables cover
 * scalars, containers, errors, durations and a struct that formats itself through a GoFormat hook.
 * Bad verbs or argument counts have to show up as markers in the output. Times depend on the
 * process's zone, so their test sets it through a fixture.
 */
#include "gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "errs/errs.h"
#include "support/zoned_test.h"

namespace {

struct Person {
    std::string Name;
    int Age = 0;
    std::vector<std::string> Tags;
};

// The hook passes names and values every time, and the State decides what to print: the same
// fields give {Ann 41 [a b]} for %v and {Name:Ann Age:41 Tags:[a b]} for %+v.
void GoFormat(gofmt::State& s, const Person& p) {
    const gofmt::State::Field fields[] = {
        {"Name", gofmt::MakeArg(p.Name)},
        {"Age", gofmt::MakeArg(p.Age)},
        {"Tags", gofmt::MakeArg(p.Tags)},
    };
    s.Struct(fields);
}

// Both strings are filled while the table is built, so the loops only compare; the AppendQuoted
// test instead uses got as its input.
struct Case {
    std::string got;
    std::string want;
};

TEST(Sprintf, VerbsAndValues) {
    const Person ann{"Ann", 41, {"a", "b"}};
    const std::vector<Person> people{ann, {"Bo", 7, {}}};
    // Inserted out of order on purpose: the expected output is in key order, a:1 b:2 c:3.
    const std::map<std::string, int> counts{{"b", 2}, {"a", 1}, {"c", 3}};
    const std::map<int, std::vector<int>> nested{{2, {3}}, {1, {1, 2}}};
    const errs::Error none;
    const errs::Error cause = errs::NewText("disk full");
    const std::vector<uint8_t> bytes{104, 105};
    const std::optional<int> absent;
    const Person* nobody = nullptr;
    // Some results depend on the argument's type as well as the verb. %u wraps a negative value at
    // its own width, so -1 gives 4294967295 as int32_t and 18446744073709551615 as int64_t. A byte
    // vector prints as numbers with %v but as text with %s, so 104, 105 becomes "hi".
    const Case cases[] = {
        {gofmt::Sprintf("%d", 42), "42"},
        {gofmt::Sprintf("%d", -7), "-7"},
        {gofmt::Sprintf("%+d", 7), "+7"},
        {gofmt::Sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {gofmt::Sprintf("%u", uint32_t{5}), "5"},
        {gofmt::Sprintf("%u", int32_t{-1}), "4294967295"},
        {gofmt::Sprintf("%u", int64_t{-1}), "18446744073709551615"},
        {gofmt::Sprintf("%s", "abc"), "abc"},
        {gofmt::Sprintf("%s", std::string("x y")), "x y"},
        {gofmt::Sprintf("%v|%t", true, false), "true|false"},
        {gofmt::Sprintf("%x", 255), "ff"},
        {gofmt::Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
        {gofmt::Sprintf("%v %v %v %v %v", 1.5, 1e6, 100000.0, 0.0001, 0.00001),
         "1.5 1e+06 100000 0.0001 1e-05"},
        {gofmt::Sprintf("%.2f", 3.14159), "3.14"},
        {gofmt::Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
        {gofmt::Sprintf("%v", std::vector<int>{}), "[]"},
        {gofmt::Sprintf("%d", std::vector<int>{1, 2}), "[1 2]"},
        {gofmt::Sprintf("%v", counts), "map[a:1 b:2 c:3]"},
        {gofmt::Sprintf("%v", nested), "map[1:[1 2] 2:[3]]"},
        {gofmt::Sprintf("%v", bytes), "[104 105]"},
        {gofmt::Sprintf("%s", bytes), "hi"},
        {gofmt::Sprintf("%v", ann), "{Ann 41 [a b]}"},
        {gofmt::Sprintf("%+v", ann), "{Name:Ann Age:41 Tags:[a b]}"},
        {gofmt::Sprintf("%+v", people), "[{Name:Ann Age:41 Tags:[a b]} {Name:Bo Age:7 Tags:[]}]"},
        {gofmt::Sprintf("%v", &ann), "&{Ann 41 [a b]}"},
        {gofmt::Sprintf("%v", nobody), "<nil>"},
        {gofmt::Sprintf("%v", absent), "<nil>"},
        {gofmt::Sprintf("%v|%s", none, cause), "<nil>|disk full"},
        {gofmt::Sprintf("%v", errs::New(errs::ErrDBAccessFailed, "no rows", cause)),
         "ErrDBAccessFailed: no rows, disk full"},
        {gofmt::Sprintf("%[1]s-%[1]s", "x"), "x-x"},
        {gofmt::Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
        {gofmt::Sprintf("100%%"), "100%"},
        {gofmt::Sprintf("%5d|%-4s|%05d", 42, "ab", 42), "   42|ab  |00042"},
        {gofmt::Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
        {gofmt::Sprintf("%v", std::chrono::minutes(90)), "1h30m0s"},
        {gofmt::Sprintf("%v", std::chrono::microseconds(1500)), "1.5ms"},
        {gofmt::Sprintf("%v", std::chrono::seconds(0)), "0s"},
        {gofmt::Sprintf("%v", std::chrono::nanoseconds(-2500)), "-2.5\xC2\xB5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MismatchesAreMarkedNotDropped) {
    // A mismatch marker names the verb, the argument's type and its value, as in %!d(string=abc).
    // Arguments left over are listed together after the finished text, and formatting carries on
    // past a missing one.
    const Case cases[] = {
        {gofmt::Sprintf("%d", "abc"), "%!d(string=abc)"},
        {gofmt::Sprintf("%s", 5), "%!s(int=5)"},
        {gofmt::Sprintf("%t", 1), "%!t(int=1)"},
        {gofmt::Sprintf("%d", true), "%!d(bool=true)"},
        {gofmt::Sprintf("%d is %s", 3), "3 is %!s(MISSING)"},
        {gofmt::Sprintf("%d", 1, "two", 3), "1%!(EXTRA string=two, int=3)"},
        {gofmt::Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
        {gofmt::Sprintf("tail %"), "tail %!(NOVERB)"},
        {gofmt::Sprintf("%d", errs::NewText("boom")), "%!d(errs::Error=boom)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, PointerVerbPrintsAddress) {
    int x = 0;
    const std::string got = gofmt::Sprintf("%p", &x);
    char want[32];
    // The expected text comes from the C library, whose %p takes a void pointer, hence the cast.
    std::snprintf(want, sizeof(want), "%p", static_cast<void*>(&x));
    EXPECT_EQ(got, want);
    const Person p;
    // With %p even a type that has a GoFormat hook prints as an address. Searching backwards from
    // position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(gofmt::Sprintf("%p", &p).rfind("0x", 0), 0u);
}

// A space goes in only where neither neighbour is a string: 1 and 2 are separated, while "b"
// touches both 2 and 3. Errors do not count as strings, so two of them are separated.
TEST(Sprint, SpacesOnlyBetweenNonStrings) {
    EXPECT_EQ(gofmt::Sprint("a", 1, 2, "b", 3), "a1 2b3");
    EXPECT_EQ(gofmt::Sprint("x", "y"), "xy");
    EXPECT_EQ(gofmt::Sprint(errs::NewText("e1"), errs::NewText("e2")), "e1 e2");
}

TEST(AppendQuoted, EscapesControlAndInvalidBytes) {
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"tab\there", "\"tab\\there\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"bad \xff byte", "\"bad \\xff byte\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"del\x7f", "\"del\\x7f\""},
        {"c1\xC2\x85", "\"c1\\u0085\""},
        {"", "\"\""},
        {"\"a b~\"\x1f", "\"\\\"a b~\\\"\\x1f\""},
    };
    for (const auto& c : cases) {
        // AppendQuoted adds to what the string already holds, so each row needs an empty one.
        std::string out;
        gofmt::AppendQuoted(out, c.got);
        EXPECT_EQ(out, c.want);
    }
}

class TimeFormat : public testsupport::ZonedTest {
  protected:
};

TEST_F(TimeFormat, LocalZoneWithTrimmedFraction) {
    using namespace std::chrono;
    const auto t =
        system_clock::time_point(seconds(1704164645)) + milliseconds(500);  // 2024-01-02 03:04:05.5Z
    // The zone is applied when the value is formatted, so it must be set before each Sprintf. The
    // same instant reads 03:04:05.5 on 2 January in UTC and, five hours behind, 22:04:05.5 on 1
    // January in New York.
    UseZone("UTC");
    EXPECT_EQ(gofmt::Sprintf("%v", t), "2024-01-02 03:04:05.5 +0000 UTC");
    EXPECT_EQ(gofmt::Sprintf("%v", system_clock::time_point(seconds(1704164645))),
              "2024-01-02 03:04:05 +0000 UTC");
    UseZone("America/New_York");
    EXPECT_EQ(gofmt::Sprintf("%v", t), "2024-01-01 22:04:05.5 -0500 EST");
}

}  // namespace
