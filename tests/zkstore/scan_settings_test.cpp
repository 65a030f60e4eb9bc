// Scanner settings in the stack's configuration tree: the record as stored, agent keys that must
// not reach a node, and writers that race on one node.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "json/json.h"
#include "zkstore/settings_tree.h"

namespace {

using namespace std::chrono_literals;

// Null when the error is not an ErrorT, so callers test the pointer before they read a code or
// message from it.
const errs::ErrorT* Coded(const errs::Error& err) { return err.As<errs::ErrorT>(); }

// The schedule is type, start date, start time and duration, in that order. Tests vary the version
// and start time to tell one write from the next.
model::AgtScanInfo Settings(const std::string& fdn, int64_t version, std::string startTime) {
    return {version, fdn, "yes", {"daily", "", std::move(startTime), "60"}};
}

// Each test gets its own tree_, whose destructor removes the agent nodes and restores the default
// even when an assertion ends the test early.
class ScanSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, so Store() is not called without the
        // store that Open creates.
        if (!tree_.Open()) GTEST_SKIP() << "the local stack is not up";
    }
    zkstore::Store& Store() { return tree_.Store(); }
    testsupport::SettingsTree tree_;
};

TEST_F(ScanSettingsTest, AgentSettingsAreStoredReadListedAndDeleted) {
    const std::string key = tree_.Agent("a");
    ASSERT_FALSE(Store().SetScanConfig(key, Settings(key, 7, "3600")));
    // The agent's own node is only an empty parent; the record sits in its scnrconfig child.
    EXPECT_EQ(tree_.Data(tree_.AgentPath(key)), "");
    // Comparing the raw text pins the field names, their order and the types: the version is a
    // bare number, the other values are strings.
    EXPECT_EQ(tree_.Data(tree_.AgentPath(key) + "/scnrconfig"),
              "{\"version\":7,\"fdn\":\"" + key +
                  "\",\"is_incremental\":\"yes\",\"schedule\":{\"type\":\"daily\",\"startdate\":\"\","
                  "\"starttime\":\"3600\",\"duration\":\"60\"}}");
    // A second write replaces the first, at the version it read.
    ASSERT_FALSE(Store().SetScanConfig(key, Settings(key, 8, "7200")));
    auto [read, err] = Store().GetAgtScanInfobyName(key);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(read.exists);
    EXPECT_EQ(json::Marshal(read.info), json::Marshal(Settings(key, 8, "7200")));

    auto [all, aerr] = Store().GetAllAgtScanSettings();
    ASSERT_FALSE(aerr) << aerr.Text();
    // Exactly one entry: the second write must not leave the agent listed twice.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& s) { return s.Fdn == key; }), 1);
    for (const auto& s : all) EXPECT_NE(s.Fdn, "scnrdefaultinfo") << "the default is no agent";

    ASSERT_FALSE(Store().DeleteScanConfig(key));
    EXPECT_FALSE(Store().DeleteScanConfig(key)) << "deleting what is gone is no error";
    auto [gone, gerr] = Store().GetAgtScanInfobyName(key);
    ASSERT_FALSE(gerr) << gerr.Text();
    EXPECT_FALSE(gone.exists);
    EXPECT_EQ(json::Marshal(gone.info), json::Marshal(model::AgtScanInfo{}));
    // The agent's node stays, and is listed with an empty record.
    EXPECT_EQ(tree_.Data(tree_.AgentPath(key)), "");
    // Only the settings node was deleted, so the list keeps its length. This holds as long as
    // nobody else adds or removes agents meanwhile.
    auto [after, lerr] = Store().GetAllAgtScanSettings();
    ASSERT_FALSE(lerr) << lerr.Text();
    EXPECT_EQ(after.size(), all.size());
    // Unlike the full listing, this one leaves out an agent whose settings node is gone.
    auto [configured, cerr] = Store().ConfiguredAgentKeys();
    ASSERT_FALSE(cerr) << cerr.Text();
    EXPECT_EQ(std::count(configured.begin(), configured.end(), key), 0);
}

