// The producer against the local Kafka-protocol broker (KAFKA_URI of the stack), read back with a
// librdkafka consumer; and a cluster of our own in this process where brokers must go away.

#include "mq/producer.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdlib>
#include <map>
#include <set>

#include "logging/logging.h"
#include "support/kafka.h"
#include "support/log_capture.h"
#include "support/params.h"

namespace {

// gtest builds a new fixture for each test, so log_ holds one test's lines and Log() cannot match
// text left by another.
class ProducerTest : public ::testing::Test {
  protected:
    std::string Log() { return log_.Text(); }
    testsupport::LogCapture log_;
};

TEST_F(ProducerTest, ConfigurationPrecedence) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> store;  // absent "kafkauri": the lookup fails
        std::string envURI;
        std::string envMode;
        std::string wantURI;
        bool wantSecure;
        bool wantErr;
    };
    // Address and mode come as a pair from one source. An address in the store settles the source,
    // so a store address with an empty mode is an error even though the environment says "no". An
    // empty or unreadable store address falls back to the environment. The word "no", whatever its
    // case, gives a plain connection; "false" and "yes" both give a secure one.
    const Case cases[] = {
        {"store empty, environment plain", {{"kafkauri", ""}}, "a:1,b:2", "no", "a:1,b:2", false, false},
        {"capital No is plain too", {{"kafkauri", ""}}, "a:1", "No", "a:1", false, false},
        {"false is secure", {{"kafkauri", ""}}, "a:1", "false", "a:1", true, false},
        {"store wins over the environment",
         {{"kafkauri", "z:9"}, {"kafkasecuremode", "NO"}},
         "a:1",
         "yes",
         "z:9",
         false,
         false},
        {"store address without a mode",
         {{"kafkauri", "z:9"}, {"kafkasecuremode", ""}},
         "a:1",
         "no",
         "",
         true,
         true},
        {"store unreadable, environment used", {}, "a:1", "yes", "a:1", true, false},
        {"nothing anywhere", {{"kafkauri", ""}}, "", "", "", true, true},
    };
    for (const auto& c : cases) {
        testsupport::FakeParams params({c.store.begin(), c.store.end()});
        if (c.store.count("kafkauri") == 0) {
            for (const char* name : {"kafkauri", "kafkasecuremode"})
                params.paramErrs[name] = errs::NewText("zk: connection lost");
        }
        auto [config, err] = mq::ReadKafkaConfig(params, config::KafkaSettings{c.envURI, c.envMode});
        EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.name << ": " << err.Text();
        // wantURI and wantSecure are not compared in rows that expect an error; there the code and
        // the message are what counts.
        if (err) {
            EXPECT_EQ(err.As<errs::ErrorT>()->Code(), errs::ErrInvalidInput) << c.name;
            EXPECT_EQ(err.As<errs::ErrorT>()->Message(), "Invalid Kafka details") << c.name;
            continue;
        }
        EXPECT_EQ(config.uri, c.wantURI) << c.name;
        EXPECT_EQ(config.secure, c.wantSecure) << c.name;
    }
}

