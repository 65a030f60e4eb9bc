// The built collector scraped by Debian's Prometheus with the repository's alert rules loaded: the
// target is up, the series Prometheus stores are the values the service's own page reported, every
// dashboard query evaluates, and the database stopped fires the alert that says so.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "e2e/process.h"
#include "support/http_client.h"
#include "support/json_tree.h"
#include "support/metric_names.h"
#include "support/metrics_text.h"
#include "support/params.h"
#include "support/ports.h"
#include "support/random.h"
#include "support/stack.h"
#include "support/temp_dir.h"
#include "support/tokens.h"

namespace {

using namespace std::chrono_literals;

// Polled until true, for at most `seconds`.
bool Within(int seconds, const std::function<bool()>& done) {
    // Only the sleeps are counted, ten a second; time spent inside `done` comes on top. The
    // closing call decides the result, so `done` runs once more even after it was true and must
    // bear being repeated.
    for (int i = 0; i < seconds * 10 && !done(); ++i) std::this_thread::sleep_for(100ms);
    return done();
}

// A file that cannot be opened gives "", the same as an empty one, so a caller that needs the
// content has to check for it.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Percent-encodes every byte outside the unreserved set of URLs, so that braces, quotes and spaces
// of a query survive in the target: `up{` becomes `up%7B`.
std::string QueryEscape(std::string_view text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and `c >> 4` must stay within 0
    // to 15 as an index.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Debian's prometheus on loopback, its output in a file; killed and reaped however the test ends,
// and killed by the kernel should the test program itself die first.
class PrometheusProcess {
  public:
    PrometheusProcess(const std::filesystem::path& config, const std::filesystem::path& data,
                      const std::filesystem::path& log, uint16_t port) {
        const std::vector<std::string> args = {
            "prometheus", "--config.file=" + config.string(), "--storage.tsdb.path=" + data.string(),
            "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
        // Points into the strings of `args`, which therefore has to live until the exec.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::execvp("prometheus", argv.data());
            ::_exit(127);
        }
        if (out >= 0) ::close(out);
    }
    // Asks with SIGTERM and allows about ten seconds, 100 polls of 100 ms, before SIGKILL. It
    // returns only after the process is reaped, so nothing writes to the data directory any more
    // when that is removed.
    ~PrometheusProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and reap the same process a second time.
    PrometheusProcess(const PrometheusProcess&) = delete;
    PrometheusProcess& operator=(const PrometheusProcess&) = delete;
    // Tells only that the fork succeeded. A failed exec ends the child with 127 and shows up as
    // the readiness wait in StartPrometheus running out.
    bool Started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// The database stopped for a scope, and started again however the scope ends.
class DatabaseStopped {
  public:
    DatabaseStopped() : stopped_(testsupport::StackCommand("stop mariadb")) {}
    ~DatabaseStopped() { Start(); }
    DatabaseStopped(const DatabaseStopped&) = delete;
    DatabaseStopped& operator=(const DatabaseStopped&) = delete;
    bool Stopped() const { return stopped_; }
    bool Start() {
        // Nothing to undo when the stop command failed or the database was already started again,
        // so the destructor may follow an explicit Start.
        if (!stopped_) return true;
        // When the start command fails, `stopped_` stays true and the destructor tries once more.
        stopped_ = !testsupport::StackCommand("start mariadb");
        return !stopped_;
    }

  private:
    bool stopped_;
};

// Gives a test its own collector process and its own volume in the stack's database. Prometheus is
// not started here: the test calls StartPrometheus when it wants it, and TearDown stops whatever
// was started.
class PrometheusScrape : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
        if (runDir == nullptr || std::getenv("STACK_SCRIPT") == nullptr || std::getenv("DB_URI") == nullptr)
            GTEST_SKIP() << "start the local stack";
        std::filesystem::current_path(runDir);
        const config::Settings settings = config::Load(config::ProcessEnv()).settings;
        keys_ = std::make_unique<crypto::Keys>(settings.keys, params_, params_.ServerKeys());
        store_ = std::make_unique<db::SqlDb>();
        ASSERT_FALSE(store_->Init(*keys_, settings.db));
        // A random name keeps the table and rows of this run apart from those of other runs, and
        // lets TearDown delete just its own. It stays empty if SetUp stops earlier, which TearDown
        // checks.
        volume_ = "e2e-prom-" + testsupport::RandomHex(8);
        ASSERT_FALSE(store_->Files().DropAndCreateFileInfoV2ByVolumeId(volume_));

        proc_ = std::make_unique<e2e::CollectorProcess>(
            std::map<std::string, std::string>{{"COLLECTOR_DIAG_PORT", std::to_string(diagPort_)},
                                               {"COLLECTOR_DIAG_ADDRESS", "127.0.0.1"},
                                               {"COLLECTOR_PORT", std::to_string(restPort_)}},
            runDir);
        ASSERT_TRUE(Within(60, [&] { return Get(diagPort_, "/readyz").status == 200; }))
            << Get(diagPort_, "/readyz").body;
    }
    void TearDown() override {
        // TearDown also runs after SetUp has skipped or failed, so each member may still be null.
        // Prometheus goes first, while the collector it scrapes is still there.
        prometheus_.reset();
        if (proc_) {
            proc_->Signal(SIGTERM);
            EXPECT_EQ(proc_->WaitExit(), 0);
        }
        // Done after the collector has exited, so that it cannot write rows for the volume behind
        // the clean-up, and before ShutDown, because it needs the connections.
        if (store_ && store_->Connections() && !volume_.empty()) {
            (void)store_->Files().DropFileInfoByVolumeId(db::FileTableName(volume_));
            const db::Value volume[] = {volume_};
            (void)store_->Connections()->Exec("DELETE FROM appliedchunks WHERE volumeid = ?", volume);
        }
        if (store_) store_->ShutDown();
    }

    static testsupport::HttpReply Get(uint16_t port, const std::string& target) {
        return testsupport::HttpRequest(port, "GET", target);
    }

    // Prometheus with the repository's rules, each `for:` cut to two seconds so that the test
    // need not wait out the shipped durations; scrapes and rules every second.
    void StartPrometheus() {
        const std::string rules = ReadFile(std::string(SOURCE_DIR) + "/monitoring/alerts.yml");
        ASSERT_FALSE(rules.empty());
        // Only the copy in the temporary directory is changed: `for: 5m` becomes `for: 2s`.
        std::ofstream(dir_.Path() / "alerts.yml")
            << std::regex_replace(rules, std::regex(R"(\bfor: \S+)"), "for: 2s");
        // The job name is what the later query `up{job="collector"}` selects, and the target is
        // the diagnostics port that serves /metrics.
        std::ofstream(dir_.Path() / "prometheus.yml")
            << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            << "rule_files:\n  - " << (dir_.Path() / "alerts.yml").string() << "\n"
            << "scrape_configs:\n  - job_name: collector\n    static_configs:\n"
            << "      - targets: ['127.0.0.1:" << diagPort_ << "']\n";
        prometheus_ = std::make_unique<PrometheusProcess>(
            dir_.Path() / "prometheus.yml", dir_.Path() / "data", dir_.Path() / "prometheus.log", promPort_);
        ASSERT_TRUE(prometheus_->Started());
        ASSERT_TRUE(Within(60, [&] { return Get(promPort_, "/-/ready").status == 200; }))
            << ReadFile(dir_.Path() / "prometheus.log");
    }

    // The `data` of an answer of Prometheus's API that succeeded.
    std::optional<testsupport::JsonNode> Api(const std::string& target) {
        // A refused request, an unreadable body and an answer other than "success" all come back
        // as nullopt, so a polling caller simply tries again.
        const auto reply = Get(promPort_, target);
        if (reply.status != 200) return std::nullopt;
        auto tree = testsupport::ParseTree(reply.body);
        if (!tree || (*tree)["status"].text != "success") return std::nullopt;
        return (*tree)["data"];
    }
    // The value of an instant query that has exactly one series.
    std::optional<double> Query(const std::string& query) {
        const auto data = Api("/api/v1/query?query=" + QueryEscape(query));
        // No series, as before the first scrape, and several series both give nullopt; a query
        // must therefore be narrow enough to select one.
        if (!data || (*data)["result"].elements.size() != 1) return std::nullopt;
        // Prometheus gives a sample as a pair of time and value, the value as text: [12.5,"150"]
        // yields 150.
        const auto& value = (*data)["result"].elements[0]["value"].elements;
        if (value.size() != 2) return std::nullopt;
        return std::stod(value[1].text);
    }
    // The alerts Prometheus holds firing, by name and the dependency they are about.
    std::vector<std::string> Firing() {
        std::vector<std::string> firing;
        const auto data = Api("/api/v1/alerts");
        // An entry of its own instead of an empty list, because empty means that no alert fires: a
        // Prometheus that does not answer must not pass for a quiet one.
        if (!data) return {"(no answer)"};
        for (const auto& alert : (*data)["alerts"].elements) {
            // Leaves out pending alerts, whose condition holds but whose `for:` time has not yet
            // passed.
            if (alert["state"].text != "firing") continue;
            const std::string dependency = alert["labels"]["dependency"].text;
            // Gives "CollectorDatabaseUnreachable/database" with a dependency label, and the bare
            // alert name without one.
            firing.push_back(alert["labels"]["alertname"].text +
                             (dependency.empty() ? "" : "/" + dependency));
        }
        return firing;
    }

    // Builds the JSON body of one chunk for `volume_`. File ids carry the chunk number, so chunk 2
    // starts with "c2-f0" and no two chunks share a file.
    std::string Chunk(int chunkNo, int records) const {
        std::string body = R"({"isinc":false,"runID":7,"volumeID":")" + volume_ + R"(","chunkNo":)" +
                           std::to_string(chunkNo) + R"(,"files":[)";
        for (int i = 0; i < records; ++i) {
            const std::string id = "c" + std::to_string(chunkNo) + "-f" + std::to_string(i);
            body += std::string(i ? "," : "") + R"({"fileid":")" + id +
                    R"(","parentid":"P0","volid":"x","runid":1,"scannerrunid":2,"fileName":")" + id +
                    R"(","old_name":"","isDir":false,"size":10,"action":"Create"})";
        }
        return body + "]}";
    }

    // The ports are fixed before any process starts, since the collector's environment and
    // Prometheus's configuration must name the same one.
    const uint16_t diagPort_ = testsupport::FreePort();
    const uint16_t restPort_ = testsupport::FreePort();
    const uint16_t promPort_ = testsupport::FreePort();
    testsupport::TempDir dir_;  // Prometheus's files and its data; removed after it is killed
    testsupport::FakeParams params_;
    // Declared before `store_`, which is initialised with it, and so destroyed after it.
    std::unique_ptr<crypto::Keys> keys_;
    std::unique_ptr<db::SqlDb> store_;
    std::string volume_;
    std::unique_ptr<e2e::CollectorProcess> proc_;
    std::unique_ptr<PrometheusProcess> prometheus_;
};

