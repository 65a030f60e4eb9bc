/*
 * Drives the HTTP layer in memory, without a socket: a request built by Post goes through a
 * handler chain or a router into a BufferedResponse, whose status, headers and body are then
 * checked. Chain wraps a lambda in the usual adapters, so an error the lambda returns comes out as
 * an answer. The tests of refusals, wrapping order and routing put their own handlers together.
 * Log lines collect in the fixture's log_ through the process-wide logging output, which is reset
 * before and after each test.
 */
#include "rest/rest.h"

#include <gtest/gtest.h>

#include "logging/logging.h"

namespace {

namespace http = boost::beast::http;

// Lets a lambda stand where a RestHandler is wanted. What the lambda captures by reference has to
// live until the last request is served.
class FuncHandler : public rest::RestHandler {
  public:
    explicit FuncHandler(std::function<errs::Error(rest::ResponseWriter&, rest::Request&)> f)
        : f_(std::move(f)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override { return f_(w, r); }

  private:
    std::function<errs::Error(rest::ResponseWriter&, rest::Request&)> f_;
};

// The last adapter is the outermost, so a request passes WithContext, Logger, ContextErrorAdapter
// and ErrorHandler before it reaches f. WithContext has to stay last: the per-request data must
// exist before the others run.
rest::Handler Chain(std::function<errs::Error(rest::ResponseWriter&, rest::Request&)> f) {
    return rest::Adapt(rest::ErrorHandler(std::make_shared<FuncHandler>(std::move(f))),
                       {rest::ContextErrorAdapter(), rest::Logger("Test:"), rest::WithContext()});
}

// Splits at the first question mark: "/p?x=1" gives path "/p" and rawQuery "x=1". Without one the
// path is the whole target and rawQuery stays empty. Nothing is unescaped here.
rest::Request Post(std::string target) {
    rest::Request r;
    r.method = "POST";
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) r.rawQuery = target.substr(target.find('?') + 1);
    return r;
}

class RestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::ResetForTesting();
        // The output function holds a pointer to this fixture, so TearDown has to take it out
        // before the fixture is destroyed.
        logging::SetOutput([this](std::string_view line) { log_ += line; });
    }
    void TearDown() override { logging::ResetForTesting(); }
    std::string log_;
};

