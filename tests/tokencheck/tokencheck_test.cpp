/*
 * Exercises the token check from the inside out: parsing alone, finding the token in a request,
 * the access table, and finally a whole handler chain that must answer with a status and a JSON
 * body. Most tests walk a table of named rows and compare the exact error text, so a changed
 * message fails here too. Tokens come from the test's own minting helpers, except in the last
 * test, which feeds the service's minting to the service's parser. The fixture gathers log output
 * in one string, which tests clear when they need the lines of a single row and otherwise let
 * grow, so as to search everything that was logged.
 */
#include "tokencheck/tokencheck.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "json/json.h"
#include "logging/logging.h"
#include "support/access_table.h"
#include "support/tokens.h"

namespace {

namespace http = boost::beast::http;

using testsupport::At;
using testsupport::B64Url;
using testsupport::Claims;
using testsupport::HS256;
using testsupport::Mint;
using testsupport::RS256;
using testsupport::RsaPublicPem;

// A reference, not a copy: the fixture's key source hands out the same bytes the minting helpers
// sign with by default.
const std::string& kKey = testsupport::kTokenKey;

// Splits the target at the first question mark, so "/p?x=1" gives the path "/p" and the raw query
// "x=1". Without one, find returns npos, and substr(0, npos) takes the whole target as the path.
// The query is left percent-encoded, because decoding it is part of what the tests examine.
rest::Request Post(std::string target) {
    rest::Request r;
    r.method = "POST";
    r.target = target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    // The guard matters: npos + 1 wraps to 0, and the whole target would be copied into the query.
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    return r;
}

rest::Request WithBearer(std::string target, const std::string& token) {
    rest::Request r = Post(std::move(target));
    r.header.set(http::field::authorization, "Bearer " + token);
    return r;
}

// Every logged line is appended to log_ as it comes, with no separator added. check_ is built anew
// for each test, with a key source that returns kKey and the product's access table, and is shared
// because the handler chain takes it too.
class TokenCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::ResetForTesting();
        logging::SetOutput([this](std::string_view line) { log_ += line; });
    }
    // The output function set in SetUp captures this fixture, so it must not stay installed once
    // the fixture is destroyed.
    void TearDown() override { logging::ResetForTesting(); }
    std::string log_;
    std::shared_ptr<const tokencheck::TokenCheck> check_ = std::make_shared<const tokencheck::TokenCheck>(
        [] { return kKey; }, testsupport::ProductAccessTable());
};

