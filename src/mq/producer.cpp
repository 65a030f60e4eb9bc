#include "mq/producer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "json/json.h"
#include "logging/logging.h"
#include "tlsfiles/tlsfiles.h"

namespace mq {

namespace {

const logging::LogFields kLog{"MESSAGE QUEUE", "INIT", {}};

// The size test comes first, so an empty mode is never indexed. "No" gives true, while "n" and
// "none" give false. The casts are needed because std::tolower is undefined for negative char
// values.
bool IsNo(std::string_view mode) {
    return mode.size() == 2 && std::tolower(static_cast<unsigned char>(mode[0])) == 'n' &&
           std::tolower(static_cast<unsigned char>(mode[1])) == 'o';
}

// One message's delivery report, waited for by its sender.
struct Delivery {
    // Guards the fields below, which the thread serving the report writes and the sender reads.
    std::mutex mu;
    std::condition_variable cv;
    // The predicate of the sender's wait: a condition variable can wake without a notification, so
    // only this flag proves that the report came.
    bool done = false;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
    int32_t partition = -1;
    int64_t offset = -1;
};

void OnDelivery(rd_kafka_t* /*rk*/, const rd_kafka_message_t* m, void* /*opaque*/) {
    // The last argument of rd_kafka_produce comes back here, which is how a report finds the one
    // sender it belongs to.
    auto* d = static_cast<Delivery*>(m->_private);
    if (d == nullptr) return;
    std::lock_guard lock(d->mu);
    d->err = m->err;
    d->partition = m->partition;
    d->offset = m->offset;
    d->done = true;
    // Notifying under the lock matters: the sender cannot see done and leave its frame, destroying
    // the condition variable, until notify_all has returned.
    d->cv.notify_all();
}

// The client's own messages go through our logger rather than to standard error.
void OnClientLog(const rd_kafka_t* rk, int level, const char* facility, const char* text) {
    const logging::LogFields log{"MESSAGE QUEUE", facility, {}};
    const char* name = rd_kafka_name(rk);
    // Levels follow syslog, where a lower number is more severe: up to 3 is an error, 4 a warning,
    // 5 and 6 notice and info, 7 debug.
    if (level <= 3) {
        log.Errorf("kafka: %s: %s", name, text);
    } else if (level == 4) {
        log.Warnf("kafka: %s: %s", name, text);
    } else if (level <= 6) {
        log.Infof("kafka: %s: %s", name, text);
    } else {
        log.Debugf("kafka: %s: %s", name, text);
    }
}

// A delivery report always comes within the message timeout; the margin covers the poll interval.
constexpr auto kDeliveryWaitMargin = std::chrono::seconds(15);

class KafkaError : public errs::IError {
  public:
    explicit KafkaError(std::string text) : text_(std::move(text)) {}
    std::string Error() const override { return text_; }

  private:
    std::string text_;
};

// The parts of the client's statistics that are shown (see STATISTICS.md of librdkafka).
struct BrokerStats {
    std::string source;  // "learned", "configured" or "internal"
    std::string state;   // "UP" while connected

    JSON_FIELDS(BrokerStats, JSON_FIELD(source, "source"), JSON_FIELD(state, "state"))
};

struct ClientStats {
    int64_t msg_cnt = 0;  // messages in the producer's queues, sent and not yet reported included
    json::Map<BrokerStats> brokers;

    JSON_FIELDS(ClientStats, JSON_FIELD(msg_cnt, "msg_cnt"), JSON_FIELD(brokers, "brokers"))
};

int OnStatistics(rd_kafka_t* /*rk*/, char* text, size_t length, void* opaque);

}  // namespace

struct Producer::Instruments {
    explicit Instruments(metrics::Registry* registry, std::chrono::milliseconds statsInterval)
        : statsInterval(statsInterval),
          reg(registry != nullptr ? *registry : own),
          errors(
              reg.GetCounter("collector_kafka_delivery_errors_total",
                             "Sends to the brokers that failed: refused by the client or reported failed.")),
          duration(reg.GetHistogram("collector_kafka_delivery_duration_seconds",
                                    "Time from a send to its delivery report, failed ones included.",
                                    metrics::DurationBuckets())),
          waiting(reg.GetGauge("collector_kafka_sends_waiting",
                               "Sends waiting for their delivery report at this moment.")),
          queue(reg.GetGauge("collector_kafka_producer_queue_messages",
                             "Messages in the Kafka client's queues, from its latest statistics.")),
          brokersUp(reg.GetGauge("collector_kafka_brokers_up",
                                 "Brokers the Kafka client is connected to, from its latest statistics.")) {
        // The registry may outlive the producer: the callback holds what it reads.
        reg.AddCallback(
            "collector_kafka_oldest_send_wait_seconds",
            "How long the oldest send still waiting for its delivery report has waited, 0 for none.",
            metrics::Type::kGauge, [waits = waits] { return waits->OldestSeconds(); });
    }