TEST_F(ScanSettingsTest, UnreadableAgentSettingsFailTheirReadsButStillCountAsConfigured) {
    const std::string key = tree_.Agent("garbled");
    ASSERT_FALSE(Store().SetScanConfig(key, Settings(key, 1, "0")));
    // Put writes the node directly, as SetScanConfig would only store a well-formed record.
    ASSERT_FALSE(tree_.Put(tree_.AgentPath(key) + "/scnrconfig", "{not json"));
    auto [read, err] = Store().GetAgtScanInfobyName(key);
    ASSERT_NE(Coded(err), nullptr) << err.Text();
    EXPECT_EQ(Coded(err)->Code(), errs::ErrConfigReadFailed);
    EXPECT_EQ(Coded(err)->Message(), "Error while unmarshaling object " + key);
    auto [configured, cerr] = Store().ConfiguredAgentKeys();
    ASSERT_FALSE(cerr) << cerr.Text();
    EXPECT_EQ(std::count(configured.begin(), configured.end(), key), 1);
}

// Every key that is not one plain node name is refused before any node is read or written: the
// tree and the default stay as they were.
TEST_F(ScanSettingsTest, HostileAgentKeysNeverReachANode) {
    // Data returns "absent" for a missing node, so the later comparison also works on a tree that
    // has no default.
    const std::string defaultBefore = tree_.Data(tree_.DefaultPath());
    std::vector<std::string> childrenBefore = tree_.Children();
    struct Case {
        std::string name;
        std::string key;
        bool isDefault = false;  // names the default for the store's own operations
    };
    // Keys with a NUL need an explicit length, or the string would end at the NUL: 15 characters
    // of the default's name, the NUL and the x make 17.
    const Case cases[] = {
        {"empty", ""},
        {"dot", "."},
        {"dot dot", ".."},
        {"a path", "a/b"},
        {"a parent path", "../config"},
        {"the default", "scnrdefaultinfo", true},
        {"reserved", "agtdefaultinfo"},
        {"reserved too", "agtglobalinfo"},
        {"NUL that would cut the path to the default", std::string("scnrdefaultinfo\0x", 17)},
        {"NUL at the start", std::string("\0", 1)},
        {"tab", "a\tb"},
        {"newline", "a\nb"},
        {"DEL", "a\x7f"},
        {"C1 control", "a\xc2\x85"},
        {"invalid UTF-8", "a\xff"},
        {"truncated UTF-8", "a\xc3"},
        {"overlong slash", "a\xc0\xaf"},
        {"surrogate", "a\xed\xa0\x80"},
        {"513 bytes", std::string(513, 'k')},
        {"outside the BMP, which ZooKeeper refuses", "a\xf0\x9f\x98\x80"},
        {"private use, which ZooKeeper refuses", "a\xee\x80\x80"},
    };
    for (const auto& c : cases) {
        // A failed ASSERT in this lambda leaves only the lambda, so the remaining operations and
        // keys are still tried.
        auto expectRefused = [&](const errs::Error& err, const char* op) {
            ASSERT_NE(Coded(err), nullptr) << c.name << " " << op << ": " << err.Text();
            EXPECT_EQ(Coded(err)->Code(), errs::ErrInvalidInput) << c.name << " " << op;
        };
        expectRefused(zkstore::CheckAgentKey(c.key), "CheckAgentKey");
        expectRefused(Store().GetAgtScanInfobyName(c.key).err, "GetAgtScanInfobyName");
        // The operations below take this name as the default itself, so calling them could change
        // the node this test expects untouched.
        if (c.isDefault) continue;
        // The record carries the harmless name "x", so the refusal has to come from the key
        // argument.
        expectRefused(Store().SetScanConfig(c.key, Settings("x", 1, "0")), "SetScanConfig");
        expectRefused(Store().DeleteScanConfig(c.key), "DeleteScanConfig");
        expectRefused(Store().GetScanConfig(c.key).err, "GetScanConfig");
    }
    EXPECT_EQ(tree_.Data(tree_.DefaultPath()), defaultBefore);
    std::vector<std::string> childrenAfter = tree_.Children();
    // ZooKeeper lists children in no promised order, so both lists are sorted before they are
    // compared.
    std::sort(childrenBefore.begin(), childrenBefore.end());
    std::sort(childrenAfter.begin(), childrenAfter.end());
    EXPECT_EQ(childrenAfter, childrenBefore);

    // The limits themselves are accepted.
    for (const std::string& ok :
         {std::string(512, 'k'), std::string("h\xc3\xa9te.example"), std::string("...")}) {
        EXPECT_FALSE(zkstore::CheckAgentKey(ok)) << ok;
    }
    std::string longest = tree_.Agent("k");
    longest += std::string(512 - longest.size(), 'k');
    // Agent registered only the short name; the padded key has to be registered too, or its nodes
    // would stay behind.
    tree_.Forget(longest);
    ASSERT_EQ(longest.size(), 512u);
    EXPECT_FALSE(Store().SetScanConfig(longest, Settings(longest, 1, "0")));
    EXPECT_TRUE(Store().GetAgtScanInfobyName(longest).value.exists);
}

