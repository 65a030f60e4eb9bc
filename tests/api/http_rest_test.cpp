/*
 * Drives a real REST server over local HTTP and checks its route table, access table, health
 * route, request metrics and token stage. TestContext builds the context that each test moves into
 * a server. Tests that send requests then call Do, WaitReady and Port in that order, and stop the
 * server at the end. The route table tests read the table without starting the server or expect
 * the start to fail. For the token tests a fixture puts counting handlers behind four routes, so a
 * refusal is checked by its answer and by the handler counts staying unchanged.
 */
#include "api/http_rest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "logging/logging.h"
#include "support/access_table.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/metrics_text.h"
#include "support/temp_dir.h"
#include "support/tokens.h"
#include "tokencheck/tokencheck.h"

namespace {

// Stands in for the handlers of rows whose service the test's server was not given.
class NotServedHere : public rest::RestHandler {
  public:
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& /*r*/) override {
        w.WriteHeader(501);
        return {};
    }
};

// A server of the route table on a free port, with one worker, a journal of its own and no store
// or producer; the rows of the other services answer 501.
api::Context TestContext(metrics::Registry& metrics, tokencheck::KeySource key = nullptr) {
    config::RestSettings settings;
    // Port 0 asks the system for any free port, so the number to connect to must be read from
    // Port() once the server is up.
    settings.port = 0;
    settings.handlerThreads = 4;
    config::PoolSettings pool{1, std::chrono::seconds(0)};
    pool.journalDir = testsupport::DirForProgram();
    auto [c, err] = cal::NewCAL(pool, nullptr, nullptr);
    // An EXPECT and not an ASSERT, because the fatal form contains a plain return and does not
    // compile in a function that returns a value.
    EXPECT_FALSE(err) << err.Text();
    api::Context context{c, std::move(key), settings, metrics};
    context.standIn = [](const api::RouteSpec&) { return std::make_shared<NotServedHere>(); };
    return context;
}

TEST(RouteTable, AllRowsWithTheirWireNames) {
    testsupport::LogCapture log;
    metrics::Registry metrics;
    api::Context context = TestContext(metrics);
    // Keeps its own handle, because the next line moves the context away and the test still has to
    // call Stop at the end.
    auto c = context.cal;
    api::HTTPRest server(std::move(context));
    // The line is written while the server is constructed, so the capture has to exist before
    // that.
    EXPECT_NE(log.Text().find("level=\"debug\" msg=\"NewHTTPRest for Data called\""), std::string::npos)
        << log.Text();
    const auto& rows = server.RouteTable();
    // Fatal on a mismatch, because the checks below index rows up to 17 and would read past the
    // end of a shorter table.
    ASSERT_EQ(rows.size(), 24u);
    // Fixes rows by position as well as content, so inserting or reordering rows fails here. Paths
    // are compared letter for letter, so a changed spelling in the table fails too.
    EXPECT_EQ(rows[4].name, "IsCollectorAlive");
    EXPECT_EQ(rows[4].path, "/api/v2/collector/isalive");
    EXPECT_FALSE(rows[4].token);
    EXPECT_EQ(rows[12].path, "/api/v2/collector/scnregsiter");
    EXPECT_EQ(rows[17].path, "/api/v1/collector/getallagentscantatus");
    std::set<std::string> names;
    std::set<std::string> paths;
    for (const auto& row : rows) {
        names.insert(row.name);
        paths.insert(row.path);
        // Checks both directions at once: the health row must not ask for a token, and no other
        // row may go without one.
        EXPECT_EQ(row.token, row.name != "IsCollectorAlive") << row.name;
    }
    // A set drops duplicates, so 24 entries from 24 rows means no two rows share a name. The next
    // check does the same for paths.
    EXPECT_EQ(names.size(), 24u);
    EXPECT_EQ(paths.size(), 24u);
    c->Stop();
}