TEST_F(PrometheusScrape, SeriesMatchTheServicesPageAndTheDatabaseAlertFires) {
    // An ASSERT inside the helper leaves only the helper; this wrapper makes its failure end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(StartPrometheus());
    // The target turns "up" only after a first successful scrape, so this waits for more than
    // Prometheus's own readiness.
    ASSERT_TRUE(Within(30, [&] {
        const auto data = Api("/api/v1/targets");
        return data && (*data)["activeTargets"].elements.size() == 1 &&
               (*data)["activeTargets"].elements[0]["health"].text == "up";
    })) << Get(promPort_, "/api/v1/targets").body;
    const auto rules = Api("/api/v1/rules");
    ASSERT_TRUE(rules.has_value());
    ASSERT_EQ((*rules)["groups"].elements.size(), 1u);
    // The count has to be changed together with alerts.yml when a rule is added or removed.
    EXPECT_EQ((*rules)["groups"].elements[0]["rules"].elements.size(), 10u);

    // Some ingest, until the service's own page says it is all applied.
    constexpr int kChunks = 6;
    constexpr int kRecords = 25;
    const std::string token =
        testsupport::HS256(testsupport::Claims("sauth", "server"), testsupport::StackProductKey());
    testsupport::HttpConnection conn(restPort_);
    for (int n = 1; n <= kChunks; ++n) {
        const auto reply = conn.Request("POST", "/api/v2/collector/detaileddata", Chunk(n, kRecords),
                                        {{"Authorization", "Bearer " + token}});
        ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
    }
    // Holds the page of the last poll, which is the reference for the comparisons with Prometheus
    // further down.
    std::string page;
    ASSERT_TRUE(Within(30, [&] {
        page = Get(diagPort_, "/metrics").body;
        // The collector was started for this test, so its counter has to reach exactly 6, one for
        // each chunk sent, while the journal has to be empty as well.
        return testsupport::MetricValue(page, "collector_chunks_applied_total") == kChunks &&
               testsupport::MetricValue(page, "collector_journal_chunks") == 0;
    })) << page;

    // What Prometheus stores is what the service reported; nothing moves them any more.
    const std::vector<std::string> series = {
        "collector_chunks_applied_total",
        "collector_records_applied_total",
        "collector_journal_chunks",
        R"(collector_http_requests_total{route="/api/v2/collector/detaileddata",status="200"})",
        "collector_chunk_apply_duration_seconds_count",
        "collector_dependency_ready{dependency=\"database\"}",
    };
    for (const auto& s : series) {
        const auto reported = testsupport::MetricValue(page, s);
        ASSERT_TRUE(reported.has_value()) << s;
        // An empty answer never equals the reported value, so a series not scraped yet, or scraped
        // too early, is just polled again.
        EXPECT_TRUE(Within(30, [&] { return Query(s) == reported; }))
            << s << ": the service reported " << *reported << ", Prometheus has " << Query(s).value_or(-1);
    }
    // 6 chunks of 25 records make 150, so a record lost or counted twice would show.
    EXPECT_EQ(testsupport::MetricValue(page, "collector_records_applied_total"), kChunks * kRecords);
    // Prometheus writes `up` itself for each scrape, so this one is not compared with the
    // service's page.
    EXPECT_EQ(Query("up{job=\"collector\"}"), 1);

    // The monitoring files name only series of the live page, and every panel's query evaluates.
    const auto families = testsupport::FamiliesOfPage(page);
    const std::string dashboardText = ReadFile(std::string(SOURCE_DIR) + "/monitoring/dashboard.json");
    for (const std::string file : {"alerts.yml", "dashboard.json"}) {
        // A series renamed in the service but not in the monitoring files fails here, with the
        // file and the name.
        for (const auto& name :
             testsupport::ServiceMetricNames(ReadFile(std::string(SOURCE_DIR) + "/monitoring/" + file))) {
            EXPECT_TRUE(testsupport::IsSeriesOf(name, families)) << file << " names " << name;
        }
    }
    const auto dashboard = testsupport::ParseTree(dashboardText);
    ASSERT_TRUE(dashboard.has_value());
    size_t queries = 0;
    for (const auto& panel : (*dashboard)["panels"].elements) {
        for (const auto& target : panel["targets"].elements) {
            // Grafana fills in these variables before it sends a query, and Prometheus cannot
            // evaluate them as they stand. `.*` stands for any instance, and `[$__rate_interval]`
            // becomes `[1m]`.
            std::string expr = std::regex_replace(target["expr"].text, std::regex(R"(\$instance)"), ".*");
            expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "1m");
            // Asks only that the query evaluates; an empty result passes too.
            EXPECT_TRUE(Api("/api/v1/query?query=" + QueryEscape(expr)).has_value())
                << panel["title"].text << ": " << expr;
            ++queries;
        }
    }
    // Without a lower bound, a dashboard whose panels were not found would pass with no query
    // checked.
    EXPECT_GT(queries, 30u);

    // A healthy service pages for nothing.
    EXPECT_EQ(Firing(), std::vector<std::string>{});

    {
        // The scope brings the database back even when an assertion leaves the test early;
        // TearDown needs it for its clean-up.
        DatabaseStopped down;
        ASSERT_TRUE(down.Stopped());
        // The whole list is compared, so a second alert firing beside this one fails the check as
        // much as a missing one.
        const std::vector<std::string> want = {"CollectorDatabaseUnreachable/database"};
        EXPECT_TRUE(Within(60, [&] { return Firing() == want; }))
            << testing::PrintToString(Firing()) << Get(diagPort_, "/readyz").body;
        // Started explicitly because the destructor would drop the result of a failed start.
        ASSERT_TRUE(down.Start());
    }
    // Prometheus has to see the recovery in a scrape and evaluate the rule again before the alert
    // goes, hence the polling.
    EXPECT_TRUE(Within(90, [&] { return Firing().empty(); })) << testing::PrintToString(Firing());
    EXPECT_TRUE(Within(30, [&] { return Get(diagPort_, "/readyz").status == 200; }))
        << Get(diagPort_, "/readyz").body;
}

}  // namespace