// Writers on their own sessions race on one settings node: every write either lands on the version
// it read or fails, so the node's version counts exactly the writes that succeeded.
TEST_F(ScanSettingsTest, ConcurrentWritersOfOneNodeNeverOverwriteUnseen) {
    const std::string key = tree_.Agent("race");
    // Creates the node at version 0 before the race, so that each later successful write adds
    // exactly one and this one is not counted.
    ASSERT_FALSE(Store().SetScanConfig(key, Settings(key, 0, "0")));
    constexpr int kWriters = 4;
    constexpr int kWrites = 25;
    std::vector<std::unique_ptr<zkstore::Store>> stores;
    for (int i = 0; i < kWriters; ++i) {
        stores.push_back(std::make_unique<zkstore::Store>(zkstore::StoreOptions{tree_.Settings(), {}}));
        // Sessions are opened before any thread starts, so connecting does not spread the writers
        // apart.
        ASSERT_FALSE(stores.back()->InitZK());
    }
    std::atomic<int> succeeded{0};
    std::atomic<int> conflicts{0};
    std::atomic<int> other{0};
    std::string otherText;
    // Guards otherText only; the counters are atomic.
    std::mutex mu;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // A round of 4 x 25 writes may pass without two writers meeting, so rounds repeat until a
    // conflict is seen. The deadline is checked only between rounds.
    while (conflicts == 0 && std::chrono::steady_clock::now() < deadline) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                // Each writer waits until all four have arrived, so that their writes overlap as
                // much as possible.
                ++ready;
                while (ready < kWriters) std::this_thread::yield();
                for (int i = 0; i < kWrites; ++i) {
                    // Gives each write of a round its own record version, for example 2004 for
                    // writer 2 at i = 4. This number is data in the record, separate from the node
                    // version that ZooKeeper keeps.
                    const errs::Error err = stores[w]->SetScanConfig(key, Settings(key, w * 1000 + i, "0"));
                    const auto* coded = Coded(err);
                    if (!err) {
                        ++succeeded;
                    } else if (coded != nullptr && coded->Code() == errs::ErrConfigWriteFailed &&
                               coded->Message() == "Error while writing object " + key &&
                               coded->OrigErrs().size() == 1 &&
                               coded->OrigErrs()[0].Text() == "zk: bad version") {
                        ++conflicts;
                    } else {
                        // Any other failure, such as a lost connection, is counted apart, since it
                        // would not show whether the write was applied. The last text is kept for
                        // the failure message.
                        ++other;
                        std::lock_guard lock(mu);
                        otherText = err.Text();
                    }
                }
            });
        }
        // The threads use this round's ready counter by reference, so they must end before it goes
        // out of scope.
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(other, 0) << otherText;
    // Without a single conflict the version check was never exercised, and the count below would
    // prove little.
    EXPECT_GT(conflicts, 0) << "no two writers met within the deadline";
    auto [node, err] = Store().GetScanConfig(key);
    ASSERT_FALSE(err) << err.Text();
    // If 97 of 100 writes succeed and 3 conflict, the version must be 97. A refused write that
    // still changed the node, or a reported success that did not, would break the match.
    EXPECT_EQ(node.stat.version, succeeded.load());
}

}  // namespace
