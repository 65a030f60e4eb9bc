#pragma once
// Reading back what the service published, with a librdkafka consumer of the test's own.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Consumed {
    std::optional<std::string> key;
    std::string value;
    int partition = -1;
    int64_t offset = -1;
};

// Reads one topic from where every partition ends when the reader is made, so a test sees only
// what it caused. `client` adds or overrides client settings (TLS, for one).
class TopicReader {
  public:
    TopicReader(const std::string& brokers, const std::string& topic,
                const std::map<std::string, std::string>& client = {});
    ~TopicReader();
    TopicReader(const TopicReader&) = delete;
    TopicReader& operator=(const TopicReader&) = delete;

    // Messages until `count` have come or `timeout` has passed.
    std::vector<Consumed> ReadAtLeast(size_t count, std::chrono::milliseconds timeout);
    // The topic's partition count; 0 when the cluster did not answer.
    int Partitions() const { return partitions_; }

  private:
    void* rk_ = nullptr;
    int partitions_ = 0;
};

// The partition a key goes to: FNV-1a 32-bit, taken as signed, modulo the count, made positive.
int Fnv1aPartition(const std::string& key, int partitions);

}  // namespace testsupport