    struct Waits {
        std::mutex mu;
        std::multiset<std::chrono::steady_clock::time_point> starts;
        double OldestSeconds() {
            std::lock_guard lock(mu);
            if (starts.empty()) return 0;
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - *starts.begin()).count();
        }
    };
    using Wait = std::multiset<std::chrono::steady_clock::time_point>::iterator;

    // Lasts from the send to its report.
    Wait Begin() {
        waiting.Add(1);
        std::lock_guard lock(waits->mu);
        return waits->starts.insert(std::chrono::steady_clock::now());
    }
    void End(Wait it, bool failed) {
        std::chrono::duration<double> took{};
        {
            std::lock_guard lock(waits->mu);
            took = std::chrono::steady_clock::now() - *it;
            waits->starts.erase(it);
        }
        waiting.Add(-1);
        duration.Observe(took.count());
        if (failed) errors.Add();
    }
    void Statistics(std::string_view text) {
        ClientStats stats;
        if (json::Unmarshal(std::string(text), stats)) return;
        int64_t up = 0;
        for (const auto& [name, broker] : stats.brokers) {
            if (broker.source != "internal" && broker.state == "UP") ++up;
        }
        queue.Set(stats.msg_cnt);
        brokersUp.Set(up);
        statsAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    bool HasBroker() const {
        const auto at =
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(statsAt.load()));
        // Three intervals missed: the poller is stuck and the figures say nothing any more.
        return brokersUp.Value() > 0 &&
               std::chrono::steady_clock::now() - at < 3 * statsInterval + std::chrono::seconds(1);
    }

    const std::chrono::milliseconds statsInterval;
    metrics::Registry own;
    metrics::Registry& reg;
    metrics::Counter& errors;
    metrics::Histogram& duration;
    metrics::Gauge& waiting;
    metrics::Gauge& queue;
    metrics::Gauge& brokersUp;
    std::atomic<std::chrono::steady_clock::rep> statsAt{0};
    const std::shared_ptr<Waits> waits = std::make_shared<Waits>();
};

namespace {

int OnStatistics(rd_kafka_t* /*rk*/, char* text, size_t length, void* opaque) {
    if (opaque != nullptr) static_cast<Producer::Instruments*>(opaque)->Statistics({text, length});
    return 0;  // the client frees the text
}

}  // namespace

errs::Result<KafkaConfig> ReadKafkaConfig(config::ParamSource& params,
                                          const config::KafkaSettings& fallback) {
    std::string uri;
    std::string mode;
    // The error of the last lookup made, kept so that incomplete details can be reported with
    // their cause.
    errs::Error remembered;
    auto [zkURI, uriErr] = params.GetConfigParam("kafkauri");
    // URI and mode are taken as a pair from one source. Once the store supplies a URI, an empty
    // mode there fails below even if the fallback has one.
    if (!uriErr && !zkURI.empty()) {
        uri = zkURI;
        auto [zkMode, modeErr] = params.GetConfigParam("kafkasecuremode");
        mode = zkMode;
        remembered = modeErr;
    } else {
        uri = fallback.uri;
        mode = fallback.secureMode;
        remembered = uriErr;
    }
    kLog.Debugf("Configured Kafka URI: %v, Secure mode: %v\n", uri, mode);
    // Anything but "no" turns TLS on: mode "NO" gives secure = false, "yes" or a misspelt "noo"
    // gives true. An empty mode is an error, not a default.
    if (!uri.empty() && !mode.empty()) return {KafkaConfig{uri, !IsNo(mode)}, {}};
    kLog.WithStatus(remembered).Errorf("Invalid Kafka details: %v\n", remembered);
    return {{}, errs::New(errs::ErrInvalidInput, "Invalid Kafka details", remembered)};
}

Producer::Producer() = default;

Producer::~Producer() { Close(); }

bool Producer::HasBroker() const { return instruments_ && !closed_.load() && instruments_->HasBroker(); }

