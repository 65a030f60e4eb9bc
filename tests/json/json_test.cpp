#include "json/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gofmt/gofmt.h"

namespace {

// Used both as a nested member and as a list element, so failures and nil handling are also
// exercised one level below the top record.
struct Inner {
    std::string Name;
    json::Slice<int64_t> Values;

    JSON_FIELDS(Inner, JSON_FIELD(Name, "name"), JSON_FIELD(Values, "values"))
};

// The order in the field table is the order Marshal and the printer write, and several tests spell
// out the whole output. Adding or moving a field therefore changes those expected strings too.
struct Sample {
    std::string Text;
    bool Flag = false;
    uint32_t U32 = 0;
    int64_t I64 = 0;
    uint64_t U64 = 0;
    std::array<int64_t, 3> Triple{};
    json::Bytes Raw;
    json::Map<json::Bytes> Attrs;
    Inner Nested;
    json::Slice<Inner> List;
    std::string Skip;
    uint32_t Count = 0;

    JSON_FIELDS(Sample, JSON_FIELD(Text, "text"), JSON_FIELD(Flag, "flag"), JSON_FIELD(U32, "u32"),
                JSON_FIELD(I64, "i64"), JSON_FIELD(U64, "u64"), JSON_FIELD(Triple, "triple"),
                JSON_FIELD(Raw, "raw"), JSON_FIELD(Attrs, "attrs"), JSON_FIELD(Nested, "nested"),
                JSON_FIELD(List, "list"), JSON_FIELD_OMITEMPTY(Skip, "skip"),
                JSON_FIELD_OMITEMPTY(Count, "count"))
};

// Two keys that differ only in case: the exact one wins, and a key matching neither exactly goes
// to the first field it folds to.
struct CaseKeys {
    int64_t Lower = 0;
    int64_t Upper = 0;

    JSON_FIELDS(CaseKeys, JSON_FIELD(Lower, "id"), JSON_FIELD(Upper, "ID"))
};

TEST(JsonDecode, AcceptsValuesOfEveryFieldType) {
    Sample s;
    // The numbers sit on the edges of their types: 4294967295 is the largest uint32, and the other
    // two are the int64 minimum and the uint64 maximum. The unknown key holds nested values, so
    // skipping it means skipping a whole subtree.
    const auto err = json::Unmarshal(
        R"({"text":"h\u00e9 \"q\"","flag":true,"u32":4294967295,"i64":-9223372036854775808,
            "u64":18446744073709551615,"triple":[1,-2,3],"raw":"aGk=","attrs":{"user.a":"AQI=","user.b":""},
            "nested":{"name":"n","values":[7]},"list":[{"name":"x"},{"NAME":"y","values":[]}],
            "unknown":{"deep":[1,{"x":null}]},"count":5})",
        s);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s.Text, "h\xC3\xA9 \"q\"");
    EXPECT_TRUE(s.Flag);
    EXPECT_EQ(s.U32, 4294967295u);
    EXPECT_EQ(s.I64, INT64_MIN);
    EXPECT_EQ(s.U64, UINT64_MAX);
    EXPECT_EQ(s.Triple, (std::array<int64_t, 3>{1, -2, 3}));
    EXPECT_EQ(std::string(s.Raw.begin(), s.Raw.end()), "hi");
    // Checked before the lookups, because indexing with a missing key can add an entry and would
    // hide that the key was never decoded.
    ASSERT_EQ(s.Attrs.size(), 2u);
    EXPECT_EQ(s.Attrs["user.a"], (json::Bytes{1, 2}));
    EXPECT_TRUE(s.Attrs["user.b"].empty());
    // An empty base64 string is a present value of no bytes, which is distinct from nil.
    EXPECT_FALSE(s.Attrs["user.b"].IsNil());
    EXPECT_EQ(s.Nested.Name, "n");
    ASSERT_EQ(s.List.size(), 2u);
    // This element spelled its key "NAME", so the value arrives through the case-insensitive
    // match.
    EXPECT_EQ(s.List[1].Name, "y");
    // Element 0 has no "values" key and stays nil; element 1 has an empty array and is empty but
    // not nil.
    EXPECT_TRUE(s.List[0].Values.IsNil());
    EXPECT_FALSE(s.List[1].Values.IsNil());
    EXPECT_EQ(s.Count, 5u);
}

