// End-to-end ingestion through a running collector: N agents post "Create" chunks of a fresh volume
// over kept-alive connections, and the clock runs from the first post until every row is in the
// volume's table and every chunk has come out on the aggregator topic. In the same run, the same
// number of rows goes into a table of its own by the plainest fast ODBC insert (array-bound, 1,000
// rows an execution), before and after, as the database's own limit.
//
//   set -a; . .stack/env; set +a
//   build-bench/bench/ingest_load --port 8080 --token-file token.txt --concurrency 4
//
// bench/load/ingest_load.sh starts the collector, mints the token and runs this for several N.
//
// With --patient the agents behave as agents do while the collector is in trouble: an answer other
// than 200, or none, is posted again (after its Retry-After, or a short pause) until it is taken or
// the timeout ends, and the run then checks that every chunk is in the table and on the topic.
// scripts/faults runs it this way while it stops and starts the collector and the stack's parts;
// the raw insert is skipped, since the rate of such a run means little. With --settle S, once every
// post is answered the wait for the topic ends when nothing new has come for S seconds, and the run
// reports how many chunks are not whole in the table and on the topic (a fault that is meant to lose
// some, such as a damaged journal, ends that way instead of waiting out the timeout).
// Only 127.0.0.1 is contacted (and the brokers and database of the local stack's settings); every
// wait is bounded by --timeout. The tables made here are dropped here, whatever the outcome.

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "json/json.h"
#include "lifecycle/lifecycle.h"
#include "logging/logging.h"
#include "model/records.h"
#include "raw_insert.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;

constexpr char kPath[] = "/api/v2/collector/detaileddata";
constexpr char kTopic[] = "InsightsEvents";
constexpr char kKey[] = "fileInfo";

struct Options {
    uint16_t port = 0;
    std::string token;
    int concurrency = 1;
    int64_t records = 200000;
    int64_t chunk = 1000;
    int timeoutSeconds = 300;
    bool patient = false;
    int volumes = 1;
    int settleSeconds = 0;  // 0: wait for every chunk until the timeout
};

int Usage() {
    std::fprintf(stderr,
                 "usage: ingest_load --port PORT --token-file FILE [--concurrency N] [--records R]\n"
                 "                   [--chunk C] [--timeout SECONDS] [--patient yes] [--volumes V]\n"
                 "                   [--settle SECONDS]\n"
                 "  R must be a multiple of C and of %d; N is 1..256; the timeout bounds each wait;\n"
                 "  chunk k goes to volume k mod V (V is 1..64); with --settle, the wait for the topic\n"
                 "  ends once every post is answered and nothing new has come for that long.\n",
                 benchsupport::RawInserter::kRowsPerExecute);
    return 2;
}