errs::Result<std::unique_ptr<Producer>> Producer::Connect(const KafkaConfig& config,
                                                          ProducerOptions options) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    auto set = [&](const char* name, const std::string& value) -> errs::Error {
        if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof(errstr)) != RD_KAFKA_CONF_OK) {
            return errs::Errorf("kafka: %s", errstr);
        }
        return {};
    };
    const std::pair<const char*, std::string> settings[] = {
        {"bootstrap.servers", config.uri},
        {"client.id", "OLTASyncProducer"},
        // Every in-sync replica, not the leader alone: a leader that dies before its followers
        // have copied a message would lose it after the chunk has left the journal. Idempotent,
        // so that the client's own retry of a send that did arrive adds no second copy.
        {"acks", "all"},
        {"enable.idempotence", "true"},
        {"request.timeout.ms", "10000"},
        {"message.send.max.retries", "3"},
        {"retry.backoff.ms", "100"},
        {"compression.type", "none"},
        {"message.max.bytes", std::to_string(options.maxMessageBytes)},
        // FNV-1a over the key, as a positive signed 32-bit number modulo the partition count;
        // random without a key.
        {"partitioner", "fnv1a_random"},
        // Every send waits for its own report; lingering would only add to each wait.
        {"linger.ms", "0"},
        {"max.in.flight.requests.per.connection", "5"},
        {"socket.timeout.ms", "30000"},
        {"socket.connection.setup.timeout.ms", "30000"},
        {"message.timeout.ms", std::to_string(options.messageTimeout.count())},
        {"api.version.request", "true"},
        {"statistics.interval.ms", std::to_string(options.statisticsInterval.count())},
    };
    for (const auto& [name, value] : settings) {
        if (errs::Error err = set(name, value)) {
            rd_kafka_conf_destroy(conf);
            return {nullptr, err};
        }
    }
    if (config.secure) {
        // The broker's certificate is checked against the service's roots and its host name.
        const tlsfiles::TLSFiles files = tlsfiles::ServiceTLSFiles();
        const std::pair<const char*, std::string> tls[] = {
            {"security.protocol", "ssl"},
            {"ssl.ca.location", files.ca},
            {"ssl.certificate.location", files.cert},
            {"ssl.key.location", files.key},
            {"ssl.endpoint.identification.algorithm", "https"},
            {"enable.ssl.certificate.verification", "true"},
        };
        for (const auto& [name, value] : tls) {
            if (errs::Error err = set(name, value)) {
                rd_kafka_conf_destroy(conf);
                return {nullptr, err};
            }
        }
    }
    rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
    rd_kafka_conf_set_log_cb(conf, OnClientLog);
    auto instruments = std::make_unique<Instruments>(options.metrics, options.statisticsInterval);
    rd_kafka_conf_set_stats_cb(conf, OnStatistics);
    rd_kafka_conf_set_opaque(conf, instruments.get());
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    if (rk == nullptr) {
        rd_kafka_conf_destroy(conf);
        return {nullptr, errs::Errorf("kafka: %s", errstr)};
    }
    // The cluster must answer now: a producer that cannot reach it fails start-up.
    const rd_kafka_metadata_t* md = nullptr;
    const rd_kafka_resp_err_t mdErr =
        rd_kafka_metadata(rk, 0, nullptr, &md, static_cast<int>(options.metadataWait.count()));
    if (mdErr != RD_KAFKA_RESP_ERR_NO_ERROR) {
        rd_kafka_destroy(rk);
        return {nullptr,
                KafkaError(std::string("kafka: client has run out of available brokers to talk to: ") +
                           rd_kafka_err2str(mdErr))};
    }
    rd_kafka_metadata_destroy(md);
    // A broker has just answered: ready until the first statistics say otherwise.
    instruments->brokersUp.Set(1);
    instruments->statsAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::unique_ptr<Producer> p(new Producer());
    p->instruments_ = std::move(instruments);
    p->rk_ = rk;
    p->messageTimeout_ = options.messageTimeout;
    p->maxMessageBytes_ = options.maxMessageBytes;
    p->poller_ = std::thread([raw = p.get()] { raw->Poll(); });
    return {std::move(p), {}};
}

void Producer::Poll() {
    // Delivery reports are served only from calls such as this one, so senders depend on the loop.
    // Each poll blocks for up to 50 ms, which also bounds how long Close waits for the thread to
    // notice stop_.
    auto* rk = static_cast<rd_kafka_t*>(rk_);
    while (!stop_.load()) rd_kafka_poll(rk, 50);
}