// Each row is parsed under kKey and its error text compared whole, which fixes not just that a
// token is refused but which check gets to name the reason.
TEST_F(TokenCheckTest, ParserVerdicts) {
    const std::string valid = Claims("sauth", "server");
    const std::string signedValid = HS256(valid);
    // A well-formed claims segment that no signature here covers; one row puts it between the
    // header and signature of signedValid.
    const std::string otherClaims = B64Url(Claims("uauth", "rootadmin"));
    struct Case {
        std::string name;
        std::string token;
        std::string error;  // empty: accepted
    };
    // Some rows depend on precedence: with both exp and nbf failing, the nbf text is reported, and
    // a bad signature is reported even when the token has also expired. The swapped row keeps
    // everything up to and including the first dot and everything from the last dot on, replacing
    // only the claims. In the "alg none" row the trailing dot makes an empty third segment, so the
    // segment count passes. In the padded row the 15 header bytes encode to 20 characters, which
    // puts the "=" at index 20, the offset in the error.
    const Case cases[] = {
        {"HS256", signedValid, ""},
        {"HS384", Mint(R"({"alg":"HS384"})", valid, kKey, EVP_sha384()), ""},
        {"HS512", Mint(R"({"alg":"HS512"})", valid, kKey, EVP_sha512()), ""},
        {"no time claims", HS256(R"({"type":"sauth"})"), ""},
        {"expired", HS256("{" + At("exp", -60) + "}"), "Token is expired"},
        {"not valid yet", HS256("{" + At("nbf", 3600) + "}"), "Token is not valid yet"},
        {"issued in the future", HS256("{" + At("iat", 3600) + "}"), "Token used before issued"},
        {"exp not a number", HS256(R"({"exp":"tomorrow"})"), "invalid type for claim: exp is not a number"},
        {"later failing check wins", HS256("{" + At("exp", -60) + "," + At("nbf", 3600) + "}"),
         "Token is not valid yet"},
        {"wrong key", HS256(valid, "another-key"), "signature is invalid"},
        {"signature beats time", HS256("{" + At("exp", -60) + "}", "another-key"), "signature is invalid"},
        {"claims swapped under a kept signature",
         signedValid.substr(0, signedValid.find('.') + 1) + otherClaims +
             signedValid.substr(signedValid.rfind('.')),
         "signature is invalid"},
        {"HMAC keyed with the RSA public key", HS256(valid, RsaPublicPem()), "signature is invalid"},
        {"HS512 header over an HS256 MAC", Mint(R"({"alg":"HS512"})", valid, kKey, EVP_sha256()),
         "signature is invalid"},
        {"RS256", RS256(valid), "Unexpected signing method: RS256"},
        {"alg none", B64Url(R"({"alg":"none"})") + "." + B64Url(valid) + ".",
         "Unexpected signing method: none"},
        {"alg missing", Mint(R"({"typ":"JWT"})", valid), "Unexpected signing method: <nil>"},
        {"alg lower case", Mint(R"({"alg":"hs256"})", valid), "Unexpected signing method: hs256"},
        {"two segments", B64Url(R"({"alg":"HS256"})") + "." + B64Url(valid),
         "token contains an invalid number of segments"},
        {"empty", "", "token contains an invalid number of segments"},
        {"padded header", B64Url(R"({"alg":"HS256"})") + "=." + B64Url(valid) + ".x",
         "illegal base64 data at input byte 20"},
        {"claims not an object", HS256(R"(["server"])"),
         "json: cannot unmarshal array into Go value of type jwt.MapClaims"},
    };
    for (const auto& c : cases) {
        const auto [claims, err] = tokencheck::ParseToken(c.token, kKey);
        EXPECT_EQ(err ? err.Text() : "", c.error) << c.name;
    }
    // Parsed once more outside the table, since the loop looks only at errors and not at the
    // claims that come back.
    const auto [claims, err] = tokencheck::ParseToken(signedValid, kKey);
    ASSERT_FALSE(err);
    // TextClaim returns a pointer, null when the claim is not text, so this has to hold before the
    // next line dereferences it.
    ASSERT_NE(tokencheck::TextClaim(claims, "roles"), nullptr);
    EXPECT_EQ(*tokencheck::TextClaim(claims, "roles"), "server");
    EXPECT_EQ(tokencheck::TextClaim(claims, "exp"), nullptr) << "a number is not a text claim";
}

// The key source captures the local string by reference, so changing the string between calls
// changes the key without rebuilding the check. The request stays the same throughout, signed with
// the first key.
TEST_F(TokenCheckTest, KeyIsReadAtEachCallAndAnEmptyKeyAcceptsNothing) {
    const std::string claims = Claims("sauth", "server");
    std::string key = kKey;
    const tokencheck::TokenCheck check([&key] { return key; }, testsupport::ProductAccessTable());
    const rest::Request request = WithBearer("/api/v2/collector/detaileddata", HS256(claims));
    EXPECT_FALSE(check.ValidateReqToken(request).err);

    key = "rotated";
    EXPECT_EQ(check.ValidateReqToken(request).err.Text(),
              "ErrTokenInvalidOrExpired: User provided token invalid, signature is invalid");
    // The path "/x" is in no row of the access table test: this call judges the token only, not
    // whether its role may use the URL.
    EXPECT_FALSE(check.ValidateReqToken(WithBearer("/x", HS256(claims, "rotated"))).err);

    // These tokens are signed with the same empty key the parser is given, so a matching signature
    // is not enough; the error must be about the key itself.
    key.clear();
    EXPECT_EQ(tokencheck::ParseToken(HS256(claims, ""), key).err.Text(), "key is invalid");
    // A check with no key source at all must refuse in the same way as one whose source returns an
    // empty key.
    const tokencheck::TokenCheck keyless(nullptr, {});
    EXPECT_EQ(keyless.ValidateReqToken(WithBearer("/x", HS256(claims, ""))).err.Text(),
              "ErrTokenInvalidOrExpired: User provided token invalid, key is invalid");
}

// Keys come out sorted at both levels, whatever their order in the token. Numbers are printed as
// floating point, so the integer 4102444800 becomes 4.1024448e+09 while 2 stays 2, and a JSON null
// prints as <nil>.
TEST_F(TokenCheckTest, ClaimsPrintAsAMap) {
    const auto [claims, err] = tokencheck::ParseToken(
        HS256(
            R"({"type":"uauth","roles":"readadmin","exp":4102444800,"n":1.5,"l":["a",2],"o":{"b":true,"a":null}})"),
        kKey);
    ASSERT_FALSE(err);
    EXPECT_EQ(gofmt::Sprintf("%v", claims),
              "map[exp:4.1024448e+09 l:[a 2] n:1.5 o:map[a:<nil> b:true] roles:readadmin type:uauth]");
}