std::optional<int64_t> Number(const char* text, int64_t lo, int64_t hi) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<Options> Parse(int argc, char** argv) {
    Options o;
    std::string tokenFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* v = argv[i + 1];
        std::optional<int64_t> n;
        if (flag == "--port") {
            if (!(n = Number(v, 1, 65535))) return std::nullopt;
            o.port = static_cast<uint16_t>(*n);
        } else if (flag == "--token-file") {
            tokenFile = v;
        } else if (flag == "--concurrency") {
            if (!(n = Number(v, 1, 256))) return std::nullopt;
            o.concurrency = static_cast<int>(*n);
        } else if (flag == "--records") {
            if (!(n = Number(v, 1, 10000000))) return std::nullopt;
            o.records = *n;
        } else if (flag == "--chunk") {
            if (!(n = Number(v, 1, 100000))) return std::nullopt;
            o.chunk = *n;
        } else if (flag == "--timeout") {
            if (!(n = Number(v, 1, 3600))) return std::nullopt;
            o.timeoutSeconds = static_cast<int>(*n);
        } else if (flag == "--settle") {
            if (!(n = Number(v, 1, 3600))) return std::nullopt;
            o.settleSeconds = static_cast<int>(*n);
        } else if (flag == "--volumes") {
            if (!(n = Number(v, 1, 64))) return std::nullopt;
            o.volumes = static_cast<int>(*n);
        } else if (flag == "--patient") {
            if (std::string_view(v) != "yes" && std::string_view(v) != "no") return std::nullopt;
            o.patient = std::string_view(v) == "yes";
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || o.port == 0 || tokenFile.empty()) return std::nullopt;
    if (o.records % o.chunk != 0 || o.records % benchsupport::RawInserter::kRowsPerExecute != 0)
        return std::nullopt;
    // The token stays off the command line, where any local user could read it.
    std::ifstream in(tokenFile);
    std::getline(in, o.token);
    if (o.token.empty()) {
        std::fprintf(stderr, "ingest_load: no token in %s\n", tokenFile.c_str());
        return std::nullopt;
    }
    return o;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string RandomHex(size_t n) {
    std::mt19937_64 rng{std::random_device{}()};
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
    return s;
}

std::unique_ptr<benchsupport::StackStore> OpenStack(config::Settings settings) {
    logging::ResetForTesting();
    logging::SetOutput([](std::string_view line) {
        if (line.find("level=\"error\"") != std::string_view::npos)
            std::fwrite(line.data(), 1, line.size(), stderr);
    });
    logging::SetLevelSource([]() -> errs::Result<logging::LevelWatch> {
        return {logging::LevelWatch{"error", nullptr}, {}};
    });
    return std::make_unique<benchsupport::StackStore>("ingest_load", std::move(settings));
}

int64_t CountRows(db::SqlDb& store, const std::string& table) {
    auto [rows, err] = store.Connections()->Query("SELECT COUNT(*) FROM `" + table + "`");
    if (err || !rows->Next()) return -1;
    return std::stoll(*rows->Text(0).value);
}

// The numbers of the chunks whose `chunk` rows are all in `table`. Record n of the run has the id
// CreateRecord gives it (a 24-character prefix, then 100000000000 + n) and is in chunk n / chunk + 1.
std::set<int64_t> WholeChunks(db::SqlDb& store, const std::string& table, int64_t chunk) {
    const std::string c = std::to_string(chunk);
    auto [rows, err] = store.Connections()->Query(
        "SELECT FLOOR((CAST(SUBSTRING(fileid, 25) AS UNSIGNED) - 100000000000) / " + c + ") + 1 AS c FROM `" +
        table + "` GROUP BY c HAVING COUNT(*) = " + c);
    std::set<int64_t> whole;
    if (err) return whole;
    while (rows->Next()) {
        const auto text = rows->Text(0).value;
        if (text) whole.insert(std::stoll(*text));
    }
    return whole;
}

// Drops the tables it was given when it goes, however the run ends.
struct TableGuard {
    db::SqlDb& store;
    std::vector<std::string> tables;
    ~TableGuard() {
        for (const auto& t : tables) store.Files().DropFileInfoByVolumeId(t);
    }
};

// Rows a second of the raw array-bound insert into a fresh table of its own; negative on failure.
double RawRate(benchsupport::StackStore& stack, TableGuard& guard, int64_t records) {
    db::SqlDb& store = stack.store;
    const std::string volume = "ingestload-raw-" + RandomHex(12);
    const std::string table = db::FileTableName(volume);
    guard.tables.push_back(table);
    if (errs::Error err = store.Files().DropAndCreateFileInfoV2ByVolumeId(volume)) {
        std::fprintf(stderr, "ingest_load: raw table: %s\n", err.Text().c_str());
        return -1;
    }
    benchsupport::RawInserter raw(stack.settings.db);
    const auto start = Clock::now();
    const bool ok = raw.Insert(table, volume, 0, records);
    const double secs = Seconds(Clock::now() - start);
    if (!ok) {
        std::fprintf(stderr, "ingest_load: raw insert failed\n");
        return -1;
    }
    store.Files().DropFileInfoByVolumeId(table);
    guard.tables.pop_back();
    return static_cast<double>(records) / secs;
}

// One agent's kept-alive connection; each exchange is bounded by `timeout`.
class Agent {
  public:
    Agent(uint16_t port, std::chrono::seconds timeout) : port_(port), timeout_(timeout) {}

    // The status of the answer, or 0 with `error` set; `retryAfter` is the answer's Retry-After in
    // seconds, 0 without one.
    int Post(const Request& req, std::string& error, int& retryAfter) {
        retryAfter = 0;
        beast::error_code ec;
        if (!connected_) {
            stream_.expires_after(timeout_);
            stream_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                  [&](beast::error_code e) { ec = e; });
            Run();
            if (ec) return Fail("connect", ec, error);
            stream_.socket().set_option(asio::ip::tcp::no_delay(true));
            connected_ = true;
        }
        stream_.expires_after(timeout_);
        http::async_write(stream_, req, [&](beast::error_code e, size_t) { ec = e; });
        Run();
        if (ec) return Fail("write", ec, error);
        http::response<http::string_body> res;
        stream_.expires_after(timeout_);
        http::async_read(stream_, buffer_, res, [&](beast::error_code e, size_t) { ec = e; });
        Run();
        if (ec) return Fail("read", ec, error);
        if (!res.keep_alive()) Close();
        if (res.result_int() != 200) error = res.body();
        if (const auto it = res.find(http::field::retry_after); it != res.end()) {
            retryAfter = static_cast<int>(Number(std::string(it->value()).c_str(), 0, 3600).value_or(0));
        }
        return static_cast<int>(res.result_int());
    }
    ~Agent() { Close(); }

  private:
    void Run() {
        ioc_.restart();
        ioc_.run();
    }
    int Fail(const char* what, const beast::error_code& ec, std::string& error) {
        error = std::string(what) + ": " + ec.message();
        Close();
        return 0;
    }
    void Close() {
        if (!connected_) return;
        beast::error_code ignored;
        stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        stream_.close();
        connected_ = false;
    }

    uint16_t port_;
    std::chrono::seconds timeout_;
    asio::io_context ioc_;
    beast::tcp_stream stream_{ioc_};
    beast::flat_buffer buffer_;
    bool connected_ = false;
};

