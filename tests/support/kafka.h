#pragma once
// Reading back what the service published, with a librdkafka consumer of the test's own.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Consumed {
    std::optional<std::string> key;
    std::string value;
    int partition = -1;
};

// Reads one topic from where every partition ends when the reader is made, so a test sees only
// what it caused.
class TopicReader {
  public:
    TopicReader(const std::string& brokers, const std::string& topic);
    ~TopicReader();
    TopicReader(const TopicReader&) = delete;
    TopicReader& operator=(const TopicReader&) = delete;

    // Messages until `count` have come or `timeout` has passed.
    std::vector<Consumed> ReadAtLeast(size_t count, std::chrono::milliseconds timeout);
    int Partitions() const { return partitions_; }

  private:
    void* rk_ = nullptr;
    int partitions_ = 0;
};

// The partition a key goes to: FNV-1a 32-bit, taken as signed, modulo the count, made positive.
int Fnv1aPartition(const std::string& key, int partitions);

}  // namespace testsupport
