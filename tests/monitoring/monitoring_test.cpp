// The monitoring files against what the service declares: the rules and the dashboard name only
// metrics of the service's table, the dashboard is a document Grafana imports, and every alert has
// its section in the operator guide.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/json_tree.h"
#include "support/metric_names.h"

namespace {

// The path is taken from SOURCE_DIR, a macro the build has to define. A file that cannot be opened
// gives an empty string and no error, so a caller must check that it got some content.
std::string Read(const std::string& relative) {
    std::ifstream in(std::string(SOURCE_DIR) + "/" + relative);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The alert names of a rules file, in their order.
std::vector<std::string> AlertNames(const std::string& rules) {
    std::vector<std::string> names;
    // regex_match needs the whole line to fit: the name is one run of non-blank characters, and
    // anything after it but blanks, such as a trailing comment, makes the line no match.
    const std::regex alert(R"(^\s*- alert:\s*(\S+)\s*$)");
    std::istringstream in(rules);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, alert)) names.push_back(m[1]);
    }
    return names;
}

// Every query of the dashboard's panels, rows' nested panels included.
void CollectExprs(const testsupport::JsonNode& panels, std::vector<std::string>& out) {
    // A panel's own queries come before those nested in it. The recursion ends where "panels" has
    // no elements, so it counts on a missing key reading as an empty node.
    for (const auto& panel : panels.elements) {
        for (const auto& target : panel["targets"].elements) out.push_back(target["expr"].text);
        CollectExprs(panel["panels"], out);
    }
}

TEST(Monitoring, RulesAndDashboardNameOnlyMetricsOfTheServicesTable) {
    const auto families = testsupport::FamiliesOfDocTable(Read("docs/operations.md"));
    ASSERT_GT(families.size(), 30u);
    for (const char* file : {"monitoring/alerts.yml", "monitoring/dashboard.json"}) {
        const auto names = testsupport::ServiceMetricNames(Read(file));
        // Without a minimum, a file that could not be read would give no names and the loop below
        // would pass having checked nothing.
        EXPECT_GT(names.size(), 5u) << file;
        for (const auto& name : names) {
            EXPECT_TRUE(testsupport::IsSeriesOf(name, families)) << file << " names " << name;
        }
    }
    // The drift check itself: a name outside the table is caught, a histogram's series are not.
    EXPECT_FALSE(testsupport::IsSeriesOf("collector_chunks_applied", families));
    // The ending alone is not enough: "_count" on a family that is no histogram is refused, while
    // "_bucket" on the duration histogram is accepted.
    EXPECT_FALSE(testsupport::IsSeriesOf("collector_journal_bytes_count", families));
    EXPECT_TRUE(testsupport::IsSeriesOf("collector_chunk_apply_duration_seconds_bucket", families));
    // A name inside a label value is picked up too (process_y), but a prefix in the middle of a
    // word is not, so my_collector_z gives nothing.
    EXPECT_EQ(
        testsupport::ServiceMetricNames("rate(collector_x_total{a=\"process_y\"}[5m]) / my_collector_z"),
        (std::set<std::string>{"collector_x_total", "process_y"}));
}

TEST(Monitoring, TheDashboardIsAnImportableDocument) {
    const auto dashboard = testsupport::ParseTree(Read("monitoring/dashboard.json"));
    ASSERT_TRUE(dashboard.has_value());
    const auto& d = *dashboard;
    EXPECT_TRUE(d["schemaVersion"].kind == json::Kind::Int64 ||
                d["schemaVersion"].kind == json::Kind::Uint64);
    EXPECT_GE(d["schemaVersion"].number, 36);
    EXPECT_FALSE(d["title"].text.empty());
    EXPECT_FALSE(d["uid"].text.empty());
    std::set<std::string> variables;
    for (const auto& v : d["templating"]["list"].elements) variables.insert(v["name"].text);
    // The sets must be equal, so a new dashboard variable has to be added here as well.
    EXPECT_EQ(variables, (std::set<std::string>{"datasource", "instance"}));
    std::set<int> ids;
    size_t graphs = 0;
    for (const auto& panel : d["panels"].elements) {
        // insert gives false in its second member for an id already seen, which is how a duplicate
        // shows.
        EXPECT_TRUE(ids.insert(static_cast<int>(panel["id"].number)).second) << panel["title"].text;
        EXPECT_EQ(panel["gridPos"].kind, json::Kind::Object) << panel["title"].text;
        // A row only groups panels; it needs an id and a place, but no data source or queries.
        if (panel["type"].text == "row") continue;
        ++graphs;
        EXPECT_EQ(panel["datasource"]["uid"].text, "${datasource}") << panel["title"].text;
        ASSERT_FALSE(panel["targets"].elements.empty()) << panel["title"].text;
        std::set<std::string> refIds;
        for (const auto& target : panel["targets"].elements) {
            EXPECT_TRUE(refIds.insert(target["refId"].text).second) << panel["title"].text;
            EXPECT_FALSE(target["expr"].text.empty()) << panel["title"].text;
        }
    }
    EXPECT_GT(graphs, 20u);
    std::vector<std::string> exprs;
    CollectExprs(d["panels"], exprs);
    for (const auto& expr : exprs) {
        // Every series is of the instances chosen; `time()` alone is no series.
        for (const auto& name : testsupport::ServiceMetricNames(expr)) {
            // The instance matcher has to follow the name directly and come first in the braces,
            // as in collector_x_total{instance=~"$instance",a="b"}.
            EXPECT_NE(expr.find(name + "{instance=~\"$instance\""), std::string::npos) << expr;
        }
    }
}

TEST(Monitoring, EveryAlertHasItsSectionInTheGuide) {
    const std::string rules = Read("monitoring/alerts.yml");
    const std::string guide = Read("docs/operations.md");
    const auto alerts = AlertNames(rules);
    // The exact count also catches an alert line that AlertNames does not recognise; adding or
    // removing an alert means changing it.
    EXPECT_EQ(alerts.size(), 10u);
    for (const auto& alert : alerts) {
        // The newlines at both ends make the heading match whole, so a longer name that starts the
        // same does not count.
        EXPECT_NE(guide.find("\n### " + alert + "\n"), std::string::npos) << alert;
        std::string anchor = alert;
        // The anchor is the name in lower case, so an alert HighLag would need a runbook ending in
        // #highlag.
        std::transform(anchor.begin(), anchor.end(), anchor.begin(), ::tolower);
        EXPECT_NE(rules.find("runbook: docs/operations.md#" + anchor + "\n"), std::string::npos) << alert;
    }
}

}  // namespace
