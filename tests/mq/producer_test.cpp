// The producer against the local stack's Kafka broker (KAFKA_URI, plain), read back with a
// librdkafka consumer; the stack's brokers are taken down where a send must fail.

#include "mq/producer.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "logging/logging.h"
#include "support/kafka.h"
#include "support/log_capture.h"
#include "support/metrics_text.h"
#include "support/params.h"
#include "support/pki.h"
#include "support/stack.h"
#include "support/temp_dir.h"

namespace {

// gtest makes a new fixture object for each test, so the log searched is that of the running test.
// A test that makes several producers clears it between them.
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
    // Address and mode come from the same place and are not mixed: with z:9 in the store and an
    // empty mode there, the environment's "no" is not borrowed and the read fails. Only "no", in
    // whatever case, turns security off; "false" leaves it on. An empty or unreadable store
    // address leads to the environment.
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
        // A row without "kafkauri" stands for a store that cannot be reached, so both lookups get
        // the error rather than an empty value.
        if (c.store.count("kafkauri") == 0) {
            for (const char* name : {"kafkauri", "kafkasecuremode"})
                params.paramErrs[name] = errs::NewText("zk: connection lost");
        }
        auto [config, err] = mq::ReadKafkaConfig(params, config::KafkaSettings{c.envURI, c.envMode});
        EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.name << ": " << err.Text();
        if (err) {
            EXPECT_EQ(err.As<errs::ErrorT>()->Code(), errs::ErrInvalidInput) << c.name;
            EXPECT_EQ(err.As<errs::ErrorT>()->Message(), "Invalid Kafka details") << c.name;
            // The expected address and mode of a failing row are not compared; its values there
            // have no effect.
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
    // The reader is made before the first send, and the exact count below holds only if it starts
    // at the end of the topic, past what earlier runs left there.
    testsupport::TopicReader reader(uri, mq::kInsightsTopic);

    std::vector<mq::Message> sent;
    // The last key holds bytes that are not valid UTF-8, so a key must travel as raw bytes and not
    // as text.
    for (const std::string key :
         {"fileInfo", "volumeSummary", "status", "statusUpdate", "epoch", "k-\xff\x01"}) {
        // The length 6 is given because a string built from the bare literal would stop at its
        // leading zero byte and be empty. The zero then sits in the middle of the value, where
        // handling it as a C string would cut it short.
        sent.push_back({key, "value of " + key + std::string("\0bytes", 6), mq::kInsightsTopic, 0});
    }
    // No key at all, which must come back as no key and not as an empty one. Its partition is left
    // unchecked below.
    sent.push_back({std::nullopt, "no key", mq::kInsightsTopic, 0});
    for (const auto& m : sent) ASSERT_FALSE(producer->Send(m)) << *m.Value;

    const auto got = reader.ReadAtLeast(sent.size(), std::chrono::seconds(20));
    ASSERT_EQ(got.size(), sent.size());
    const int partitions = reader.Partitions();
    // With a single partition every key would land on it and the partition check would prove
    // nothing.
    ASSERT_GT(partitions, 1);
    for (size_t i = 0; i < sent.size(); ++i) {
        // Messages of different partitions arrive in no fixed order, so each is looked up by its
        // value; the values differ because each contains its key.
        const auto it =
            std::find_if(got.begin(), got.end(), [&](const auto& g) { return g.value == *sent[i].Value; });
        ASSERT_NE(it, got.end()) << *sent[i].Value;
        EXPECT_EQ(it->key, sent[i].Key);
        if (sent[i].Key) {
            // The expected partition is worked out again from the key's bytes and the partition
            // count. Another hash in the producer would move existing keys to other partitions and
            // break their order there.
            EXPECT_EQ(it->partition, testsupport::Fnv1aPartition(*sent[i].Key, partitions)) << *sent[i].Key;
        }
    }

    // An empty topic is refused as invalid input and leaves a log line as well as the returned
    // error.
    const errs::Error noTopic = producer->Send({std::string("k"), std::string("v"), "", 0});
    ASSERT_TRUE(noTopic);
    EXPECT_EQ(noTopic.As<errs::ErrorT>()->Code(), errs::ErrInvalidInput);
    EXPECT_NE(Log().find("Invalid topic details"), std::string::npos);
    EXPECT_FALSE(producer->Close());
    // The object outlives Close, and a send on it must come back as an error rather than reach a
    // closed client.
    EXPECT_EQ(producer->Send(sent[0]).Text(), "Kafka producer is nil") << "no send after Close";
}

TEST_F(ProducerTest, StartUpFailsAfterItsAttemptsWhenNoBrokerAnswers) {
    testsupport::FakeParams params;
    mq::ProducerOptions options;
    // Three attempts of 300 ms with pauses of 50 ms keep the whole failure to about a second.
    options.metadataWait = std::chrono::milliseconds(300);
    options.attemptPause = std::chrono::milliseconds(50);
    // The parameters hold no address, so the one in the settings is used; nothing is expected to
    // listen on port 1 of the loopback address.
    auto [producer, err] = mq::NewProducer(params, config::KafkaSettings{"127.0.0.1:1", "no"}, options);
    ASSERT_TRUE(err);
    EXPECT_EQ(producer, nullptr);
    const std::string log = Log();
    EXPECT_NE(log.find("Error while initializing kafka sync producer, "), std::string::npos) << log;
    // One client per attempt, each named in the client's own lines.
    std::set<std::string> clients;
    // Takes each client's name from the fixed prefix up to the next colon and searches on from one
    // character further. The set folds the many lines of one client into one entry, so three
    // entries mean three clients.
    for (size_t at = log.find("OLTASyncProducer#producer-"); at != std::string::npos;
         at = log.find("OLTASyncProducer#producer-", at + 1)) {
        clients.insert(log.substr(at, log.find(':', at) - at));
    }
    EXPECT_EQ(clients.size(), 3u) << log;
}

TEST_F(ProducerTest, ASendToBrokersThatWentAwayFailsWithinTheMessageTimeoutAndResumesAfter) {
    const char* uri = std::getenv("KAFKA_URI");
    if (uri == nullptr || std::getenv("STACK_SCRIPT") == nullptr) GTEST_SKIP() << "start the local stack";
    // Longer than the client's longest pause between reconnects (10 s, with jitter), so that the
    // send after the restart is not timed out while the client is still pausing.
    mq::ProducerOptions options;
    options.messageTimeout = std::chrono::milliseconds(20000);
    auto [producer, err] = mq::Producer::Connect({uri, false}, options);
    ASSERT_FALSE(err) << err.Text();
    // A delivery before the outage shows that the connection worked, so the failure that follows
    // comes from the brokers being down.
    ASSERT_FALSE(producer->Send({std::string("fileInfo"), std::string("before"), mq::kInsightsTopic, 0}));
    {
        // The block bounds the outage: nothing after it starts the brokers, so the end of this
        // object's life has to bring them back before the next send.
        testsupport::BrokersDown down;
        ASSERT_TRUE(down.Down());
        // This call blocks until the message timeout runs out, here about 20 seconds.
        const errs::Error sendErr =
            producer->Send({std::string("fileInfo"), std::string("while down"), mq::kInsightsTopic, 0});
        ASSERT_TRUE(sendErr);
        EXPECT_NE(sendErr.Text().find("kafka: "), std::string::npos) << sendErr.Text();
        EXPECT_NE(Log().find("Error while sending the message to topic InsightsEvents, "), std::string::npos);
    }
    // The same producer reaches the broker again once it is back, on its own.
    testsupport::TopicReader reader(uri, mq::kInsightsTopic);
    EXPECT_FALSE(producer->Send({std::string("fileInfo"), std::string("after"), mq::kInsightsTopic, 0}));
    const auto got = reader.ReadAtLeast(1, std::chrono::seconds(20));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "after");
    producer->Close();
}