// The token check's access table is made from the route table; it must stay the product's table,
// row for row, with the remove-epoch row under both generations of the API.
TEST(RouteTable, AccessTableIsTheProductsTable) {
    metrics::Registry metrics;
    api::Context context = TestContext(metrics);
    auto c = context.cal;
    api::HTTPRest server(std::move(context));
    const std::set<std::string> groups = {"server", "readadmin", "executeadmin", "rootadmin"};
    // Applies to the health row too: it needs no token but must still carry one of the four known
    // groups.
    for (const auto& row : server.RouteTable()) EXPECT_EQ(groups.count(row.group), 1u) << row.name;
    const tokencheck::AccessTable& expected = testsupport::ProductAccessTable();
    // Compares the table the server's token check really holds, while the next line compares a
    // fresh conversion of the routes. A server that built its check from anything else would fail
    // only here.
    EXPECT_EQ(server.TokenCheck().Table(), expected);
    EXPECT_EQ(api::AccessTableOf(server.RouteTable()), expected);
    c->Stop();
}

// A row whose service was not given would answer 404 while its access row stood: the server does
// not start, and says which row.
TEST(RouteTable, ARowWithoutItsServiceKeepsTheServerFromStarting) {
    metrics::Registry metrics;
    api::Context context = TestContext(metrics);
    context.standIn = nullptr;
    auto c = context.cal;
    api::HTTPRest server(std::move(context));
    const errs::Error err = server.Do();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "route VolumeSummaryV1 (/api/v1/collector/volumesummary) has no handler");
    // Still 0 after the failed start, so there is no port a client could connect to.
    EXPECT_EQ(server.Port(), 0);
    c->Stop();
}

TEST(HealthRoute, AnswersWithoutAToken) {
    logging::ResetForTesting();
    logging::SetOutput([](std::string_view) {});
    metrics::Registry metrics;
    api::Context context = TestContext(metrics);
    auto c = context.cal;
    auto server = std::make_shared<api::HTTPRest>(std::move(context));
    ASSERT_FALSE(server->Do());
    // The port was requested as 0, so it is read only after the server reports ready; the requests
    // below depend on that number.
    server->WaitReady();
    const uint16_t port = server->Port();

    auto alive = testsupport::HttpRequest(port, "POST", "/api/v2/collector/isalive");
    EXPECT_EQ(alive.status, 200);
    EXPECT_EQ(alive.body, "");
    // A known path with the wrong method gives 405, which sets it apart from the 404 of an unknown
    // path below.
    EXPECT_EQ(testsupport::HttpRequest(port, "GET", "/api/v2/collector/isalive").status, 405);
    // A trailing slash is not served as the same route but redirected to the path without it.
    auto slash = testsupport::HttpRequest(port, "POST", "/api/v2/collector/isalive/");
    EXPECT_EQ(slash.status, 301);
    EXPECT_EQ(slash.Header("location"), "/api/v2/collector/isalive");
    EXPECT_EQ(testsupport::HttpRequest(port, "POST", "/api/v2/collector/nothing").status, 404);

    server->StopServing();
    c->Stop();
    // Refused at once, not queued by a listening socket nobody serves.
    EXPECT_EQ(testsupport::HttpRequest(port, "POST", "/api/v2/collector/isalive").error,
              "connection refused");
    logging::ResetForTesting();
}

