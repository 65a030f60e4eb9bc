#pragma once
// The one connection to the aggregator: a synchronous Kafka producer shared by every publisher.
// `Send` returns once this message's own delivery report has come (acknowledged by the partition
// leader, or failed after the client's retries), while other threads' messages travel in the same
// batches.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/params.h"
#include "errs/errs.h"
#include "metrics/metrics.h"

namespace mq {

struct Message {
    std::optional<std::string> Key;    // bytes; none: a random partition
    std::optional<std::string> Value;  // bytes
    std::string Topic;
    int64_t Offset = 0;  // not used by Send
};

struct KafkaConfig {
    std::string uri;  // comma-separated host:port list
    bool secure = true;
};

// The configuration: the store's values when "kafkauri" is set there, else the fall-back (from
// KAFKA_URI and KAFKA_SECURE_MODE). Secure unless the mode is "no" in any letter case.
errs::Result<KafkaConfig> ReadKafkaConfig(config::ParamSource& params, const config::KafkaSettings& fallback);

inline constexpr size_t kDefaultMaxMessageBytes = 32000012;
// What the client adds to a message's key and value when it checks them against the limit
// (record framing and batch header), rounded up generously.
inline constexpr size_t kMessageOverheadBytes = 512;

struct ProducerOptions {
    int attempts = 3;
    std::chrono::milliseconds attemptPause{3000};
    // How long one attempt waits for the cluster's metadata: five retries two seconds apart.
    std::chrono::milliseconds metadataWait{10000};
    // How long a message may take, retries included, before its send fails.
    std::chrono::milliseconds messageTimeout{45000};
    // The largest message the client sends; a larger one fails without being sent.
    size_t maxMessageBytes = kDefaultMaxMessageBytes;
    // How often the client reports its statistics (its queue, its brokers' states).
    std::chrono::milliseconds statisticsInterval{1000};
    // Where the sends, their waits and the client's statistics are shown; it must outlive the
    // producer. None: they are kept where nothing renders them.
    metrics::Registry* metrics = nullptr;
};

class Producer {
  public:
    ~Producer();
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    errs::Error Send(const Message& message);
    // Flushes what is in flight, then closes; Send must not be called afterwards.
    errs::Error Close();
    // The largest message this producer sends, key and value and the client's framing together.
    size_t MaxMessageBytes() const { return maxMessageBytes_; }
    // Whether the client's latest statistics, no older than a few of their intervals, show a
    // broker connected. Reads what the client last reported: it never waits on a broker.
    bool HasBroker() const;

    // Makes a producer for the brokers and checks that they answer; for NewProducer and tests.
    static errs::Result<std::unique_ptr<Producer>> Connect(const KafkaConfig& config,
                                                           ProducerOptions options);

    struct Instruments;

  private:
    Producer();
    void Poll();

    void* rk_ = nullptr;  // rd_kafka_t
    std::atomic<bool> stop_{false};
    std::thread poller_;
    std::atomic<bool> closed_{false};
    std::chrono::milliseconds messageTimeout_{45000};
    size_t maxMessageBytes_ = kDefaultMaxMessageBytes;
    // Reached by the client's statistics callback, so made before the client.
    std::unique_ptr<Instruments> instruments_;
};

// Reads the configuration and connects: 3 attempts, 3 seconds apart.
errs::Result<std::unique_ptr<Producer>> NewProducer(config::ParamSource& params,
                                                    const config::KafkaSettings& fallback,
                                                    ProducerOptions options = {});

// The topic of every aggregator message, and the keys of its kinds.
inline constexpr char kInsightsTopic[] = "InsightsEvents";
inline constexpr char kKeyFileInfo[] = "fileInfo";

// The room for the value of a "fileInfo" message when messages may take `maxMessageBytes`: the
// client's framing and the key come off it. A chunk is forwarded in values within it.
inline constexpr size_t FileInfoValueBudget(size_t maxMessageBytes) {
    return maxMessageBytes - kMessageOverheadBytes - sizeof(kKeyFileInfo);
}

}  // namespace mq