// During a broker outage a send that waits on the brokers shows within seconds, long before it
// fails: the sends waiting, the oldest one's wait, the client's queue and its brokers; once it
// fails, the delivery error and its latency are counted; with the brokers back, a broker is up again.
TEST_F(ProducerTest, ASendWaitingOnDownBrokersShowsOnTheMetrics) {
    const char* uri = std::getenv("KAFKA_URI");
    if (uri == nullptr || std::getenv("STACK_SCRIPT") == nullptr) GTEST_SKIP() << "start the local stack";
    // Declared before the producer, which is therefore destroyed first; the options carry a plain
    // pointer to the registry, so it must live at least as long.
    metrics::Registry registry;
    mq::ProducerOptions options;
    options.messageTimeout = std::chrono::milliseconds(20000);
    // A short interval, so that the client's queue and broker figures are refreshed many times
    // within the waits below.
    options.statisticsInterval = std::chrono::milliseconds(200);
    options.metrics = &registry;
    auto [producer, err] = mq::Producer::Connect({uri, false}, options);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(producer->Send({std::string("fileInfo"), std::string("before"), mq::kInsightsTopic, 0}));
    // A series that is not there reads as -1, which keeps it apart from a gauge that is really 0.
    const auto value = [&registry](const std::string& series) {
        return testsupport::MetricValue(registry.Render(), series).value_or(-1);
    };
    // Polled until true, for at most `seconds`.
    const auto within = [](int seconds, const std::function<bool()>& done) {
        // Twenty rounds of 50 ms make a second, so within(5, ...) looks up to 100 times. The
        // condition is tried once more at the end, for a change during the last sleep.
        for (int i = 0; i < seconds * 20 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return done();
    };
    EXPECT_EQ(value("collector_kafka_sends_waiting"), 0);
    // The one delivery counted is the "before" send; the failed send must bring it to 2.
    EXPECT_EQ(value("collector_kafka_delivery_duration_seconds_count"), 1);
    EXPECT_EQ(value("collector_kafka_delivery_errors_total"), 0);
    EXPECT_TRUE(
        within(10, [&] { return producer->HasBroker() && value("collector_kafka_brokers_up") >= 1; }));
    {
        testsupport::BrokersDown down;
        ASSERT_TRUE(down.Down());
        EXPECT_TRUE(within(10, [&] { return !producer->HasBroker(); }));
        // Read once, without polling: the gauge has to be at 0 by the time HasBroker turns false.
        EXPECT_EQ(value("collector_kafka_brokers_up"), 0);
        // Send blocks until it fails, so it runs on its own thread while this one watches the
        // metrics. The thread must be joined before the block is left, since destroying a joinable
        // std::thread ends the process; so use no ASSERT, which returns early, before the join.
        std::thread send([&] {
            EXPECT_TRUE(
                producer->Send({std::string("fileInfo"), std::string("while down"), mq::kInsightsTopic, 0}));
        });
        // Five seconds is well inside the 20-second message timeout, so the figures are seen while
        // the send still waits. The oldest wait needs at least one second to reach 1.
        EXPECT_TRUE(within(5, [&] {
            return value("collector_kafka_sends_waiting") == 1 &&
                   value("collector_kafka_oldest_send_wait_seconds") >= 1 &&
                   value("collector_kafka_producer_queue_messages") >= 1;
        })) << registry.Render();
        send.join();
        EXPECT_EQ(value("collector_kafka_sends_waiting"), 0);
        EXPECT_EQ(value("collector_kafka_oldest_send_wait_seconds"), 0);
        EXPECT_EQ(value("collector_kafka_delivery_errors_total"), 1);
        EXPECT_EQ(value("collector_kafka_delivery_duration_seconds_count"), 2);
        // The failed send waited out the message timeout.
        EXPECT_EQ(value("collector_kafka_delivery_duration_seconds_bucket{le=\"10\"}"), 1);
    }
    // The wait covers the brokers' return and the client's longest pause between reconnects, about
    // 10 seconds.
    EXPECT_TRUE(within(30, [&] { return producer->HasBroker(); })) << registry.Render();
    producer->Close();
    EXPECT_FALSE(producer->HasBroker());
}

// Binary mode keeps the bytes as they are. As with any stream that did not open, a missing file
// gives an empty string.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The working directory of the test while it lives: the service finds its TLS files under
// certs/ of the directory it runs in.
class InDir {
  public:
    // The old directory is saved in the initialiser, before the change, so that the destructor can
    // go back to it. The working directory belongs to the whole process, so two of these must be
    // nested, not overlapped.
    explicit InDir(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDir() { std::filesystem::current_path(saved_); }
    // A copy would go back to the saved directory a second time, at the end of its own life.
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;

  private:
    std::filesystem::path saved_;
};

// The stack broker's TLS listener in secure mode, both ends checked: the service's own files
// connect, and a send arrives; a broker certificate for another host name, a client certificate of
// another authority, and a client without a certificate are refused.
TEST_F(ProducerTest, TheTlsListenerChecksBothEnds) {
    const char* tlsURI = std::getenv("KAFKA_TLS_URI");
    const char* misnamedURI = std::getenv("KAFKA_MISNAMED_URI");
    const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
    if (tlsURI == nullptr || misnamedURI == nullptr || runDir == nullptr)
        GTEST_SKIP() << "start the local stack";
    const std::filesystem::path certs = std::filesystem::path(runDir) / "certs";
    const std::string stackCA = ReadFile(certs / "rootCAs/SSCert.pem");
    const testsupport::PemPair stackPair{ReadFile(certs / "servercert.pem"),
                                         ReadFile(certs / "serverkey.pem")};
    // An authority the broker does not know. The certificate it issues below is for the service's
    // client, so its issuer is what sets that case apart.
    const testsupport::TestPKI other("another authority");

    const struct {
        const char* name;
        std::string uri;
        testsupport::PemPair identity;
        bool connects;
    } cases[] = {
        {"the service's own certificate", tlsURI, stackPair, true},
        {"a broker certificate for another host", misnamedURI, stackPair, false},
        {"a client certificate of another authority", tlsURI, other.Issue("collector", {"DNS:localhost"}),
         false},
    };
    mq::ProducerOptions options;
    options.metadataWait = std::chrono::milliseconds(3000);
    options.attemptPause = std::chrono::milliseconds(50);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // Each case trusts the stack's authority, so the cases differ only in the address dialled
        // and in the client's own pair.
        testsupport::WriteServiceCerts(dir.Path().string(), stackCA, c.identity);
        // Declared after the temporary directory and so destroyed before it: the process leaves
        // the directory before it is removed.
        const InDir in(dir.Path());
        testsupport::FakeParams params;
        // The failure line looked for below must come from this case and not from the one before.
        log_.Clear();
        auto [producer, err] = mq::NewProducer(params, config::KafkaSettings{c.uri, "yes"}, options);
        if (!c.connects) {
            EXPECT_TRUE(err);
            EXPECT_EQ(producer, nullptr);
            EXPECT_NE(Log().find("Error while initializing kafka sync producer, "), std::string::npos)
                << Log();
            continue;
        }
        ASSERT_FALSE(err) << err.Text() << Log();
        // The paths are relative, as the service's own are, and resolve only while the working
        // directory is the one set above.
        const std::map<std::string, std::string> tls = {{"security.protocol", "ssl"},
                                                        {"ssl.ca.location", "certs/rootCAs/SSCert.pem"},
                                                        {"ssl.certificate.location", "certs/servercert.pem"},
                                                        {"ssl.key.location", "certs/serverkey.pem"}};
        testsupport::TopicReader reader(c.uri, mq::kInsightsTopic, tls);
        // The consumer got the cluster's metadata over TLS itself, which gives the refusal further
        // down something to be compared with.
        ASSERT_GT(reader.Partitions(), 1);
        ASSERT_FALSE(
            producer->Send({std::string("fileInfo"), std::string("over TLS"), mq::kInsightsTopic, 0}));
        const auto got = reader.ReadAtLeast(1, std::chrono::seconds(20));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].value, "over TLS");

        // The same consumer without a certificate of its own never gets the cluster's metadata.
        auto noCert = tls;
        noCert.erase("ssl.certificate.location");
        noCert.erase("ssl.key.location");
        // A short socket timeout, so that the refused consumer does not hold up the test for long.
        noCert["socket.timeout.ms"] = "3000";
        testsupport::TopicReader refused(c.uri, mq::kInsightsTopic, noCert);
        EXPECT_EQ(refused.Partitions(), 0);
        EXPECT_FALSE(producer->Close());
    }

    // Without the roots file nothing is dialled: its own line, then the TLS line.
    testsupport::TempDir dir;
    testsupport::WriteServiceCerts(dir.Path().string(), stackCA, stackPair);
    // Everything is written first and then one file removed, so the missing roots are the only
    // difference from the case that connects.
    std::filesystem::remove(dir.Path() / "certs/rootCAs/SSCert.pem");
    const InDir in(dir.Path());
    testsupport::FakeParams params;
    log_.Clear();
    auto [producer, err] = mq::NewProducer(params, config::KafkaSettings{tlsURI, "yes"}, options);
    EXPECT_TRUE(err);
    EXPECT_EQ(producer, nullptr);
    const std::string log = Log();
    // The second search starts at this position, so it also proves the order of the two lines.
    const size_t roots = log.find("Error while reading CA cert file, open certs/rootCAs/SSCert.pem: ");
    ASSERT_NE(roots, std::string::npos) << log;
    EXPECT_NE(log.find("Error while initializing TLS, ", roots), std::string::npos) << log;
    // In the test without a broker each attempt left its client's name in the log; no such name
    // here means that the start failed before a client was made.
    EXPECT_EQ(log.find("OLTASyncProducer#producer-"), std::string::npos) << "no client was made: " << log;
}

}  // namespace