// Every answer of the real server is counted under its route's path and its status; a path that no
// route serves, however it was spelt, counts under the one label for all of them.
TEST(RequestMetrics, AnswersCountedByRouteAndStatus) {
    logging::ResetForTesting();
    logging::SetOutput([](std::string_view) {});
    metrics::Registry metrics;
    api::Context context = TestContext(metrics);
    auto c = context.cal;
    auto server = std::make_shared<api::HTTPRest>(std::move(context));
    ASSERT_FALSE(server->Do());
    server->WaitReady();
    const uint16_t port = server->Port();

    const std::string alive = "/api/v2/collector/isalive";
    const std::string chunks = "/api/v2/collector/detaileddata";
    ASSERT_EQ(testsupport::HttpRequest(port, "POST", alive).status, 200);
    // The query is not part of the route label, so this adds to the same series as the request
    // before it, and the 200 count becomes 2.
    ASSERT_EQ(testsupport::HttpRequest(port, "POST", alive + "?x=1").status, 200);
    ASSERT_EQ(testsupport::HttpRequest(port, "GET", alive).status, 405);
    // The redirect is answered before any route matches, so it counts under "unmatched" and not
    // under the health path.
    ASSERT_EQ(testsupport::HttpRequest(port, "POST", alive + "/").status, 301);
    ASSERT_EQ(testsupport::HttpRequest(port, "POST", "/no/such/path?q=1").status, 404);
    ASSERT_EQ(testsupport::HttpRequest(port, "POST", "/api/v2/collector/%6E%6F").status, 404);
    // Refused by the token stage, without a token.
    const int refused = testsupport::HttpRequest(port, "POST", chunks, "{}").status;
    // Only the class of the status matters here; the exact number received is built into the
    // expected text below.
    ASSERT_GE(refused, 400);

    const std::string family = "collector_http_requests_total";
    // Series are expected in order of route and then status: the two paths begin with a slash and
    // so sort before "unmatched", and 301 comes before 404.
    const std::string expected =
        "# HELP " + family + " Requests answered by the REST API, by route and status.\n" + "# TYPE " +
        family + " counter\n" + family + "{route=\"" + chunks + "\",status=\"" + std::to_string(refused) +
        "\"} 1\n" + family + "{route=\"" + alive + "\",status=\"200\"} 2\n" + family + "{route=\"" + alive +
        "\",status=\"405\"} 1\n" + family + "{route=\"unmatched\",status=\"301\"} 1\n" + family +
        "{route=\"unmatched\",status=\"404\"} 2\n";
    // The counters' family whole; before it, the durations under the same routes, one per answer.
    const std::string page = metrics.Render();
    // The space after the name keeps the search from stopping at a longer family name that begins
    // the same way.
    const size_t counters = page.find("# HELP " + family + " ");
    ASSERT_NE(counters, std::string::npos) << page;
    // The substring runs to the end of the page, so this also proves that nothing follows the
    // counters.
    EXPECT_EQ(page.substr(counters), expected);
    const std::string durations = "collector_http_request_duration_seconds";
    // A reverse search limited to position 0 can match only at the very start, so this is a test
    // that the page begins with the durations.
    EXPECT_EQ(page.rfind("# HELP " + durations + " ", 0), 0u) << page;
    // Seven requests were sent: one to the chunks route, three to the health path (200, 200, 405)
    // and three that matched no route (301, 404, 404).
    const std::pair<std::string, double> perRoute[] = {{chunks, 1}, {alive, 3}, {"unmatched", 3}};
    for (const auto& [route, answers] : perRoute) {
        const std::string labels = "{route=\"" + route + "\"}";
        EXPECT_EQ(testsupport::MetricValue(page, durations + "_count" + labels), answers) << route;
        // Histogram buckets are cumulative, so the +Inf bucket must equal the number of
        // observations.
        EXPECT_EQ(testsupport::MetricValue(page, durations + "_bucket{route=\"" + route + "\",le=\"+Inf\"}"),
                  answers)
            << route;
    }
    // The second HELP line on the page must be the counters' own, which leaves room for exactly
    // two families.
    EXPECT_EQ(counters, page.find("# HELP ", page.find("# HELP ") + 1)) << "no other family: " << page;

    server->StopServing();
    c->Stop();
    logging::ResetForTesting();
}

// Answers 200 and counts the requests that got past the token stage.
class RecordingHandler : public rest::RestHandler {
  public:
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& /*r*/) override {
        // Atomic because server threads add to it while the test thread reads it.
        reached_.fetch_add(1);
        w.WriteHeader(200);
        return {};
    }
    int Reached() const { return reached_.load(); }

  private:
    std::atomic<int> reached_{0};
};