TEST(JsonDecode, AbsentAndNullLeaveZeroValues) {
    Sample s;
    // "attrs" is missing altogether while the other fields checked here are null; both must end in
    // the same state on a new record.
    ASSERT_FALSE(json::Unmarshal(R"({"text":null,"u32":null,"raw":null,"list":null,"nested":null})", s));
    EXPECT_EQ(s.Text, "");
    EXPECT_EQ(s.U32, 0u);
    EXPECT_TRUE(s.Raw.IsNil());
    EXPECT_TRUE(s.List.IsNil());
    EXPECT_TRUE(s.Attrs.IsNil());
}

TEST(JsonDecode, ExactKeyBeforeCaseInsensitive) {
    struct Case {
        const char* body;
        int64_t lower;
        int64_t upper;
    };
    // Traced for the third row: "ID" sets Upper to 1, "id" sets Lower to 2, then "iD" matches
    // neither exactly, folds to Lower as the first declared field and overwrites the 2 with 4.
    const Case cases[] = {
        {R"({"ID":1,"id":2})", 2, 1},
        {R"({"Id":3})", 3, 0},
        {R"({"ID":1,"id":2,"iD":4})", 4, 1},
        {R"({"ID":1})", 0, 1},
    };
    for (const auto& c : cases) {
        CaseKeys k;
        ASSERT_FALSE(json::Unmarshal(c.body, k)) << c.body;
        EXPECT_EQ(k.Lower, c.lower) << c.body;
        EXPECT_EQ(k.Upper, c.upper) << c.body;
    }
}

// Bodies that do not decode into a Sample.
const char* const kMisfits[] = {
    R"({"text":5})",
    R"({"flag":"true"})",
    R"({"flag":1})",
    R"({"u32":-1})",
    R"({"u32":4294967296})",
    R"({"u32":1.5})",
    R"({"u32":1.0})",
    R"({"u32":1e2})",
    R"({"u32":"7"})",
    R"({"i64":9223372036854775808})",
    R"({"u64":18446744073709551616})",
    R"({"triple":{"a":1}})",
    R"({"raw":"aGk"})",
    R"({"raw":"a$k="})",
    R"({"raw":"aG=k"})",
    R"({"raw":5})",
    R"({"attrs":{"x":"not base64!"}})",
    R"({"attrs":[]})",
    R"({"nested":"n"})",
    R"({"list":[{"name":1}]})",
    R"({"list":{}})",
    R"([])",
    R"({"text":"a"} trailing)",
    R"({"text":"a")",
    R"()",
    R"({"list":[{"name":"a"},{"values":[1,"x"]}]})",
    R"({"list":[{"values":[1]},{"values":[1.5]}]})",
    R"({"list":[{"name":"a"},7]})",
};

// Integers are judged by their spelling as well as their value: 1.0 and 1e2 are whole numbers but
// are refused for a uint32, as is 4294967296, one past its maximum.
TEST(JsonDecode, RejectsWhatDoesNotFit) {
    for (const char* body : kMisfits) {
        // A new record per body keeps fields set before one failure out of the next attempt.
        Sample s;
        EXPECT_TRUE(json::Unmarshal(body, s)) << body;
    }
}

