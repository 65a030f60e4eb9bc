/*
 * Checks how paths and query strings are decoded, with tables of input and expected output. The
 * two decoders treat a broken escape differently: UnescapePath keeps it as text, while
 * UnescapeQuery rejects the whole string. QueryValue builds on the stricter rule and skips a pair
 * it cannot decode.
 */
#include "rest/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using std::nullopt;
using namespace std::string_literals;

// A "%" without two hex digits after it stays, and decoding resumes at the very next character: in
// "/%%41" the first "%" is kept and "%41" becomes "A". A "+" is not a space in a path.
TEST(UrlTest, UnescapePathDecodesWhatItCanAndKeepsTheRest) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"/api/v2/collector/%69salive", "/api/v2/collector/isalive"},
        {"/a%2Fb%2fc", "/a/b/c"},
        {"/%41", "/A"},  // an escape that ends the path
        {"/a+b", "/a+b"},
        {"/50%", "/50%"},
        {"/%4", "/%4"},
        {"/%zz%4g", "/%zz%4g"},
        {"/%%41", "/%A"},
        {"/caf%C3%a9", "/caf\xC3\xA9"},
        {"/caf\xC3\xA9", "/caf\xC3\xA9"},
        {"/%00%FF", "/\0\xFF"s},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rest::UnescapePath(c.in), c.out) << c.in;
}

// One bad escape voids the whole result, so "ok%zz" does not give "ok". An empty input is valid
// and gives an empty string, not nullopt.
TEST(UrlTest, UnescapeQueryRefusesBrokenEscapes) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"a+b", "a b"},
        {"a%2Bb", "a+b"},
        {"%41", "A"},
        {"", ""},
        {"%e2%82%AC", "\xE2\x82\xAC"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"%00", "\0"s},
        {"%", nullopt},
        {"a%4", nullopt},
        {"%g1", nullopt},
        {"%1g", nullopt},
        {"ok%zz", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rest::UnescapeQuery(c.in), c.out) << c.in;
}

// A pair is split at its first "=", and a name without one has an empty value. A ";" makes its
// pair unusable. With kUnescaped, a name that cannot be decoded does not match even its own
// spelling.
TEST(UrlTest, QueryValueTakesTheFirstUsablePair) {
    const struct {
        std::string text;
        std::string name;
        rest::NameMatch match;
        std::optional<std::string> value;
    } cases[] = {
        {"a=1&b=2", "b", rest::NameMatch::kLiteral, "2"},
        {"a=1&a=2", "a", rest::NameMatch::kLiteral, "1"},
        {"a=&a=2", "a", rest::NameMatch::kLiteral, ""},
        {"a&a=2", "a", rest::NameMatch::kLiteral, ""},
        {"a=b=c", "a", rest::NameMatch::kLiteral, "b=c"},
        {"&&a=1&", "a", rest::NameMatch::kLiteral, "1"},
        {"a=x+y%21", "a", rest::NameMatch::kLiteral, "x y!"},
        {"a=%C3%A9", "a", rest::NameMatch::kLiteral, "\xC3\xA9"},
        // Unusable pairs are passed over, not taken as the answer.
        {"a=%zz&a=2", "a", rest::NameMatch::kLiteral, "2"},
        {"a=1;x=2&a=3", "a", rest::NameMatch::kLiteral, "3"},
        {"a=%zz", "a", rest::NameMatch::kLiteral, nullopt},
        {"A=1", "a", rest::NameMatch::kLiteral, nullopt},
        {"x=1", "a", rest::NameMatch::kLiteral, nullopt},
        {"", "a", rest::NameMatch::kLiteral, nullopt},
        // An escaped name is that name only when names are unescaped.
        {"a%5Fb=1", "a_b", rest::NameMatch::kLiteral, nullopt},
        {"a%5Fb=1", "a_b", rest::NameMatch::kUnescaped, "1"},
        {"a+b=1", "a b", rest::NameMatch::kUnescaped, "1"},
        {"a%zz=1&a%zz=2", "a%zz", rest::NameMatch::kUnescaped, nullopt},
        {"a%zz=1", "a%zz", rest::NameMatch::kLiteral, "1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rest::QueryValue(c.text, c.name, c.match), c.value)
            << c.text << " [" << c.name << "] " << static_cast<int>(c.match);
    }
}

}  // namespace