TEST_F(ProducerTest, KeysChooseThePartitionAndValuesArriveWhole) {
    const char* uri = std::getenv("KAFKA_URI");
    if (uri == nullptr) GTEST_SKIP() << "KAFKA_URI is not set: start the local stack";
    auto [producer, err] = mq::Producer::Connect({uri, false}, {});
    ASSERT_FALSE(err) << err.Text();
    testsupport::TopicReader reader(uri, mq::kInsightsTopic);

    std::vector<mq::Message> sent;
    for (const std::string key :
         {"fileInfo", "volumeSummary", "status", "statusUpdate", "epoch", "k-\xff\x01"}) {
        // The explicit length keeps the leading NUL, which would otherwise end the literal at
        // once, so a value cut short at a NUL is caught. The key inside each value makes the
        // values distinct, which the lookup below relies on.
        sent.push_back({key, "value of " + key + std::string("\0bytes", 6), mq::kInsightsTopic, 0});
    }
    // nullopt is a missing key, not an empty one, and must be read back as missing.
    sent.push_back({std::nullopt, "no key", mq::kInsightsTopic, 0});
    for (const auto& m : sent) ASSERT_FALSE(producer->Send(m)) << *m.Value;

    const auto got = reader.ReadAtLeast(sent.size(), std::chrono::seconds(20));
    // The count is exact: messages that the reader picked up from elsewhere on the topic would
    // fail here.
    ASSERT_EQ(got.size(), sent.size());
    const int partitions = reader.Partitions();
    // With a single partition any key would land on the right one and the partition checks would
    // prove nothing.
    ASSERT_GT(partitions, 1);
    for (size_t i = 0; i < sent.size(); ++i) {
        // Kafka keeps order only within a partition, so each message is found by its value and not
        // by its position.
        const auto it =
            std::find_if(got.begin(), got.end(), [&](const auto& g) { return g.value == *sent[i].Value; });
        ASSERT_NE(it, got.end()) << *sent[i].Value;
        EXPECT_EQ(it->key, sent[i].Key);
        if (sent[i].Key) {
            EXPECT_EQ(it->partition, testsupport::Fnv1aPartition(*sent[i].Key, partitions)) << *sent[i].Key;
        }
    }

    const errs::Error noTopic = producer->Send({std::string("k"), std::string("v"), "", 0});
    ASSERT_TRUE(noTopic);
    EXPECT_EQ(noTopic.As<errs::ErrorT>()->Code(), errs::ErrInvalidInput);
    EXPECT_NE(Log().find("Invalid topic details"), std::string::npos);
    EXPECT_FALSE(producer->Close());
    EXPECT_EQ(producer->Send(sent[0]).Text(), "Kafka producer is nil") << "no send after Close";
}

TEST_F(ProducerTest, StartUpFailsAfterItsAttemptsWhenNoBrokerAnswers) {
    testsupport::FakeParams params;
    mq::ProducerOptions options;
    options.metadataWait = std::chrono::milliseconds(300);
    options.attemptPause = std::chrono::milliseconds(50);
    auto [producer, err] = mq::NewProducer(params, config::KafkaSettings{"127.0.0.1:1", "no"}, options);
    ASSERT_TRUE(err);
    EXPECT_EQ(producer, nullptr);
    const std::string log = Log();
    EXPECT_NE(log.find("Error while initializing kafka sync producer, "), std::string::npos) << log;
    // One client per attempt, each named in the client's own lines.
    std::set<std::string> clients;
    // Cuts each client name from its prefix up to the next colon. A client may log several lines,
    // so the set reduces them to distinct names; three names mean three attempts.
    for (size_t at = log.find("OLTASyncProducer#producer-"); at != std::string::npos;
         at = log.find("OLTASyncProducer#producer-", at + 1)) {
        clients.insert(log.substr(at, log.find(':', at) - at));
    }
    EXPECT_EQ(clients.size(), 3u) << log;
}

TEST_F(ProducerTest, ASendToBrokersThatWentAwayFailsWithinTheMessageTimeout) {
    // A cluster of our own, so that its brokers can be taken down.
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
    // This handle sends nothing itself; it carries the mock cluster. On success it also takes
    // ownership of conf, which is therefore not freed here.
    rd_kafka_t* host = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    ASSERT_NE(host, nullptr);
    // One broker, with id 1, so that taking it down later leaves the producer nowhere to send.
    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(host, 1);
    ASSERT_NE(cluster, nullptr);
    rd_kafka_mock_topic_create(cluster, mq::kInsightsTopic, 2, 1);
    mq::ProducerOptions options;
    options.messageTimeout = std::chrono::milliseconds(3000);
    auto [producer, err] = mq::Producer::Connect({rd_kafka_mock_cluster_bootstraps(cluster), false}, options);
    ASSERT_FALSE(err) << err.Text();
    // The first send has to succeed, so that the later failure can be put down to the missing
    // broker and not to the set-up.
    ASSERT_FALSE(producer->Send({std::string("fileInfo"), std::string("before"), mq::kInsightsTopic, 0}));
    rd_kafka_mock_broker_set_down(cluster, 1);
    const errs::Error sendErr =
        producer->Send({std::string("fileInfo"), std::string("after"), mq::kInsightsTopic, 0});
    ASSERT_TRUE(sendErr);
    EXPECT_NE(sendErr.Text().find("kafka: "), std::string::npos) << sendErr.Text();
    EXPECT_NE(Log().find("Error while sending the message to topic InsightsEvents, "), std::string::npos);
    // Order matters: the producer goes before the brokers it is connected to, and the cluster
    // before the handle it was created on.
    producer->Close();
    producer.reset();
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(host);
}

}  // namespace