// A std::string with room past its end is parsed where it lies, and the parser may read that room:
// what is there must never change the outcome. Bytes that would complete a cut document are left
// there; a string without room (ASan watches its end) must be copied first.
TEST(JsonDecode, TextIsParsedInPlaceOnlyWhenItHasRoomAndAsIfCopied) {
    std::vector<std::string> bodies(std::begin(kMisfits), std::end(kMisfits));
    // Besides the refused bodies, one that decodes and two that break off inside a string and
    // inside a list.
    bodies.push_back(R"({"text":"t","list":[{"name":"x","values":[1,2]}],"count":5})");
    bodies.push_back(R"({"text":"cut)");
    bodies.push_back(R"({"list":[{"name":"x"},)");
    // Holds quotes, closing brackets and a second "text" member, so a parser that took these bytes
    // for part of the document could end with another result or error.
    const std::string garbage = "\"}]}\"}]} 7, \"text\":\"z\"}";
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        Sample copied;
        // A view carries no capacity, so nothing is known about room behind it; this outcome is
        // the reference for both strings below.
        const errs::Error want = json::Unmarshal(std::string_view(body), copied);

        std::string roomy = body;
        while (roomy.size() < body.size() + json::kParsePadding) roomy += garbage;
        // Shrinking by resize keeps the capacity and leaves the old bytes behind the new end,
        // apart from the terminator written there.
        roomy.resize(body.size());
        ASSERT_TRUE(json::ParseText(roomy).padded());
        std::string tight = body;
        // shrink_to_fit is only a request, so the assertion that follows confirms that the room is
        // really gone.
        tight.shrink_to_fit();
        ASSERT_FALSE(json::ParseText(tight).padded());

        for (const std::string* text : {&roomy, &tight}) {
            Sample got;
            const errs::Error err = json::Unmarshal(*text, got);
            EXPECT_EQ(err.Text(), want.Text());
            // The printed form covers each field, so partly filled records left by a failed decode
            // are compared as well.
            EXPECT_EQ(gofmt::Sprintf("%+v", got), gofmt::Sprintf("%+v", copied));
        }
    }
}

// Check is what a route uses instead of Unmarshal when it needs no slice's elements: it must
// refuse exactly what Unmarshal refuses, with the same text, and keep every other field.
TEST(JsonCheck, RefusesWhatUnmarshalRefusesAndKeepsNoElements) {
    for (const char* body : kMisfits) {
        Sample decoded;
        Sample checked;
        const errs::Error want = json::Unmarshal(body, decoded);
        const errs::Error got = json::Check(body, checked);
        // Without this, two empty error texts from two successes would compare equal and pass.
        ASSERT_TRUE(want) << body;
        ASSERT_TRUE(got) << body;
        EXPECT_EQ(got.Text(), want.Text()) << body;
    }

    const char* body =
        R"({"text":"t","u32":7,"raw":"aGk=","attrs":{"user.a":"AQI="},"triple":[1,2,3],
            "nested":{"name":"n","values":[7]},"list":[{"name":"x","values":[1]},{"NAME":"y"}],"count":5})";
    Sample decoded;
    Sample checked;
    ASSERT_FALSE(json::Unmarshal(body, decoded));
    ASSERT_FALSE(json::Check(body, checked));
    EXPECT_EQ(checked.Text, decoded.Text);
    EXPECT_EQ(checked.U32, decoded.U32);
    // Bytes and fixed arrays hold elements too, but they are not slices of records or numbers, and
    // Check must keep them.
    EXPECT_EQ(checked.Raw, decoded.Raw);
    EXPECT_EQ(checked.Attrs, decoded.Attrs);
    EXPECT_EQ(checked.Triple, decoded.Triple);
    EXPECT_EQ(checked.Nested.Name, decoded.Nested.Name);
    EXPECT_EQ(checked.Count, decoded.Count);
    // Shows that the body does hold elements, so the empty list checked next is the work of Check.
    EXPECT_EQ(decoded.List.size(), 2u);
    // Present in the body, so not nil, but holding nothing.
    EXPECT_TRUE(checked.List.empty());
    EXPECT_FALSE(checked.List.IsNil());
    // The rule reaches into nested records: the 7 in "nested" is dropped while the name beside it
    // is kept.
    EXPECT_TRUE(checked.Nested.Values.empty());
}

TEST(JsonDecode, TypeErrorNamesTheField) {
    Sample s;
    // The path joins the keys without list positions, starts at the outermost record, and names
    // the element type int64 rather than the slice.
    const auto err = json::Unmarshal(R"({"list":[{"name":"a"},{"values":["x"]}]})", s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "json: cannot unmarshal string into struct field Sample.list.values of type int64");
}