// Fixes the order in which the places are searched: the Authorization header, then a form body,
// then the query.
TEST_F(TokenCheckTest, TokenSources) {
    struct Case {
        std::string name;
        std::string target;
        std::string authorization;  // empty: no header
        std::string contentType;
        std::string body;
        std::string token;  // empty: "no token present in request"
    };
    // Query values are unescaped but query names are not: "q.q%2Eq" yields "q.q.q", while
    // "access%5Ftoken" is not recognised. In a form body the escaped name does count. When the
    // query parameter is repeated, the first one is used, and an empty value is the same as no
    // token. The body is read as a form only under the form content type, with or without a
    // charset after it.
    const Case cases[] = {
        {"bearer", "/p", "Bearer abc.def.ghi", "", "", "abc.def.ghi"},
        {"bearer in other case", "/p", "bEARER abc.def.ghi", "", "", "abc.def.ghi"},
        {"no bearer prefix", "/p", "abc.def.ghi", "", "", "abc.def.ghi"},
        {"header wins over the query", "/p?access_token=q.q.q", "Bearer h.h.h", "", "", "h.h.h"},
        {"query", "/p?x=1&access_token=q.q%2Eq&access_token=second", "", "", "", "q.q.q"},
        {"escaped name in the query is not a token", "/p?access%5Ftoken=q.q.q", "", "", "", ""},
        {"form body before query", "/p?access_token=q.q.q", "",
         "application/x-www-form-urlencoded; charset=UTF-8", "a=b&access%5Ftoken=f.f.f", "f.f.f"},
        {"JSON body is no form", "/p", "", "application/json", "access_token=f.f.f", ""},
        {"empty parameter", "/p?access_token=", "", "", "", ""},
        {"nothing", "/p", "", "", "", ""},
    };
    for (const auto& c : cases) {
        rest::Request r = Post(c.target);
        if (!c.authorization.empty()) r.header.set(http::field::authorization, c.authorization);
        if (!c.contentType.empty()) r.header.set(http::field::content_type, c.contentType);
        r.body = c.body;
        const auto [token, err] = tokencheck::ExtractToken(r);
        if (c.token.empty()) {
            EXPECT_EQ(err.Text(), "no token present in request") << c.name;
        } else {
            EXPECT_FALSE(err) << c.name;
            EXPECT_EQ(token, c.token) << c.name;
        }
    }
}

// Runs claims through the parser first, so the access check receives them in the form it gets in
// service, then tests the verdict for a URL and, for some refusals, the log line that tells at
// which step it failed.
TEST_F(TokenCheckTest, AccessTable) {
    struct Case {
        std::string url;
        std::string claims;
        bool allowed;
        std::string logged;  // a line the verdict must leave, if any
    };
    const std::string server = Claims("sauth", "server");
    const std::string readadmin = Claims("uauth", "readadmin");
    const std::string executeadmin = Claims("uauth", "executeadmin");
    const std::string rootadmin = Claims("uauth", "rootadmin");
    // The query plays no part in the verdict, so "setagtscncfg?agent=a&b=c" is judged like the
    // bare path. One trailing slash is tolerated, but a second slash or a further segment is not.
    // The last two rows differ in where they stop: absent roles fail at the roles step, while
    // roles given as an array get as far as the end without a match.
    const Case cases[] = {
        {"/api/v2/collector/detaileddata", server, true, ""},
        {"/api/v1/collector/scnrstart", server, false, "Failed at end "},
        {"/api/v1/collector/removeepoch", server, true, ""},
        {"/api/v2/collector/removeepoch", server, true, ""},
        {"/api/v1/collector/getdefscncfg", readadmin, true, ""},
        {"/api/v1/collector/scnrstop", readadmin, false, ""},
        {"/api/v1/collector/setdefscncfg", readadmin, false, ""},
        {"/api/v1/collector/scnrstart", executeadmin, true, ""},
        {"/api/v1/collector/getallscncfg", executeadmin, true, ""},
        {"/api/v1/collector/delagtscncfg", executeadmin, false, ""},
        {"/api/v1/collector/getscannerrunstatus", rootadmin, true, ""},
        {"/api/v1/collector/scnrstop", rootadmin, true, ""},
        {"/api/v1/collector/setagtscncfg", rootadmin, true, ""},
        {"/api/v2/collector/volumesummary", rootadmin, false, ""},
        {"/api/v1/collector/setagtscncfg?agent=a&b=c", rootadmin, true, ""},
        {"/api/v1/collector/setagtscncfg?agent=a", readadmin, false, ""},
        {"/api/v2/collector/setepoch/", server, true, ""},
        {"/api/v2/collector/setepoch//", server, false, "Failed at val"},
        {"/api/v2/collector/setepoch/extra", server, false, "Failed at val"},
        {"/api/v2/collector", server, false, "Failed at api Perm"},
        {"nopath", server, false, "val: []"},
        {"/api/v2/collector/skipvolume", R"({"type":"sauth"})", false, "Failed at api roles"},
        {"/api/v2/collector/skipvolume", R"({"type":"sauth","roles":["server"]})", false, "Failed at end "},
    };
    for (const auto& c : cases) {
        const auto [claims, err] = tokencheck::ParseToken(HS256(c.claims), kKey);
        ASSERT_FALSE(err) << c.claims;
        // Cleared for each row, or a line left by an earlier refusal could satisfy this row's
        // search.
        log_.clear();
        EXPECT_EQ(check_->ValidateAuthorization(c.url, claims), c.allowed) << c.url << " " << c.claims;
        EXPECT_NE(log_.find("The claims is"), std::string::npos);
        if (!c.logged.empty()) {
            EXPECT_NE(log_.find(c.logged), std::string::npos) << c.url << "\n" << log_;
        }
    }
}

