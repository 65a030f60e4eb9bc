/*
 * Consumes a Kafka topic from its current end and computes which partition a key hashes to. The
 * constructor asks the cluster for the partition count and each partition's end offset, then
 * assigns those positions to the consumer; ReadAtLeast polls onward from there, so successive
 * calls continue where the last one stopped. If the consumer cannot be created, rk_ stays null and
 * reads return an empty vector at once.
 */
#include "support/kafka.h"

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <cstdio>

namespace testsupport {

TopicReader::TopicReader(const std::string& brokers, const std::string& topic,
                         const std::map<std::string, std::string>& client) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "group.id", "collector-tests", errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof(errstr));
    // Chunks of a thousand records and more make messages of hundreds of kilobytes; with the
    // client's 1 MB a fetch, a run of them trickles in a few at a time.
    rd_kafka_conf_set(conf, "fetch.message.max.bytes", "33554432", errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "fetch.wait.max.ms", "50", errstr, sizeof(errstr));
    // Applied last so that the caller's values replace the defaults above; a rejected setting is
    // printed and the reader carries on without it.
    for (const auto& [name, value] : client) {
        if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof(errstr)) !=
            RD_KAFKA_CONF_OK) {
            std::fprintf(stderr, "consumer: %s\n", errstr);
        }
    }
    auto* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof(errstr));
    if (rk == nullptr) {
        std::fprintf(stderr, "consumer: %s\n", errstr);
        return;
    }
    rk_ = rk;
    rd_kafka_topic_t* t = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
    const rd_kafka_metadata_t* md = nullptr;
    if (rd_kafka_metadata(rk, 0, t, &md, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR && md->topic_cnt == 1) {
        partitions_ = md->topics[0].partition_cnt;
    }
    if (md != nullptr) rd_kafka_metadata_destroy(md);
    rd_kafka_topic_destroy(t);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions_);
    for (int p = 0; p < partitions_; ++p) {
        int64_t low = 0;
        int64_t high = 0;
        rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &low, &high, 10000);
        // The high watermark is the offset the next message will get: a partition holding offsets
        // 0 to 4 starts at 5.
        rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = high;
    }
    rd_kafka_assign(rk, list);
    rd_kafka_topic_partition_list_destroy(list);
}

TopicReader::~TopicReader() {
    if (rk_ == nullptr) return;
    auto* rk = static_cast<rd_kafka_t*>(rk_);
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
}

std::vector<Consumed> TopicReader::ReadAtLeast(size_t count, std::chrono::milliseconds timeout) {
    std::vector<Consumed> out;
    if (rk_ == nullptr) return out;
    auto* rk = static_cast<rd_kafka_t*>(rk_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each poll waits at most 100 ms, so the deadline can be overrun by about that much. On
    // timeout the result holds fewer than count messages.
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
        if (m == nullptr) continue;
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            Consumed c;
            // A message without a key leaves the optional unset, distinct from an empty key.
            if (m->key != nullptr) c.key = std::string(static_cast<const char*>(m->key), m->key_len);
            c.value = std::string(static_cast<const char*>(m->payload), m->len);
            c.partition = m->partition;
            c.offset = m->offset;
            out.push_back(std::move(c));
        }
        rd_kafka_message_destroy(m);
    }
    return out;
}

int Fnv1aPartition(const std::string& key, int partitions) {
    uint32_t h = 2166136261u;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    // The cast must come before the modulo: an empty key with 10 partitions gives -2128831035 % 10
    // = -5, hence 5, while the unsigned 2166136261 would give 1. The count must not be 0.
    int32_t p = static_cast<int32_t>(h) % partitions;
    return p < 0 ? -p : p;
}

}  // namespace testsupport