errs::Error Producer::Send(const Message& message) {
    if (message.Topic.empty()) {
        kLog.Errorf("Invalid topic details\n");
        return errs::New(errs::ErrInvalidInput, "Invalid topic details");
    }
    if (rk_ == nullptr || closed_.load()) {
        kLog.Errorf("Error while sending the message to topic since producer is nil %v\n", message.Topic);
        return errs::NewText("Kafka producer is nil");
    }
    auto* rk = static_cast<rd_kafka_t*>(rk_);
    Delivery d;
    const auto waited = instruments_->Begin();
    rd_kafka_topic_t* topic = rd_kafka_topic_new(rk, message.Topic.c_str(), nullptr);
    int rc = -1;
    for (int tries = 0; tries < 100; ++tries) {
        // Not copied: the value outlives the send, which waits for the message's report.
        rc = rd_kafka_produce(topic, RD_KAFKA_PARTITION_UA, 0,
                              message.Value ? const_cast<char*>(message.Value->data()) : nullptr,
                              message.Value ? message.Value->size() : 0,
                              message.Key ? message.Key->data() : nullptr,
                              message.Key ? message.Key->size() : 0, &d);
        // A full local queue drains as reports come in.
        if (rc == 0 || rd_kafka_last_error() != RD_KAFKA_RESP_ERR__QUEUE_FULL) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rd_kafka_resp_err_t err = rc == 0 ? RD_KAFKA_RESP_ERR_NO_ERROR : rd_kafka_last_error();
    rd_kafka_topic_destroy(topic);
    if (rc == 0) {
        std::unique_lock lock(d.mu);
        if (!d.cv.wait_for(lock, messageTimeout_ + kDeliveryWaitMargin, [&] { return d.done; })) {
            // Cannot happen while the poller runs; never leave the report pointing at this frame.
            lock.unlock();
            rd_kafka_flush(rk, -1);
            lock.lock();
        }
        err = d.err;
    }
    instruments_->End(waited, err != RD_KAFKA_RESP_ERR_NO_ERROR);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        const errs::Error sendErr = KafkaError(std::string("kafka: ") + rd_kafka_err2str(err));
        kLog.WithStatus(sendErr).Errorf("Error while sending the message to topic %v, %v\n", message.Topic,
                                        sendErr);
        return sendErr;
    }
    kLog.Debugf("Successfully sent message in topic %v, partition %v, offset: %v\n", message.Topic,
                d.partition, d.offset);
    return {};
}

errs::Error Producer::Close() {
    // The exchange lets one caller through, so the destructor does nothing after an explicit
    // Close.
    if (rk_ == nullptr || closed_.exchange(true)) return {};
    auto* rk = static_cast<rd_kafka_t*>(rk_);
    // The poller still runs here and serves the reports that waiting senders need. A timeout is
    // kept in err and returned only after the teardown has been completed.
    const rd_kafka_resp_err_t err = rd_kafka_flush(rk, static_cast<int>(messageTimeout_.count()));
    stop_.store(true);
    if (poller_.joinable()) poller_.join();
    rd_kafka_destroy(rk);
    rk_ = nullptr;
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(std::string("kafka: ") + rd_kafka_err2str(err));
    return {};
}

errs::Result<std::unique_ptr<Producer>> NewProducer(config::ParamSource& params,
                                                    const config::KafkaSettings& fallback,
                                                    ProducerOptions options) {
    auto [config, cfgErr] = ReadKafkaConfig(params, fallback);
    if (cfgErr) {
        kLog.WithStatus(cfgErr).Errorf("Error while getting configured Kafka details, %v\n", cfgErr);
        return {nullptr, cfgErr};
    }
    if (config.secure) {
        // Checking the files first reports a bad path or key pair at once, instead of after every
        // connection attempt and its pause.
        const tlsfiles::TLSFiles files = tlsfiles::ServiceTLSFiles();
        auto [roots, rootsErr] = tlsfiles::ReadWholeFile(files.ca);
        errs::Error tlsErr;
        if (rootsErr) {
            kLog.WithStatus(rootsErr).Errorf("Error while reading CA cert file, %v\n", rootsErr);
            tlsErr = rootsErr;
        } else if (errs::Error pairErr = tlsfiles::CheckKeyPair(files.cert, files.key)) {
            kLog.WithStatus(pairErr).Errorf("Error while loading certificate and key pair, %v\n", pairErr);
            tlsErr = pairErr;
        }
        if (tlsErr) {
            kLog.WithStatus(tlsErr).Errorf("Error while initializing TLS, %v\n", tlsErr);
            return {nullptr, tlsErr};
        }
    }
    errs::Error last;
    // Any Connect error is retried, and the last one is returned. With the defaults, an
    // unreachable cluster takes up to about 3 x (10 s + 3 s) = 39 s to be given up.
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        auto [p, err] = Producer::Connect(config, options);
        if (!err) return {std::move(p), {}};
        last = err;
        std::this_thread::sleep_for(options.attemptPause);
    }
    kLog.WithStatus(last).Errorf("Error while initializing kafka sync producer, %v\n", last);
    return {nullptr, last};
}

}  // namespace mq