TEST_F(RestTest, ErrorValuesBecomeAnswers) {
    struct Case {
        errs::Error err;
        int status;
        std::string contentType;
        std::string body;
    };
    // A coded error gives its own status and fixed message, with the description and its cause
    // joined as the detail: "bad chunk" and "eof" become "bad chunk, eof". An error without a code
    // becomes a 500 with its text as the message, angle brackets escaped. A peer's error passes on
    // its status and body unchanged. Every body ends in a newline.
    const Case cases[] = {
        {errs::New(errs::ErrInvalidInputFormat, "bad chunk", errs::NewText("eof")), 400,
         "application/json; charset=UTF-8",
         R"({"error":{"code":"ErrInvalidInputFormat","message":"Input data format is invalid","detail":"bad chunk, eof"}})"
         "\n"},
        {errs::New(errs::ErrDBAccessFailed, "select"), 429, "application/json; charset=UTF-8",
         R"({"error":{"code":"ErrDBAccessFailed","message":"An unknown error occurred while accessing the database","detail":"select"}})"
         "\n"},
        {errs::NewText("plain <failure>"), 500, "application/json; charset=UTF-8",
         R"({"error":{"code":"ErrInternalError","message":"plain \u003cfailure\u003e","detail":""}})"
         "\n"},
        {errs::PeerServiceErrorT(404, R"({"msg":"no agent"})"), 404, "application/json; charset=UTF-8",
         R"({"msg":"no agent"})"
         "\n"},
        // A plain-text answer shows its text alone, whatever caused it.
        {rest::PlainText(400, "Invalid JSON ", errs::New(errs::ErrInternalError, "eof at 3")), 400,
         "text/plain; charset=utf-8", "Invalid JSON \n"},
        {rest::PlainText(503, "Service is shutting down, chunk not accepted "), 503,
         "text/plain; charset=utf-8", "Service is shutting down, chunk not accepted \n"},
    };
    for (const auto& c : cases) {
        rest::BufferedResponse w;
        rest::Request r = Post("/x");
        // The lambda writes nothing itself, so whatever is in the response comes from the
        // adapters.
        Chain([&](rest::ResponseWriter&, rest::Request&) { return c.err; })(w, r);
        EXPECT_EQ(w.Status(), c.status) << c.err.Text();
        EXPECT_EQ(w.Sent()[http::field::content_type], c.contentType);
        EXPECT_EQ(w.Sent()["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(w.Body(), c.body);
    }
}

TEST_F(RestTest, AnErrorAfterTheAnswerAddsNothing) {
    rest::BufferedResponse w;
    rest::Request r = Post("/x");
    Chain([](rest::ResponseWriter& w, rest::Request&) {
        // The status is already set when the error comes back, so neither the status nor the body
        // may change.
        w.WriteHeader(202);
        return errs::New(errs::ErrInternalError, "late");
    })(w, r);
    EXPECT_EQ(w.Status(), 202);
    EXPECT_EQ(w.Body(), "");
}

TEST_F(RestTest, RefusalInTheErrorSlotIsAnsweredByContextErrorAdapter) {
    bool reached = false;
    auto handler = rest::Adapt(rest::ErrorHandler(std::make_shared<FuncHandler>([&](auto&, auto&) {
                                   reached = true;
                                   return errs::Error();
                               })),
                               {[](rest::Handler next) -> rest::Handler {
                                    return [next](rest::ResponseWriter&, rest::Request& r) {
                                        rest::SetRestHandlerError(
                                            r, errs::New(errs::ErrAccessDenied, "Permission denied"));
                                    };
                                },
                                rest::ContextErrorAdapter(), rest::Logger("Test:"), rest::WithContext()});
    rest::BufferedResponse w;
    rest::Request r = Post("/x");
    handler(w, r);
    EXPECT_FALSE(reached);
    EXPECT_EQ(w.Status(), 401);
    EXPECT_EQ(w.Body(),
              R"({"error":{"code":"ErrAccessDenied","message":"Access denied","detail":"Permission denied"}})"
              "\n");
    EXPECT_FALSE(r.ctx) << "per-request data is discarded at the end";
}

TEST_F(RestTest, StatusLineOnlyForAnExplicitStatus) {
    rest::BufferedResponse w1;
    rest::Request r1 = Post("/x");
    Chain([](rest::ResponseWriter& w, rest::Request&) {
        w.Write("{}");
        return errs::Error();
    })(w1, r1);
    EXPECT_EQ(w1.Status(), 200);
    // Checked before the second request, because log_ keeps growing and that request does write
    // such a line.
    EXPECT_EQ(log_.find("http status="), std::string::npos) << log_;
    rest::BufferedResponse w2;
    rest::Request r2 = Post("/x");
    Chain([](rest::ResponseWriter& w, rest::Request&) {
        w.WriteHeader(202);
        return errs::Error();
    })(w2, r2);
    // The logger quotes the message, so its closing newline appears as a backslash and an n.
    EXPECT_NE(log_.find("msg=\"http status=202(Accepted)\\n\""), std::string::npos) << log_;
}

TEST_F(RestTest, LoggerNeverWritesTokens) {
    rest::BufferedResponse w;
    rest::Request r = Post("/api/v2/collector/isalive?x=1&access_token=eyJsecret.part.sig&y=2");
    r.header.set(http::field::authorization, "Bearer eyJheadersecret.a.b");
    r.header.set(http::field::content_type, "application/json");
    Chain([](auto&, auto&) { return errs::Error(); })(w, r);
    // Both tokens begin with "eyJ", so one search covers the query and the Authorization header.
    // The Content-Type check below shows that headers are logged at all.
    EXPECT_EQ(log_.find("eyJ"), std::string::npos) << log_;
    EXPECT_NE(log_.find("access_token=REDACTED"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Content-Type:[application/json]"), std::string::npos) << log_;
    EXPECT_EQ(rest::RedactedURI("/p?access_token=a&access_token=b"),
              "/p?access_token=REDACTED&access_token=REDACTED");
    // The parameter's name must match whole; one that merely ends in access_token keeps its value.
    EXPECT_EQ(rest::RedactedURI("/p?xaccess_token=a"), "/p?xaccess_token=a");
}

TEST_F(RestTest, AdaptersWrapInOrderLastOutermost) {
    std::string trace;
    auto mark = [&trace](std::string name) -> rest::Adapter {
        return [&trace, name](rest::Handler next) -> rest::Handler {
            return [&trace, name, next](rest::ResponseWriter& w, rest::Request& r) {
                // The opening mark is written on the way in and the closing one after next
                // returns, so the trace shows the nesting: a wraps h first, then b, then c.
                trace += name + "(";
                next(w, r);
                trace += ")";
            };
        };
    };
    auto h = rest::Adapt([&trace](rest::ResponseWriter&, rest::Request&) { trace += "h"; },
                         {mark("a"), mark("b"), mark("c")});
    rest::BufferedResponse w;
    rest::Request r = Post("/");
    h(w, r);
    EXPECT_EQ(trace, "c(b(a(h)))");
}

TEST_F(RestTest, RouterMatchesExactPathsAndMethods) {
    int hits = 0;
    auto router = rest::NewRouter(
        {{"Alive", "POST", "/api/v2/collector/isalive", [&](rest::ResponseWriter& w, rest::Request&) {
              ++hits;
              w.WriteHeader(200);
          }}});
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* location;
        const char* body;
    };
    // A trailing slash is redirected to the path without it, with the query kept. Another method
    // on a known path is 405, and a path that differs only in case is 404. The query plays no part
    // in the match.
    const Case cases[] = {
        {"POST", "/api/v2/collector/isalive", 200, "", ""},
        {"GET", "/api/v2/collector/isalive", 405, "", ""},
        {"POST", "/api/v2/collector/isalive/", 301, "/api/v2/collector/isalive", ""},
        {"POST", "/api/v2/collector/isalive/?a=b", 301, "/api/v2/collector/isalive?a=b", ""},
        {"POST", "/api/v2/collector/IsAlive", 404, "", "404 page not found\n"},
        {"POST", "/api/v2/collector", 404, "", "404 page not found\n"},
        {"POST", "/api/v2/collector/isalive?x=1", 200, "", ""},
    };
    for (const auto& c : cases) {
        rest::BufferedResponse w;
        rest::Request r = Post(c.target);
        r.method = c.method;
        router->Serve(w, r);
        EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
        // An empty expected location also proves that the other answers carry no redirect.
        EXPECT_EQ(w.Sent()[http::field::location], c.location) << c.target;
        EXPECT_EQ(w.Body(), c.body) << c.target;
        if (c.status == 404) {
            EXPECT_EQ(w.Sent()[http::field::content_type], "text/plain; charset=utf-8");
            EXPECT_EQ(w.Sent()["X-Content-Type-Options"], "nosniff");
        }
    }
    // Only the first and last rows reach the handler; redirects and refusals are answered by the
    // router alone.
    EXPECT_EQ(hits, 2);
}

}  // namespace