// Reads the aggregator topic from where every partition ends when it is made, so it sees only what
// this run caused, and counts the distinct "fileInfo" chunks of one volume (forwarding is at least
// once, so a chunk may come twice) and the records that came with each.
class TopicWatch {
  public:
    TopicWatch(const std::string& brokers, std::string needle) : needle_(std::move(needle)) {
        char errstr[256];
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), errstr, sizeof(errstr));
        rd_kafka_conf_set(conf, "group.id", "collector-ingest-load", errstr, sizeof(errstr));
        rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof(errstr));
        rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof(errstr));
        // A chunk that has arrived should be seen at once, not at the end of a long poll.
        rd_kafka_conf_set(conf, "fetch.wait.max.ms", "20", errstr, sizeof(errstr));
        // Back soon after the brokers were down; and should the broker have dropped what this
        // reader had not read yet (its retention), the run must say so instead of skipping ahead.
        rd_kafka_conf_set(conf, "reconnect.backoff.ms", "20", errstr, sizeof(errstr));
        rd_kafka_conf_set(conf, "reconnect.backoff.max.ms", "200", errstr, sizeof(errstr));
        rd_kafka_conf_set(conf, "auto.offset.reset", "error", errstr, sizeof(errstr));
        rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof(errstr));
        if (rk_ == nullptr) {
            std::fprintf(stderr, "ingest_load: consumer: %s\n", errstr);
            std::exit(1);
        }
        rd_kafka_topic_t* t = rd_kafka_topic_new(rk_, kTopic, nullptr);
        const rd_kafka_metadata_t* md = nullptr;
        int partitions = 0;
        if (rd_kafka_metadata(rk_, 0, t, &md, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR && md->topic_cnt == 1)
            partitions = md->topics[0].partition_cnt;
        if (md != nullptr) rd_kafka_metadata_destroy(md);
        rd_kafka_topic_destroy(t);
        if (partitions <= 0) {
            std::fprintf(stderr, "ingest_load: topic %s has no partitions on %s\n", kTopic, brokers.c_str());
            std::exit(1);
        }
        rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
        for (int p = 0; p < partitions; ++p) {
            int64_t low = 0;
            int64_t high = 0;
            if (rd_kafka_query_watermark_offsets(rk_, kTopic, p, &low, &high, 10000) !=
                RD_KAFKA_RESP_ERR_NO_ERROR) {
                std::fprintf(stderr, "ingest_load: no watermarks for partition %d\n", p);
                std::exit(1);
            }
            rd_kafka_topic_partition_list_add(list, kTopic, p)->offset = high;
        }
        rd_kafka_assign(rk_, list);
        rd_kafka_topic_partition_list_destroy(list);
    }
    ~TopicWatch() {
        rd_kafka_consumer_close(rk_);
        rd_kafka_destroy(rk_);
    }
    TopicWatch(const TopicWatch&) = delete;
    TopicWatch& operator=(const TopicWatch&) = delete;

    // Reads until `want` distinct chunks of the volume have come or `deadline` or `stop`, or, with a
    // `settle` above zero, once `allPosted` and nothing of the volume has come for `settle`; returns
    // the count and, through `last`, when the last of them was read.
    int64_t Await(int64_t want, Clock::time_point deadline, const std::atomic<bool>& stop,
                  Clock::time_point& last, const std::atomic<bool>& allPosted, Clock::duration settle) {
        std::optional<Clock::time_point> quietSince;
        while (static_cast<int64_t>(records_.size()) < want && !stop.load() && Clock::now() < deadline) {
            if (settle > Clock::duration::zero() && allPosted.load()) {
                if (!quietSince) quietSince = Clock::now();
                if (Clock::now() - *quietSince >= settle) break;
            }
            rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 50);
            if (m == nullptr) continue;
            const bool dropped = m->err == RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET;
            if (Take(m)) {
                last = Clock::now();
                if (quietSince) quietSince = last;
            }
            if (dropped) break;
        }
        return static_cast<int64_t>(records_.size());
    }
    // Goes on reading for `period`, so that a chunk forwarded again after all had come is counted.
    void Linger(Clock::duration period) {
        const auto end = Clock::now() + period;
        while (Clock::now() < end) {
            rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 50);
            if (m == nullptr) continue;
            const bool dropped = m->err == RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET;
            Take(m);
            if (dropped) break;
        }
    }
    // Chunks that came with more records than `want`: forwarded more than once.
    int64_t Over(int64_t want) const {
        return std::count_if(records_.begin(), records_.end(),
                             [want](const auto& c) { return c.second > want; });
    }
    // Chunks that came with fewer records than `want`.
    int64_t Short(int64_t want) const {
        return std::count_if(records_.begin(), records_.end(),
                             [want](const auto& c) { return c.second < want; });
    }
    // Whether chunk `chunkNo` came with at least `want` records.
    bool Whole(int64_t chunkNo, int64_t want) const {
        const auto it = records_.find(chunkNo);
        return it != records_.end() && it->second >= want;
    }

  private:
    // Counts one message of the topic and destroys it; true if it was a chunk of the volume.
    bool Take(rd_kafka_message_t* m) {
        bool counted = false;
        if (m->err == RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET) {
            std::fprintf(stderr,
                         "ingest_load: the broker dropped messages of partition %d before they were "
                         "read: the topic cannot be checked in this run\n",
                         m->partition);
            rd_kafka_message_destroy(m);
            return false;
        }
        const std::string_view value(static_cast<const char*>(m->payload), m->len);
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR && m->key != nullptr &&
            std::string_view(static_cast<const char*>(m->key), m->key_len) == kKey &&
            value.find(needle_) != std::string_view::npos) {
            // Read by hand: a full decode of every message would slow the reader down enough to
            // fall behind the agents.
            const size_t at = value.find(R"("chunkNo":)");
            if (at != std::string_view::npos) {
                const int64_t chunkNo = std::strtoll(value.data() + at + 10, nullptr, 10);
                int64_t files = 0;
                for (size_t f = value.find(R"("fileid":)"); f != std::string_view::npos;
                     f = value.find(R"("fileid":)", f + 1)) {
                    ++files;
                }
                records_[chunkNo] += files;
                counted = true;
            }
        }
        rd_kafka_message_destroy(m);
        return counted;
    }

    rd_kafka_t* rk_ = nullptr;
    std::string needle_;
    std::map<int64_t, int64_t> records_;  // by chunk number
};

}  // namespace