// The real server on a free port, with one route of each role group of the access table given a
// recording handler, so that a refusal can be told apart from a handler that was reached.
class HTTPRestTokens : public ::testing::Test {
  protected:
    struct GroupRoute {
        std::string group;
        std::string name;
    };
    inline static const GroupRoute kGroups[] = {
        {"server", "DetailedData"},
        {"readadmin", "GetDefaultScannerSettings"},
        {"executeadmin", "StartScannerRun"},
        {"rootadmin", "SetDefaultScannerSettings"},
    };

    void SetUp() override {
        logging::ResetForTesting();
        // The sink captures the fixture and is called from server threads as well, hence the lock.
        // TearDown must replace it before the fixture goes away.
        logging::SetOutput([this](std::string_view line) {
            std::lock_guard lock(logMu_);
            log_ += line;
        });
        api::Context context = TestContext(metrics_, [] { return testsupport::kTokenKey; });
        // No service at all: every row's handler is the test's.
        context.cal->Stop();
        context.cal = nullptr;
        for (const auto& g : kGroups) handlers_[g.group] = std::make_shared<RecordingHandler>();
        context.standIn = [this](const api::RouteSpec& row) -> std::shared_ptr<rest::RestHandler> {
            for (const auto& g : kGroups) {
                if (row.name == g.name) return handlers_[g.group];
            }
            // Rows outside kGroups answer 501, so a request that lands on one of them cannot pass
            // for an admitted 200.
            return std::make_shared<NotServedHere>();
        };
        server_ = std::make_shared<api::HTTPRest>(std::move(context));
        // Takes the paths from the server's own table, so the tests name routes only by row name.
        // A row missing from the table fails here instead of sending requests to an empty path.
        for (const auto& g : kGroups) {
            for (const auto& row : server_->RouteTable()) {
                if (row.name == g.name) paths_[g.group] = row.path;
            }
            ASSERT_EQ(paths_.count(g.group), 1u) << g.name;
        }
        ASSERT_FALSE(server_->Do());
        server_->WaitReady();
        port_ = server_->Port();
        ASSERT_NE(port_, 0);
    }

    void TearDown() override {
        // GoogleTest runs TearDown even after a failed SetUp, so the server may be absent. Serving
        // stops before the log sink is reset, while log_ and its mutex still exist.
        if (server_) server_->StopServing();
        if (cal_) cal_->Stop();
        logging::ResetForTesting();
    }

    // Opens a new connection for each request, so no case depends on what an earlier one left
    // behind. The body is always empty.
    testsupport::HttpReply Post(const std::string& target, const testsupport::HttpHeaders& headers = {}) {
        return testsupport::HttpConnection(port_).Request("POST", target, "", headers);
    }

    // A snapshot of all groups, so comparing two of them shows a request that reached the wrong
    // handler as well as one that reached none.
    std::map<std::string, int> Reached() const {
        std::map<std::string, int> counts;
        for (const auto& [group, handler] : handlers_) counts[group] = handler->Reached();
        return counts;
    }

    std::string Log() {
        std::lock_guard lock(logMu_);
        return log_;
    }

    static testsupport::HttpHeaders Bearer(const std::string& token) {
        return {{"Authorization", "Bearer " + token}};
    }