// Stands in for the real endpoint at the end of the chain and records that it was called. It holds
// a reference to the caller's flag, so the flag must outlive the handler.
class FuncHandler : public rest::RestHandler {
  public:
    explicit FuncHandler(bool& reached) : reached_(reached) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request&) override {
        reached_ = true;
        w.WriteHeader(200);
        return {};
    }

  private:
    bool& reached_;
};

TEST_F(TokenCheckTest, AnswersThroughTheChain) {
    bool reached = false;
    // One chain serves all the rows, so anything a row changes, such as the reached flag, has to
    // be reset before the next.
    const rest::Handler handler =
        rest::Adapt(rest::ErrorHandler(std::make_shared<FuncHandler>(reached)),
                    {tokencheck::ValidateAuthToken(check_), rest::ContextErrorAdapter(), rest::Logger("T:"),
                     rest::WithContext()});
    // Stops inside the open detail string; each row appends its own reason and the closing quote,
    // braces and newline.
    const std::string invalidPrefix =
        R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error occurred","detail":"Token validataion failed, ErrTokenInvalidOrExpired: User provided token invalid, )";
    // The raw string ends in a comma, so At supplies the last member and the brace closes the
    // object.
    const std::string expired = HS256(R"({"type":"sauth","roles":"server",)" + At("exp", -60) + "}");
    const std::string rs256 = RS256(Claims("sauth", "server"));
    const std::string server = HS256(Claims("sauth", "server"));
    const std::string badType = HS256(Claims("other", "server"));
    const std::string noType = HS256(R"({"roles":"server"})");
    const std::string readadmin = HS256(Claims("uauth", "readadmin"));
    const std::string accessDenied =
        R"({"error":{"code":"ErrAccessDenied","message":"Access denied","detail":"Permission denied"}})"
        "\n";
    const std::string invalidType =
        R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error occurred","detail":"Invalid token type"}})"
        "\n";
    struct Case {
        std::string name;
        rest::Request request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"no token", Post("/api/v2/collector/detaileddata"), 401,
         invalidPrefix + "no token present in request\"}}\n"},
        {"expired", WithBearer("/api/v2/collector/detaileddata", expired), 401,
         invalidPrefix + "Token is expired\"}}\n"},
        {"RS256", WithBearer("/api/v2/collector/detaileddata", rs256), 401,
         invalidPrefix + "Unexpected signing method: RS256\"}}\n"},
        {"type neither uauth nor sauth", WithBearer("/api/v2/collector/detaileddata", badType), 401,
         invalidType},
        {"no type", WithBearer("/api/v2/collector/detaileddata", noType), 401, invalidType},
        {"role not admitted", WithBearer("/api/v1/collector/setdefscncfg", readadmin), 401, accessDenied},
        {"admitted", WithBearer("/api/v2/collector/detaileddata", server), 200, ""},
        {"admitted from the query", Post("/api/v2/collector/detaileddata?access_token=" + server), 200, ""},
        {"refused from the query", Post("/api/v1/collector/scnrstart?access_token=" + server), 401,
         accessDenied},
        {"remove epoch under v1", WithBearer("/api/v1/collector/removeepoch", server), 200, ""},
    };
    for (const auto& c : cases) {
        reached = false;
        // The handler takes the request by non-const reference, so it gets a copy and the table
        // row stays intact.
        rest::Request r = c.request;
        rest::BufferedResponse w;
        handler(w, r);
        EXPECT_EQ(w.Status(), c.status) << c.name;
        EXPECT_EQ(w.Body(), c.body) << c.name;
        // Checks both directions: a refusal must stop before the endpoint, and an admitted request
        // must reach it.
        EXPECT_EQ(reached, c.status == 200) << c.name;
        if (c.status != 200) {
            EXPECT_EQ(w.Sent()[http::field::content_type], "application/json; charset=UTF-8") << c.name;
        }
    }
    // Searches the log of all the rows above, which is why log_ is not cleared in this test.
    // Neither the header segment nor the signature segment of a token may appear, whether it came
    // in a header or in the query.
    for (const auto& token : {expired, rs256, server, badType, noType, readadmin}) {
        EXPECT_EQ(log_.find(token.substr(0, token.find('.'))), std::string::npos) << log_;
        EXPECT_EQ(log_.find(token.substr(token.rfind('.') + 1)), std::string::npos) << log_;
    }
    EXPECT_EQ(log_.find(kKey), std::string::npos);
    EXPECT_NE(log_.find("access_token=REDACTED"), std::string::npos) << log_;
    EXPECT_NE(log_.find(R"(level="error" msg="/api/v1/collector/scnrstart?access_token=REDACTED")"),
              std::string::npos)
        << "a refusal is logged with the request URL\n"
        << log_;
}