TEST(JsonDecode, InvalidUtf8IsReplacedNotRefused) {
    Inner in;
    // The byte FF never occurs in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is
    // split because a following b would be read as another digit of the hex escape.
    ASSERT_FALSE(
        json::Unmarshal("{\"name\":\"a\xff"
                        "b\"}",
                        in));
    EXPECT_EQ(in.Name,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(JsonDecode, ArraysKeepTheirLength) {
    Sample s;
    ASSERT_FALSE(json::Unmarshal(R"({"triple":[1,2]})", s));
    EXPECT_EQ(s.Triple, (std::array<int64_t, 3>{1, 2, 0}));
    // Decoding again into the same record replaces the earlier 1, 2, 0, and the surplus 7 is
    // dropped without an error.
    ASSERT_FALSE(json::Unmarshal(R"({"triple":[4,5,6,7]})", s));
    EXPECT_EQ(s.Triple, (std::array<int64_t, 3>{4, 5, 6}));
}

// Parsers are shared between threads and kept between documents: documents of many sizes (a few
// bytes, past the steps the kept capacity grows by, past what is kept at all), parsed by several
// threads at once and each right after the others, all decode to what they hold.
TEST(JsonDecode, DocumentsOfEverySizeFromManyThreads) {
    const std::vector<size_t> counts = {0, 3, 40000, 70000, 300, 1200000, 1, 45000};
    std::vector<std::string> docs;
    for (const size_t n : counts) {
        Sample want;
        want.Text = "doc of " + std::to_string(n);
        // Makes the document with no values say [] rather than null.
        want.Nested.Values = json::Slice<int64_t>::Empty();
        for (size_t i = 0; i < n; ++i) want.Nested.Values.push_back(static_cast<int64_t>(i * 7 % 1000));
        docs.push_back(json::Marshal(want));
    }
    // The threads share docs and counts without a lock because both are complete before the first
    // thread starts and are only read afterwards; this counter is the one thing they write in
    // common.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (size_t k = 0; k < docs.size(); ++k) {
                    // Each thread starts at a different document, so different sizes are in work
                    // at once: thread 3 begins at index 3 and, at k = 7, reads index 10 % 8 = 2.
                    const size_t d = (k + static_cast<size_t>(t)) % docs.size();
                    Sample got;
                    // The last value is recomputed from the fill rule: for 300 values it is 299 *
                    // 7 % 1000 = 93. The guard on the count keeps the index from wrapping below
                    // zero for the empty document.
                    if (json::Unmarshal(docs[d], got) || got.Text != "doc of " + std::to_string(counts[d]) ||
                        got.Nested.Values.size() != counts[d] ||
                        (counts[d] > 2 && got.Nested.Values[counts[d] - 1] !=
                                              static_cast<int64_t>((counts[d] - 1) * 7 % 1000))) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    Sample broken;
    // Half of the 1200000-value document ends inside its array.
    EXPECT_TRUE(json::Unmarshal(docs[5].substr(0, docs[5].size() / 2), broken)) << "a cut document";
    Sample after;
    ASSERT_FALSE(json::Unmarshal(docs[1], after)) << "a parser that failed is still good";
    EXPECT_EQ(after.Nested.Values.size(), 3u);
}

TEST(JsonDecode, Base64Forms) {
    struct Case {
        const char* text;
        const char* want;  // nullptr: must fail
    };
    // Line breaks inside the text are skipped, but padding must be complete and last, and the
    // URL-style '-' is not in the accepted alphabet.
    const Case cases[] = {
        {"", ""},         {"YQ==", "a"},   {"YWI=", "ab"},    {"YWJj", "abc"},       {"YWJj\r\nZA==", "abcd"},
        {"YQ=", nullptr}, {"YQ", nullptr}, {"Y===", nullptr}, {"YQ==YQ==", nullptr}, {"YW-j", nullptr},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        const auto err = json::DecodeBase64(c.text, out);
        if (c.want == nullptr) {
            EXPECT_TRUE(err) << c.text;
        } else {
            ASSERT_FALSE(err) << c.text << ": " << err.Text();
            EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.text;
        }
    }
}

TEST(JsonEncode, FieldOrderOmitemptyAndNil) {
    Sample s;
    // Zero values are written unless the field is marked omitempty, so "skip" and "count" are
    // missing here while "u32" still shows 0.
    EXPECT_EQ(json::Marshal(s),
              R"({"text":"","flag":false,"u32":0,"i64":0,"u64":0,"triple":[0,0,0],"raw":null,"attrs":null,)"
              R"("nested":{"name":"","values":null},"list":null})");
    s.Skip = "x";
    s.Count = 2;
    s.Raw = json::Bytes::Empty();
    s.List = json::Slice<Inner>::Empty();
    s.Attrs.MarkMade();
    // Keys go in as b, a and must come out as a, b. The byte FF encodes to "/w==", which shows the
    // standard alphabet rather than the URL one.
    s.Attrs["b"] = json::Bytes{0xff};
    s.Attrs["a"] = json::Bytes{'h', 'i', '!', '?'};
    EXPECT_EQ(
        json::Marshal(s),
        R"({"text":"","flag":false,"u32":0,"i64":0,"u64":0,"triple":[0,0,0],"raw":"",)"
        R"("attrs":{"a":"aGkhPw==","b":"/w=="},"nested":{"name":"","values":null},"list":[],"skip":"x",)"
        R"("count":2})");
}

struct Optional {
    std::string A;
    std::string B;
    int64_t C = 0;
    JSON_FIELDS(Optional, JSON_FIELD_OMITEMPTY(A, "a"), JSON_FIELD_OMITEMPTY(B, "bee"),
                JSON_FIELD_OMITEMPTY(C, "c"))
};

// Whichever field is written first goes without a comma, whatever was left out before it.
TEST(JsonEncode, OmittedLeadingFields) {
    const struct {
        Optional in;
        std::string want;
    } cases[] = {
        {{}, "{}"},
        {{"x", "", 0}, R"({"a":"x"})"},
        {{"", "y", 0}, R"({"bee":"y"})"},
        {{"", "", -3}, R"({"c":-3})"},
        {{"x", "", 4}, R"({"a":"x","c":4})"},
        {{"x", "y", 4}, R"({"a":"x","bee":"y","c":4})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::Marshal(c.in), c.want);
}

TEST(JsonEncode, StringEscapes) {
    struct Case {
        std::string in;
        std::string want;
    };
    // A cut three-byte sequence gives one replacement per leftover byte, hence two for E2 82. The
    // explicit length 9 carries the string past its embedded NUL, where a plain literal would
    // stop.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"tab\tnl\ncr\r\\", R"("tab\tnl\ncr\r\\")"},
        {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
        {"bad\xff"
         "byte",
         R"("bad\ufffdbyte")"},
        {"cut\xE2\x82", R"("cut\ufffd\ufffd")"},
        {"sep\xE2\x80\xA8", R"("sep\u2028")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        std::string out;
        json::AppendString(out, c.in);
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(JsonEncode, RoundTripKeepsValues) {
    Sample s;
    // Written exactly as Marshal writes, in field order and without spaces, since the comparison
    // is byte for byte. The null "values" must come back as null and not as [].
    const std::string body =
        R"({"text":"t","flag":true,"u32":7,"i64":-5,"u64":9,"triple":[1,2,3],"raw":"AAEC",)"
        R"("attrs":{"k":"dg=="},"nested":{"name":"n","values":[1,2]},"list":[{"name":"a","values":null}],)"
        R"("skip":"s","count":1})";
    ASSERT_FALSE(json::Unmarshal(body, s));
    EXPECT_EQ(json::Marshal(s), body);
}

TEST(JsonPrint, RecordsThroughTheirFieldTables) {
    Inner in{"n", {1, 2}};
    EXPECT_EQ(gofmt::Sprintf("%v", in), "{n [1 2]}");
    EXPECT_EQ(gofmt::Sprintf("%+v", in), "{Name:n Values:[1 2]}");
    Sample s;
    s.Text = "t";
    s.Raw = json::Bytes{104, 105};
    s.Attrs["k"] = json::Bytes{1};
    s.List.push_back(in);
    // Printing uses the member names, not the JSON keys, and does not apply omitempty: Skip and
    // Count appear although they are empty.
    EXPECT_EQ(gofmt::Sprintf("%+v", s),
              "{Text:t Flag:false U32:0 I64:0 U64:0 Triple:[0 0 0] Raw:[104 105] Attrs:map[k:[1]] "
              "Nested:{Name: Values:[]} List:[{Name:n Values:[1 2]}] Skip: Count:0}");
    EXPECT_EQ(gofmt::Sprintf("%s", s.Raw), "hi");
}

// The measure is a bound taken before decoding: it must never count fewer records than a document
// holds, whatever hides inside strings.
TEST(JsonMeasure, BoundsRecordsAndValuesWithoutDecoding) {
    // A node is counted for the root and for each comma, colon and opening bracket outside
    // strings: {"files":[]} gives 1 + 3 = 4. Elements are the direct values of arrays opened at
    // depth two, so an inner array counts as one.
    const struct {
        const char* text;
        size_t elements;
        size_t nodes;
    } cases[] = {
        {R"({"files":[]})", 0, 4},
        {R"({"files":[{},{},{}]})", 3, 9},
        {R"({"files":[ {} , {} ]})", 2, 7},
        {R"({"a":[1,2],"b":[3]})", 3, 8},
        // Brackets, commas and escaped quotes inside strings are text.
        {R"({"files":["[,{\"],\\",{"x":"]"}]})", 2, 7},
        // Deeper arrays are values, not records.
        {R"({"v":{"files":[{},{}]}})", 0, 9},
        {R"({"files":[[{},{}],[]]})", 2, 10},
        // A truncated document counts what it has.
        {R"({"files":[{},{)", 2, 7},
        {"", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const json::DocumentSize size = json::MeasureDocument(c.text);
        EXPECT_EQ(size.memberArrayElements, c.elements);
        EXPECT_EQ(size.nodes, c.nodes);
    }
}

// The measure as a plain scan, one character at a time: what the measure's skipping through strings
// must agree with.
json::DocumentSize MeasureOneByOne(std::string_view text) {
    json::DocumentSize size;
    // The root value, counted even for an empty text.
    size.nodes = 1;
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    bool inMemberArray = false;
    bool expectValue = false;
    for (const char c : text) {
        if (inString) {
            // A backslash shields exactly one character, so after an escaped backslash the next
            // quote does end the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        // Commas at this level are counted here and skip the general count below, which would
        // count them twice. Each one announces a value, and the first character that follows
        // counts it unless it is ']', so [] holds none. That character then falls through, since
        // it may open a string or bracket.
        if (inMemberArray && depth == 2) {
            if (c == ',') {
                ++size.nodes;
                expectValue = true;
                continue;
            }
            if (expectValue && c != ']') {
                ++size.memberArrayElements;
                expectValue = false;
            }
        }
        if (c == '"') inString = true;
        if (c == ',' || c == ':' || c == '{' || c == '[') ++size.nodes;
        if (c == '{' || c == '[') {
            ++depth;
            if (depth == 2 && c == '[') {
                inMemberArray = true;
                expectValue = true;
            }
        }
        if (c == '}' || c == ']') {
            // Random and cut texts can close more than they open; without the guard the unsigned
            // depth would wrap.
            if (depth > 0) --depth;
            if (depth < 2) inMemberArray = false;
        }
    }
    return size;
}

// The measure skips through strings eight bytes at a time and over runs of characters it does not
// count: quotes and backslashes at every offset, escapes split across those steps, values at the
// records' level and texts cut anywhere must all count as the scan counts them.
TEST(JsonMeasure, AgreesWithAScanOfEveryCharacter) {
    // A fixed seed gives the same texts on each run, so a disagreement can be reproduced.
    std::mt19937 random(20261218);
    // Structure and string characters, with long runs of plain text so strings span many steps.
    const std::string alphabet = R"("""\\[]{},:: 1aé)";
    for (int round = 0; round < 20000; ++round) {
        std::string text = R"({"files":[)";
        const size_t length = random() % 96;
        // The 10 is the length of the opening {"files":[ already in the text.
        while (text.size() < length + 10) {
            if (random() % 4 == 0) {
                text.append(random() % 20, 'x');
            } else {
                text += alphabet[random() % alphabet.size()];
            }
        }
        // The second view drops between one character and the whole text from the front, so the
        // scan can start inside a string, at another alignment, or on nothing.
        for (const std::string_view t :
             {std::string_view(text), std::string_view(text).substr(1 + random() % text.size())}) {
            const json::DocumentSize want = MeasureOneByOne(t);
            const json::DocumentSize got = json::MeasureDocument(t);
            ASSERT_EQ(got.memberArrayElements, want.memberArrayElements) << t;
            ASSERT_EQ(got.nodes, want.nodes) << t;
        }
    }
}

// A random valid document: nested arrays and objects of every kind of value, with strings that
// hold the characters the text measure must step over, and whitespace anywhere it may stand.
std::string RandomDocument(std::mt19937& random, int depth) {
    const auto space = [&random] {
        static constexpr std::string_view kSpaces = " \n\t\r";
        return random() % 3 == 0 ? std::string(1, kSpaces[random() % kSpaces.size()]) : std::string();
    };
    const auto text = [&random] {
        static const char* const kPieces[] = {"a", "[",    "]",    "{",   "}", ",",
                                              ":", "\\\"", "\\\\", "\\n", "é", " "};
        std::string s = "\"";
        for (size_t n = random() % 6; n > 0; --n) s += kPieces[random() % std::size(kPieces)];
        return s + "\"";
    };
    const unsigned pick = depth > 4 ? random() % 4 : random() % 7;
    switch (pick) {
        case 0:
            return text();
        case 1:
            return std::to_string(static_cast<int>(random() % 2000) - 1000);
        case 2:
            return random() % 2 ? "1.5e3" : "18446744073709551615";
        case 3:
            return random() % 2 ? "true" : "null";
        case 4:
        case 5: {
            std::string out = "[" + space();
            for (size_t n = random() % 5, i = 0; i < n; ++i) {
                out += (i ? "," + space() : "") + RandomDocument(random, depth + 1) + space();
            }
            return out + "]";
        }
        default: {
            std::string out = "{" + space();
            for (size_t n = random() % 5, i = 0; i < n; ++i) {
                out += (i ? "," + space() : "") + text() + space() + ":" + space() +
                       RandomDocument(random, depth + 1) + space();
            }
            return out + "}";
        }
    }
}

// A document that parses is measured off the parse instead of from its text: the two must agree on
// every valid document, or a chunk the text measure refuses would be taken (or the reverse).
TEST(JsonMeasure, MeasureOffTheParseAgreesWithTheText) {
    std::mt19937 random(20270103);
    auto none = [](const json::Value&) -> errs::Error { return {}; };
    for (int round = 0; round < 5000; ++round) {
        const std::string doc = RandomDocument(random, 0);
        std::optional<json::DocumentSize> got;
        auto admit = [&got](const json::DocumentSize& size) -> errs::Error {
            got = size;
            return {};
        };
        ASSERT_FALSE(json::ParseAndVisit(doc, admit, none)) << doc;
        ASSERT_TRUE(got.has_value()) << doc;
        const json::DocumentSize want = json::MeasureDocument(doc);
        ASSERT_EQ(got->memberArrayElements, want.memberArrayElements) << doc;
        ASSERT_EQ(got->nodes, want.nodes) << doc;
    }
}

// What admit refuses is never decoded, and text that does not parse is never admitted.
TEST(JsonMeasure, AdmitRunsBetweenTheParseAndTheDecode) {
    int admitted = 0;
    auto refuse = [&admitted](const json::DocumentSize& size) -> errs::Error {
        ++admitted;
        return size.memberArrayElements > 2 ? errs::NewText("too many") : errs::Error{};
    };
    Inner doc;
    errs::Error err = json::UnmarshalAdmitted(R"({"values":[1,2,3]})", doc, false, refuse);
    EXPECT_EQ(err.Text(), "too many");
    EXPECT_TRUE(doc.Values.empty());
    // Refused on its measure before its wrong type is met.
    EXPECT_EQ(json::UnmarshalAdmitted(R"({"values":[1,2,"x"]})", doc, false, refuse).Text(), "too many");
    EXPECT_EQ(admitted, 2);

    ASSERT_FALSE(json::UnmarshalAdmitted(R"({"values":[1,2]})", doc, false, refuse));
    ASSERT_EQ(doc.Values.size(), 2u);
    EXPECT_EQ(doc.Values[1], 2);
    EXPECT_EQ(admitted, 3);

    EXPECT_TRUE(json::UnmarshalAdmitted(R"({"values":[1,2,3)", doc, false, refuse));
    EXPECT_EQ(admitted, 3);
}

}  // namespace