    // Bodies are compared byte for byte, including the newline that ends each one.
    inline static const std::string kAccessDenied =
        R"({"error":{"code":"ErrAccessDenied","message":"Access denied","detail":"Permission denied"}})"
        "\n";
    inline static const std::string kInvalidType =
        R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error occurred","detail":"Invalid token type"}})"
        "\n";
    // The cause is inserted as it stands, without JSON escaping, so it must hold no quotes or
    // backslashes. The rest of the text, spelling included, has to equal what the server sends.
    static std::string Invalid(const std::string& cause) {
        return R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error occurred","detail":"Token validataion failed, ErrTokenInvalidOrExpired: User provided token invalid, )" +
               cause + "\"}}\n";
    }

    metrics::Registry metrics_;
    std::shared_ptr<cal::CAL> cal_;
    std::shared_ptr<api::HTTPRest> server_;
    std::map<std::string, std::shared_ptr<RecordingHandler>> handlers_;
    std::map<std::string, std::string> paths_;  // role group -> path of its route
    uint16_t port_ = 0;
    std::mutex logMu_;
    std::string log_;
};

TEST_F(HTTPRestTokens, EachRoleAgainstEachRoleGroup) {
    struct Role {
        std::string role;
        std::string type;
    };
    // The server role travels in a token of type sauth, the administrator roles in type uauth.
    const Role roles[] = {
        {"server", "sauth"}, {"readadmin", "uauth"}, {"executeadmin", "uauth"}, {"rootadmin", "uauth"}};
    // Group -> the roles it admits: the administrator roles nest, the server role stands apart.
    const std::map<std::string, std::set<std::string>> admits = {
        {"server", {"server"}},
        {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
        {"executeadmin", {"executeadmin", "rootadmin"}},
        {"rootadmin", {"rootadmin"}},
    };
    for (const auto& g : kGroups) {
        for (const auto& role : roles) {
            const std::string what = role.role + " on " + paths_[g.group];
            const bool admitted = admits.at(g.group).count(role.role) > 0;
            // Taken before the request and raised by one only for an admitted role. An
            // executeadmin token on the readadmin route must raise "readadmin" alone; on the
            // rootadmin route nothing may change. Of the 16 pairs, 7 are admitted.
            auto expected = Reached();
            if (admitted) ++expected[g.group];
            const auto reply =
                Post(paths_[g.group], Bearer(testsupport::HS256(testsupport::Claims(role.type, role.role))));
            EXPECT_EQ(reply.error, "") << what;
            EXPECT_EQ(reply.status, admitted ? 200 : 401) << what;
            EXPECT_EQ(reply.body, admitted ? "" : kAccessDenied) << what;
            EXPECT_EQ(Reached(), expected) << what;
        }
    }
}

TEST_F(HTTPRestTokens, RefusalsNeverReachTheHandler) {
    using testsupport::At;
    using testsupport::B64Url;
    using testsupport::HS256;
    const std::string claims = testsupport::Claims("sauth", "server");
    const std::string server = HS256(claims);
    // Left open on purpose: each use appends one time claim and the closing brace.
    const std::string timed = R"({"type":"sauth","roles":"server",)";
    const std::string expired = HS256(timed + At("exp", -60) + "}");
    const std::string notYet = HS256(timed + At("nbf", 3600) + "}");
    const std::string issuedLater = HS256(timed + At("iat", 3600) + "}");
    const std::string wrongKey = HS256(claims, "another-key");
    const std::string rs256 = testsupport::RS256(claims);
    // The final dot leaves an empty signature, so the token still has its three parts and is
    // refused for its method rather than its shape.
    const std::string none = B64Url(R"({"alg":"none","typ":"JWT"})") + "." + B64Url(claims) + ".";
    // Uses the HMAC method the server accepts, but with the text of the RSA public key as the
    // secret. It must fail on the signature like any other wrong key, not on the method.
    const std::string pemKeyed = HS256(claims, testsupport::RsaPublicPem());
    const std::string otherType = HS256(testsupport::Claims("other", "server"));
    // Validly signed and unexpired, so it passes the token checks and is refused as access denied,
    // not as an invalid token.
    const std::string noRoles = HS256(R"({"type":"sauth",)" + At("exp", 3600) + "}");
    const std::string readadmin = HS256(testsupport::Claims("uauth", "readadmin"));
    const std::string detailed = paths_["server"];
    const std::string start = paths_["executeadmin"];
    struct Case {
        std::string name;
        std::string target;
        testsupport::HttpHeaders headers;
        int status;
        std::string body;
        std::string group;  // the group whose handler an admitted request reaches; "" for none
    };
    // Covers refusals by claim time, signature, method, type and role, then the ways a token may
    // arrive: in the access_token query parameter, also after another parameter, or behind
    // "Bearer" in any letter case. The health path answers 200 even with a badly signed token.
    const Case cases[] = {
        {"no token", detailed, {}, 401, Invalid("no token present in request"), ""},
        {"expired", detailed, Bearer(expired), 401, Invalid("Token is expired"), ""},
        {"not valid yet", detailed, Bearer(notYet), 401, Invalid("Token is not valid yet"), ""},
        {"issued in the future", detailed, Bearer(issuedLater), 401, Invalid("Token used before issued"), ""},
        {"wrong key", detailed, Bearer(wrongKey), 401, Invalid("signature is invalid"), ""},
        {"RS256", detailed, Bearer(rs256), 401, Invalid("Unexpected signing method: RS256"), ""},
        {"alg none", detailed, Bearer(none), 401, Invalid("Unexpected signing method: none"), ""},
        {"HMAC keyed with the RSA public key", detailed, Bearer(pemKeyed), 401,
         Invalid("signature is invalid"), ""},
        {"type neither uauth nor sauth", detailed, Bearer(otherType), 401, kInvalidType, ""},
        {"no roles", detailed, Bearer(noRoles), 401, kAccessDenied, ""},
        {"query", detailed + "?access_token=" + server, {}, 200, "", "server"},
        {"query, role not admitted", start + "?access_token=" + server, {}, 401, kAccessDenied, ""},
        {"query, expired",
         detailed + "?x=1&access_token=" + expired,
         {},
         401,
         Invalid("Token is expired"),
         ""},
        {"bearer in lower case", detailed, {{"Authorization", "bearer " + server}}, 200, "", "server"},
        {"bearer in upper case", detailed, {{"Authorization", "BEARER " + server}}, 200, "", "server"},
        {"bearer in mixed case",
         paths_["readadmin"],
         {{"Authorization", "bEaReR " + readadmin}},
         200,
         "",
         "readadmin"},
        {"health without a token", "/api/v2/collector/isalive", {}, 200, "", ""},
        {"health with a broken token", "/api/v2/collector/isalive", Bearer(wrongKey), 200, "", ""},
    };
    for (const auto& c : cases) {
        auto expected = Reached();
        // An empty group leaves the snapshot as it was. That fits the refusals and also the health
        // cases, which answer 200 without touching a recording handler.
        if (!c.group.empty()) ++expected[c.group];
        const auto reply = Post(c.target, c.headers);
        EXPECT_EQ(reply.error, "") << c.name;
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.body) << c.name;
        // Only refusals carry a JSON body; the 200 answers here are empty.
        if (c.status != 200) {
            EXPECT_EQ(reply.Header("content-type"), "application/json; charset=UTF-8") << c.name;
        }
        EXPECT_EQ(Reached(), expected) << c.name;
    }
    // Neither a token nor the key shows in the log, whichever way the token came.
    const std::string log = Log();
    for (const auto& token : {server, expired, wrongKey, rs256, pemKeyed, otherType, noRoles, readadmin}) {
        // Searches for each dot-separated part alone, so a partly logged token is caught too. For
        // "aa.b.c" the parts start at 0, 3 and 5; the last find returns npos, the substring runs
        // to the end, and the loop ends. An empty part would be found in any log, so a token with
        // an empty signature cannot join this list.
        for (size_t start = 0, dot = 0; dot != std::string::npos; start = dot + 1) {
            dot = token.find('.', start);
            EXPECT_EQ(log.find(token.substr(start, dot - start)), std::string::npos) << log;
        }
    }
    EXPECT_EQ(log.find(testsupport::kTokenKey), std::string::npos);
}

}  // namespace