int main(int argc, char** argv) {
    lifecycle::IgnoreBrokenPipes();
    const std::optional<Options> parsed = Parse(argc, argv);
    if (!parsed) return Usage();
    const Options& o = *parsed;
    config::Settings settings = config::Load(config::ProcessEnv()).settings;
    const std::string brokers = settings.kafka.uri;
    if (brokers.empty() || settings.db.uri.empty()) {
        std::fprintf(stderr, "ingest_load: source the local stack's env (KAFKA_URI, DB_URI) first\n");
        return 2;
    }
    const auto timeout = std::chrono::seconds(o.timeoutSeconds);
    const int64_t chunks = o.records / o.chunk;
    const auto stack = OpenStack(std::move(settings));
    db::SqlDb& store = stack->store;
    TableGuard guard{store, {}};

    const double rawBefore = o.patient ? 0 : RawRate(*stack, guard, o.records);
    if (rawBefore < 0) return 1;

    // The volumes share a prefix, which is what the reader looks for; chunk numbers are unique
    // across them.
    const std::string volume = "ingestload-" + RandomHex(12);
    auto volumeOf = [&](int64_t k) {
        return o.volumes == 1 ? volume : volume + "-" + std::to_string(k % o.volumes);
    };
    // Assigned at the high watermarks before the first post, so no chunk of this run is missed (and
    // made before the volumes' tables, since it ends the run when the brokers do not answer).
    TopicWatch watch(brokers, volume);
    std::vector<std::string> tables;
    for (int v = 0; v < o.volumes; ++v) {
        tables.push_back(db::FileTableName(volumeOf(v)));
        guard.tables.push_back(tables.back());
        if (errs::Error err = store.Files().DropAndCreateFileInfoV2ByVolumeId(volumeOf(v))) {
            std::fprintf(stderr, "ingest_load: volume table: %s\n", err.Text().c_str());
            return 1;
        }
    }

    // The agents' requests, made before the clock starts: building them is the agents' work, not
    // the collector's.
    std::vector<Request> requests;
    requests.reserve(static_cast<size_t>(chunks));
    size_t bodyBytes = 0;
    for (int64_t k = 0; k < chunks; ++k) {
        model::FilesBulkDataJSON c;
        c.IsInc = false;
        c.RunID = 1;
        c.VolID = volumeOf(k);
        c.ChunkNo = k + 1;
        std::vector<model::FileJSON> files;
        files.reserve(static_cast<size_t>(o.chunk));
        for (int64_t i = 0; i < o.chunk; ++i)
            files.push_back(benchsupport::CreateRecord(c.VolID, k * o.chunk + i, "root"));
        c.Files = std::move(files);
        Request req{http::verb::post, kPath, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(o.port));
        req.set(http::field::authorization, "Bearer " + o.token);
        req.set(http::field::content_type, "application/json");
        req.keep_alive(true);
        req.body() = json::Marshal(c);
        req.prepare_payload();
        bodyBytes += req.body().size();
        requests.push_back(std::move(req));
    }

    std::atomic<bool> failed{false};
    std::atomic<bool> allPosted{false};
    Clock::time_point lastChunkSeen{};
    int64_t chunksSeen = 0;

    const auto start = Clock::now();
    const auto deadline = start + timeout;
    std::thread reader([&] {
        chunksSeen = watch.Await(chunks, deadline, failed, lastChunkSeen, allPosted,
                                 std::chrono::seconds(o.settleSeconds));
    });

    // The health route, asked every 10 ms on a connection of its own until every chunk has come
    // out on the topic: what a monitor would see of the service while it ingests.
    std::atomic<bool> posting{true};
    std::vector<double> healthMs;
    std::vector<Clock::time_point> healthAsked;  // when each answered probe was sent
    std::thread prober([&] {
        Agent monitor(o.port, std::chrono::seconds(10));
        Request req{http::verb::post, "/api/v2/collector/isalive", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(o.port));
        req.keep_alive(true);
        req.prepare_payload();
        while (posting.load()) {
            std::string error;
            int retryAfter = 0;
            const auto t0 = Clock::now();
            if (monitor.Post(req, error, retryAfter) == 200) {
                healthMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                healthAsked.push_back(t0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    std::atomic<int64_t> next{0};
    std::atomic<int64_t> refused{0};     // 503s, in a patient run
    std::atomic<int64_t> unanswered{0};  // other failed posts, in a patient run
    std::mutex errMu;
    std::string firstError;
    std::vector<std::thread> agents;
    for (int a = 0; a < o.concurrency; ++a) {
        agents.emplace_back([&] {
            Agent agent(o.port, std::min(timeout, std::chrono::seconds(60)));
            for (int64_t k = next.fetch_add(1); k < chunks && !failed.load(); k = next.fetch_add(1)) {
                for (;;) {
                    std::string error;
                    int retryAfter = 0;
                    const int status = agent.Post(requests[static_cast<size_t>(k)], error, retryAfter);
                    if (status == 200) break;
                    if (!o.patient || Clock::now() >= deadline) {
                        std::lock_guard lock(errMu);
                        if (firstError.empty())
                            firstError = "chunk " + std::to_string(k + 1) + ": status " +
                                         std::to_string(status) + " " + error;
                        failed = true;
                        break;
                    }
                    ++(status == 503 ? refused : unanswered);
                    std::this_thread::sleep_for(retryAfter > 0 ? std::chrono::milliseconds(1000 * retryAfter)
                                                               : std::chrono::milliseconds(200));
                }
                if (Clock::now() >= deadline) failed = true;
            }
        });
    }
    for (auto& t : agents) t.join();
    const auto posted = Clock::now();
    allPosted = true;
    reader.join();
    // No probe is asked from here on; the prober is joined after the count, so that the run's end
    // does not wait out its pause between probes.
    posting = false;
    // Every chunk is published only after its rows are committed, so once all have been read the
    // count is expected to be complete already; it is still checked, and waited for if not.
    int64_t rows = -1;
    Clock::time_point counted{};
    while (!failed.load() && chunksSeen == chunks && Clock::now() < deadline) {
        counted = Clock::now();
        rows = 0;
        for (const auto& t : tables) rows += CountRows(store, t);
        if (rows == o.records) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    prober.join();
    // A fault run also counts the chunks that came more than once: a chunk forwarded again late
    // (a retried send) would come after the others.
    if (o.patient && chunksSeen == chunks) watch.Linger(std::chrono::seconds(3));
    const int64_t duplicated = watch.Over(o.chunk);
    // The tail by phase: while the agents post, the I/O thread also reads their bodies and the
    // handler threads check and journal them; after, only the workers, the store and the forwards
    // are busy.
    std::vector<double> whilePosting, afterPosting;
    for (size_t i = 0; i < healthMs.size(); ++i)
        (healthAsked[i] < posted ? whilePosting : afterPosting).push_back(healthMs[i]);
    for (auto* v : {&healthMs, &whilePosting, &afterPosting}) std::sort(v->begin(), v->end());
    // The q-quantile of sorted times (1 gives the largest), -1 for none.
    auto at = [](const std::vector<double>& sorted, double q) {
        return sorted.empty() ? -1.0
                              : sorted[std::min(sorted.size() - 1,
                                                static_cast<size_t>(q * static_cast<double>(sorted.size())))];
    };
    auto healthAt = [&](double q) { return at(healthMs, q); };

    const int64_t shortChunks = watch.Short(o.chunk);
    if (failed.load() || chunksSeen != chunks || rows != o.records || shortChunks != 0) {
        if (rows < 0) {
            rows = 0;
            for (const auto& t : tables) rows += CountRows(store, t);
        }
        // A chunk is missing unless all its rows are in the table and all its records came out on
        // the topic.
        std::set<int64_t> inTables;
        for (const auto& t : tables) inTables.merge(WholeChunks(store, t, o.chunk));
        int64_t missing = 0;
        for (int64_t k = 1; k <= chunks; ++k) missing += !(inTables.count(k) != 0 && watch.Whole(k, o.chunk));
        std::fprintf(stderr,
                     "ingest_load: incomplete after %.1f s: %s; chunks read from the topic %lld of %lld "
                     "(%lld of them short of records), rows %lld of %lld; %lld chunks missing\n",
                     Seconds(Clock::now() - start),
                     firstError.empty() ? "no post failed" : firstError.c_str(),
                     static_cast<long long>(chunksSeen), static_cast<long long>(chunks),
                     static_cast<long long>(shortChunks), static_cast<long long>(rows),
                     static_cast<long long>(o.records), static_cast<long long>(missing));
        if (!failed.load()) {
            std::printf("  all posts answered 200   %7.2f s  (%.0f records/s accepted)\n",
                        Seconds(posted - start), static_cast<double>(o.records) / Seconds(posted - start));
        }
        // The line for scripts, without the rates: a run that lost chunks has none to give.
        std::printf(
            "RESULT concurrency=%d records=%lld complete=no refused_503=%lld unanswered=%lld volumes=%d "
            "missing_chunks=%lld duplicated_chunks=%lld\n",
            o.concurrency, static_cast<long long>(o.records), static_cast<long long>(refused.load()),
            static_cast<long long>(unanswered.load()), o.volumes, static_cast<long long>(missing),
            static_cast<long long>(duplicated));
        return 1;
    }
    const auto done = std::max(lastChunkSeen, counted);
    for (const auto& t : tables) {
        store.Files().DropFileInfoByVolumeId(t);
        guard.tables.pop_back();
    }

    const double rawAfter = o.patient ? 0 : RawRate(*stack, guard, o.records);
    if (rawAfter < 0) return 1;

    const double e2e = static_cast<double>(o.records) / Seconds(done - start);
    const double raw = (rawBefore + rawAfter) / 2;
    std::printf("volume %s (%d volumes): %lld records in %lld chunks of %lld (%.0f KB a body), %d agents\n",
                volume.c_str(), o.volumes, static_cast<long long>(o.records), static_cast<long long>(chunks),
                static_cast<long long>(o.chunk), static_cast<double>(bodyBytes) / chunks / 1024,
                o.concurrency);
    std::printf("  health route while ingesting  %zu asked: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                healthMs.size(), healthAt(0.5), healthAt(0.99), healthAt(1));
    std::printf(
        "    while posting %zu asked: p99 %.2f ms, max %.2f ms; after %zu asked: p99 %.2f ms, max %.2f ms\n",
        whilePosting.size(), at(whilePosting, 0.99), at(whilePosting, 1), afterPosting.size(),
        at(afterPosting, 0.99), at(afterPosting, 1));
    std::printf("  all posts answered 200   %7.2f s  (%.0f records/s accepted)\n", Seconds(posted - start),
                static_cast<double>(o.records) / Seconds(posted - start));
    std::printf("  last chunk on the topic  %7.2f s\n", Seconds(lastChunkSeen - start));
    std::printf("  row count complete       %7.2f s  (count started at)\n", Seconds(counted - start));
    std::printf("  raw array insert         %7.0f rows/s before, %.0f rows/s after\n", rawBefore, rawAfter);
    // One line for scripts: the end-to-end rate, the mean of the two raw rates, their ratio.
    std::printf(
        "RESULT concurrency=%d records=%lld e2e_rps=%.0f raw_rps=%.0f ratio=%.3f accept_rps=%.0f "
        "refused_503=%lld unanswered=%lld volumes=%d health_p99_ms=%.2f complete=yes missing_chunks=0 "
        "duplicated_chunks=%lld\n",
        o.concurrency, static_cast<long long>(o.records), e2e, raw, raw > 0 ? e2e / raw : 0.0,
        static_cast<double>(o.records) / Seconds(posted - start), static_cast<long long>(refused.load()),
        static_cast<long long>(unanswered.load()), o.volumes, healthAt(0.99),
        static_cast<long long>(duplicated));
    return 0;
}