// A refusal's line names the caller's address beside the URL, in both formats; an admitted request
// writes no error line at all.
TEST_F(TokenCheckTest, RefusalNamesTheClientAddress) {
    const std::string server = HS256(Claims("sauth", "server"));
    struct Case {
        std::string name;
        rest::Request request;
        bool refused;
    };
    const Case cases[] = {
        {"no token", Post("/api/v2/collector/detaileddata"), true},
        {"role not admitted",
         WithBearer("/api/v1/collector/setdefscncfg", HS256(Claims("uauth", "readadmin"))), true},
        {"admitted", WithBearer("/api/v2/collector/detaileddata", server), false},
    };
    // Each combination of format and row starts from a reset logger, followed by its own level,
    // sink and format, so nothing carries over from the row before.
    for (const auto format : {logging::LineFormat::Text, logging::LineFormat::Json}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            logging::ResetForTesting();
            // The level "error" with no later updates keeps lower levels out of log_, which lets
            // the test demand exactly one line for a refusal and none for an admitted request.
            logging::SetLevelSource([] { return errs::Result<logging::LevelWatch>{{"error", nullptr}, {}}; });
            logging::SetOutput([this](std::string_view line) { log_ += line; });
            logging::SetLineFormat(format);
            log_.clear();
            rest::Request r = c.request;
            r.remoteAddr = "127.0.0.1:40123";
            EXPECT_EQ(static_cast<bool>(check_->CheckRequest(r)), c.refused);
            if (!c.refused) {
                EXPECT_EQ(log_, "");
                continue;
            }
            ASSERT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1) << log_;
            // The text line is matched whole and holds just the level and the path; the client,
            // module and error fields are looked up in the JSON line.
            if (format == logging::LineFormat::Text) {
                EXPECT_EQ(log_, "level=\"error\" msg=\"" + c.request.path + "\"\n");
                continue;
            }
            std::map<std::string, std::string> got;
            ASSERT_FALSE(json::Unmarshal(log_, got)) << log_;
            EXPECT_EQ(got["msg"], c.request.path);
            EXPECT_EQ(got["client"], "127.0.0.1:40123");
            EXPECT_EQ(got["module"], "AREST");
            EXPECT_EQ(got["level"], "error");
            // Indexing a map creates an empty value for an absent key, so this fails both when the
            // field is missing and when it is empty.
            EXPECT_NE(got["error"], "");
        }
    }
}

}  // namespace

namespace {

// The one test that uses the service's own MintHS256. The token expires 60 seconds from now, and
// the same claims minted under another key must fail on the signature, which shows that the first
// result depends on the key.
TEST(TokenCheckMint, MintedTokensPassTheCheck) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string claims =
        R"({"exp":)" + std::to_string(now + 60) + R"(,"roles":"server","type":"sauth"})";
    auto [parsed, err] =
        tokencheck::ParseToken(tokencheck::MintHS256(claims, "product-key-bytes-0123456789abcd"),
                               "product-key-bytes-0123456789abcd");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(*tokencheck::TextClaim(parsed, "roles"), "server");
    auto [other, oerr] = tokencheck::ParseToken(tokencheck::MintHS256(claims, "another-key"),
                                                "product-key-bytes-0123456789abcd");
    ASSERT_TRUE(oerr);
    EXPECT_EQ(oerr.Text(), "signature is invalid");
}

}  // namespace
