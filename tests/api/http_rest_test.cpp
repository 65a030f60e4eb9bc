#include "api/http_rest.h"

#include <gtest/gtest.h>

#include <set>

#include "logging/logging.h"
#include "support/http_client.h"

namespace {

TEST(RouteTable, AllRowsWithTheirWireNames) {
    setenv("COLLECTOR_THREADS", "1", 1);
    auto c = cal::NewCAL();
    unsetenv("COLLECTOR_THREADS");
    api::HTTPRest server(c);
    const auto& rows = server.RouteTable();
    ASSERT_EQ(rows.size(), 24u);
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
        EXPECT_EQ(row.token, row.name != "IsCollectorAlive") << row.name;
    }
    EXPECT_EQ(names.size(), 24u);
    EXPECT_EQ(paths.size(), 24u);
    c->Stop();
}

TEST(HealthRoute, AnswersWithoutAToken) {
    logging::ResetForTesting();
    logging::SetOutputForTesting([](std::string_view) {});
    setenv("COLLECTOR_PORT", "0", 1);
    setenv("COLLECTOR_THREADS", "1", 1);
    auto c = cal::NewCAL();
    auto server = std::make_shared<api::HTTPRest>(c);
    ASSERT_FALSE(server->Do(nullptr));
    server->WaitReady();
    const uint16_t port = server->Port();
    unsetenv("COLLECTOR_PORT");
    unsetenv("COLLECTOR_THREADS");

    auto alive = testsupport::HttpRequest(port, "POST", "/api/v2/collector/isalive");
    EXPECT_EQ(alive.status, 200);
    EXPECT_EQ(alive.body, "");
    EXPECT_EQ(testsupport::HttpRequest(port, "GET", "/api/v2/collector/isalive").status, 405);
    auto slash = testsupport::HttpRequest(port, "POST", "/api/v2/collector/isalive/");
    EXPECT_EQ(slash.status, 301);
    EXPECT_EQ(slash.Header("location"), "/api/v2/collector/isalive");
    EXPECT_EQ(testsupport::HttpRequest(port, "POST", "/api/v2/collector/nothing").status, 404);

    server->StopServing();
    c->Stop();
    // Refused at once, not queued by a listening socket nobody serves.
    EXPECT_EQ(testsupport::HttpRequest(port, "POST", "/api/v2/collector/isalive").error, "connection refused");
    logging::ResetForTesting();
}

}  // namespace
