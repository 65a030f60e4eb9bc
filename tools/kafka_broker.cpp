// Runs an in-process Kafka-protocol cluster (librdkafka's mock brokers) on loopback so the
// collector can be exercised locally without a real Kafka deployment. Prints the bootstrap list
// on stdout (and optionally to a file) and serves until SIGTERM or SIGINT.
//
// For fault tests the brokers can be taken down and brought back in place, on the same ports:
// SIGUSR1 takes every broker down (connections are closed and new ones refused), SIGUSR2 brings
// them all back up (`scripts/stack broker down|up`).
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr int kBrokers = 3;
constexpr const char* kTopic = "InsightsEvents";
constexpr int kPartitions = 10;
constexpr int kReplication = 3;

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s [--bootstrap-file PATH]\n", argv0);
    return 2;
}

// Written to a temporary name first so a reader polling for the file never sees it half-written.
bool write_bootstrap_file(const std::string& path, const char* bootstraps) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << bootstraps << '\n';
        out.flush();
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that goes away mid-write must not take the broker with it.
    std::signal(SIGPIPE, SIG_IGN);
    std::string bootstrap_file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--bootstrap-file" && i + 1 < argc) {
            bootstrap_file = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            usage(argv[0]);
            return 0;
        } else {
            return usage(argv[0]);
        }
    }

    // Block the stop signals before librdkafka starts its threads so they inherit the mask and
    // the signals are only ever taken by sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        std::fprintf(stderr, "kafka_broker: cannot block signals\n");
        return 1;
    }

    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // The handle only hosts the mock cluster and never talks to a broker itself, so its notice
    // about the missing bootstrap.servers is noise.
    if (rd_kafka_conf_set(conf, "log_level", "4", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
        std::fprintf(stderr, "kafka_broker: %s\n", errstr);
        rd_kafka_conf_destroy(conf);
        return 1;
    }
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (rk == nullptr) {
        std::fprintf(stderr, "kafka_broker: rd_kafka_new: %s\n", errstr);
        return 1;
    }

    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, kBrokers);
    if (cluster == nullptr) {
        std::fprintf(stderr, "kafka_broker: cannot create mock cluster\n");
        rd_kafka_destroy(rk);
        return 1;
    }

    const rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, kTopic, kPartitions, kReplication);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        std::fprintf(stderr, "kafka_broker: cannot create topic %s: %s\n", kTopic, rd_kafka_err2str(err));
        rd_kafka_mock_cluster_destroy(cluster);
        rd_kafka_destroy(rk);
        return 1;
    }

    const char* bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
    std::printf("%s\n", bootstraps);
    std::fflush(stdout);
    if (!bootstrap_file.empty() && !write_bootstrap_file(bootstrap_file, bootstraps)) {
        std::fprintf(stderr, "kafka_broker: cannot write %s: %s\n", bootstrap_file.c_str(),
                     std::strerror(errno));
        rd_kafka_mock_cluster_destroy(cluster);
        rd_kafka_destroy(rk);
        return 1;
    }

    int sig = 0;
    for (;;) {
        if (sigwait(&stop_signals, &sig) != 0) continue;
        if (sig != SIGUSR1 && sig != SIGUSR2) break;
        const bool up = sig == SIGUSR2;
        // Broker ids of a mock cluster are 1..kBrokers.
        for (int32_t id = 1; id <= kBrokers; ++id) {
            const rd_kafka_resp_err_t e =
                up ? rd_kafka_mock_broker_set_up(cluster, id) : rd_kafka_mock_broker_set_down(cluster, id);
            if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
                std::fprintf(stderr, "kafka_broker: broker %d: %s\n", id, rd_kafka_err2str(e));
            }
        }
        std::fprintf(stderr, "kafka_broker: brokers %s\n", up ? "up" : "down");
    }
    std::fprintf(stderr, "kafka_broker: signal %d, shutting down\n", sig);

    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(rk);
    return 0;
}
