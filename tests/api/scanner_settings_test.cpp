// The settings routes against the stack's ZooKeeper and MariaDB, with the scheduler's schedule
// update replaced by a recorder and the policy service by its stand-in. Each route is called
// through the framework's error stage, so the answers are those the client gets.

#include "api/scanner_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "api/http_rest.h"
#include "db/local_store.h"
#include "httpclient/httpclient.h"
#include "json/json.h"
#include "support/log_capture.h"
#include "support/policy_peer.h"
#include "support/random.h"
#include "support/temp_dir.h"
#include "zkstore/settings_tree.h"

namespace {

// Runs each settings handler in-process and checks three things: the answer, the node left in
// ZooKeeper, and the schedule updates asked for. ScannerSettings gets two callbacks from the
// fixture, one that finds an agent's resid by host and one that notes the update in
// ScheduleRecorder and returns the error a test planted there. A test registers agents or writes
// nodes, sends a body through Call, then reads the tree and the recorder. Database and tree are
// shared with others, so checks look only at the test's own agents, and TearDown removes their
// rows.
struct Answer {
    int status = 0;
    std::string contentType;
    std::string body;
};

// Only the start time varies, so tests pick a new one whenever they must tell one update from
// another.
schedule::ScheduleT Daily(std::string startTime) { return {"daily", "", std::move(startTime), "60"}; }
const schedule::ScheduleT kNone{"none", "", "", ""};

// The same text serves as request body, as expected node content and, with a newline added, as
// expected answer.
std::string SettingsJSON(const model::AgtScanInfo& s) { return json::Marshal(s); }

// The scheduler's side: every update asked for, with failures chosen per resid.
class ScheduleRecorder {
  public:
    // The call is noted before the planted error is looked up, so an update that fails still
    // counts as asked for.
    errs::Error Update(uint32_t resid, const schedule::ScheduleT& sched) {
        std::lock_guard lock(mu_);
        calls_.emplace_back(resid, json::Marshal(sched));
        const auto it = failures_.find(resid);
        return it == failures_.end() ? errs::Error() : it->second;
    }
    // The error stays in place for every later update of this resid; a second call replaces it.
    void FailFor(uint32_t resid, errs::Error err) { failures_[resid] = std::move(err); }
    // The schedules asked for the given agents, in call order.
    std::vector<std::pair<uint32_t, std::string>> CallsFor(const std::vector<uint32_t>& ids) const {
        // Filtering is needed because a new default goes to every agent in the table, including
        // those this test did not register. Call order is kept, so tests can check the sequence
        // too.
        std::vector<std::pair<uint32_t, std::string>> out;
        for (const auto& c : calls_) {
            if (std::find(ids.begin(), ids.end(), c.first) != ids.end()) out.push_back(c);
        }
        return out;
    }

  private:
    std::mutex mu_;
    std::vector<std::pair<uint32_t, std::string>> calls_;
    std::map<uint32_t, errs::Error> failures_;
};

class SettingsRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tree_.Open()) GTEST_SKIP() << "the local stack is not up";
        if (local_.settings.uri.empty()) GTEST_SKIP() << "DB_URI is not set: start the local stack";
        ASSERT_FALSE(local_.Init());
        tag_ = "set" + std::to_string(getpid()) + "-" + testsupport::RandomHex(6);
        auto [http, err] = httpclient::Client::New({});
        ASSERT_FALSE(err) << err.Text();
        policyClient_ = std::make_unique<listener::PolicyClient>(std::move(http), policy_.BaseURL());
        settings_ = std::make_shared<listener::ScannerSettings>(
            tree_.Store(), local_.store.Agents(),
            [this](std::string_view host) {
                return listener::GetPhysicalResourceIdByHostName(local_.store.Agents(), *policyClient_, host);
            },
            [this](uint32_t resid, const schedule::ScheduleT& s) { return recorder_.Update(resid, s); });
    }
    void TearDown() override {
        if (local_.store.Connections() != nullptr) {
            const std::string like = tag_ + "%";
            const db::Value args[] = {like, like};
            const errs::Error err =
                local_.store.Connections()
                    ->Exec("DELETE FROM scanner_agents WHERE name LIKE ? OR host LIKE ?", args)
                    .err;
            EXPECT_FALSE(err) << err.Text();
        }
    }

    // A registered physical host, whose settings key is its host name.
    struct Agent {
        std::string host;
        uint32_t resid = 0;
    };
    Agent Register(const std::string& name) {
        model::ServerMetadataJSON a;
        a.Name = tag_ + "-" + name;
        a.FDN = a.Name + ".fdn";
        a.Host = tree_.Agent(name);
        a.Port = "7443";
        a.IsServer = true;
        a.IsIncremental = true;
        a.Schedule = Daily("3600");
        a.NextRunTime = schedule::NeverTime;
        a.NextStopTime = schedule::NeverTime;
        auto [added, err] = local_.store.Agents().AddAgent(a);
        EXPECT_FALSE(err) << err.Text();
        EXPECT_GT(added.ID, 0u);
        return {a.Host, added.ID};
    }

    // Sends one body through a fresh handler of type H wrapped in ErrorHandler, which turns a
    // returned error into the status and body a client would see. No socket is involved: the
    // answer is taken from the buffered response.
    template <class H>
    Answer Call(const std::string& body) {
        rest::Request r;
        r.method = "POST";
        r.body = body;
        rest::BufferedResponse w;
        rest::ErrorHandler(std::make_shared<H>(settings_))(w, r);
        // A response without the header gives an empty contentType.
        const auto it = w.Sent().find(boost::beast::http::field::content_type);
        return {w.Status(), it == w.Sent().end() ? "" : std::string(it->value()), w.Body()};
    }
    static std::string FdnBody(const std::string& fdn) { return json::Marshal(model::AgentFdnInfo{fdn}); }
    // Writes settings past the routes, so nothing is noted in the recorder and the updates seen
    // later come from the route under test.
    errs::Error Store(const std::string& key, const schedule::ScheduleT& s) {
        return tree_.Store().SetScanConfig(key, {1, key, "yes", s});
    }
    // Takes the text between the quotes that follow "code": in an error body. The searched pattern
    // is 8 characters long, so the value begins at at + 8, and its length is the position of the
    // next quote less that start. A plain-text answer has no such field and gives an empty string.
    static std::string ErrorCode(const std::string& body) {
        const auto at = body.find("\"code\":\"");
        if (at == std::string::npos) return "";
        return body.substr(at + 8, body.find('"', at + 8) - at - 8);
    }

    testsupport::LogCapture log_;
    testsupport::SettingsTree tree_;
    dbtest::LocalStore local_;
    testsupport::PolicyPeer policy_;
    std::unique_ptr<listener::PolicyClient> policyClient_;
    ScheduleRecorder recorder_;
    // Declared after the store, the policy client and the recorder that its callbacks use, so it
    // is released before them.
    std::shared_ptr<listener::ScannerSettings> settings_;
    std::string tag_;
};

using Calls = std::vector<std::pair<uint32_t, std::string>>;

// The one update asked for `resid`, or none for 0.
Calls UpdateOf(uint32_t resid, const schedule::ScheduleT& s) {
    // Zero can stand for "no update" because Register checks that real ids are above 0.
    return resid == 0 ? Calls{} : Calls{{resid, json::Marshal(s)}};
}

const char kPlain[] = "text/plain; charset=utf-8";

TEST_F(SettingsRoutesTest, DefaultIsSetAndReadBackExactly) {
    // The fdn is free text for the default: it comes back as written and does not choose the node.
    const model::AgtScanInfo def{3, "any writer", "no", Daily("7200")};
    const Answer set = Call<api::SetDefaultScannerSettingsHandler>(SettingsJSON(def));
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "");
    const Answer get = Call<api::GetDefaultScannerSettingsHandler>("");
    EXPECT_EQ(get.status, 200);
    // Spelled out by hand, so the field names, their order and the closing newline are pinned
    // without relying on the marshaller.
    EXPECT_EQ(
        get.body,
        "{\"version\":3,\"fdn\":\"any writer\",\"is_incremental\":\"no\",\"schedule\":{\"type\":\"daily\","
        "\"startdate\":\"\",\"starttime\":\"7200\",\"duration\":\"60\"}}\n");

    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string answer;
    };
    // Two stages can refuse a default. A body that does not decode, including one with an unknown
    // frequency, gives 400. One that decodes but yields no usable or storable schedule gives 500:
    // "noon" is no start time, "1h" no duration, and a 250-character date does not fit.
    const Case refused[] = {
        {"not JSON", "{", 400, "Invalid JSON \n"},
        {"unknown frequency", R"({"schedule":{"type":"hourly"}})", 400, "Invalid JSON \n"},
        {"start time that gives no next run", R"({"schedule":{"type":"daily","starttime":"noon"}})", 500,
         "Error setting global settings \n"},
        {"duration that gives no stop", R"({"schedule":{"type":"daily","starttime":"0","duration":"1h"}})",
         500, "Error setting global settings \n"},
        {"schedule longer than its column",
         R"({"schedule":{"type":"once","startdate":")" + std::string(250, 'x') + R"(","starttime":"0"}})",
         500, "Error setting global settings \n"},
    };
    for (const auto& c : refused) {
        const Answer a = Call<api::SetDefaultScannerSettingsHandler>(c.body);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.contentType, kPlain) << c.name;
        EXPECT_EQ(a.body, c.answer) << c.name;
    }
    EXPECT_EQ(Call<api::GetDefaultScannerSettingsHandler>("").body, get.body)
        << "a refused default is not stored";
}

TEST_F(SettingsRoutesTest, NoDefaultYet) {
    // In ZooKeeper, version -1 matches whatever version the node has.
    ASSERT_FALSE(tree_.Store().DeleteNode(tree_.DefaultPath(), -1));
    const Answer get = Call<api::GetDefaultScannerSettingsHandler>("");
    EXPECT_EQ(get.status, 500);
    EXPECT_EQ(get.body, "Error getting Default Schedule response \n");
    // The route's answer is a fixed sentence, so the code behind it is read from the store
    // directly.
    const errs::Error err = tree_.Store().GetDefaultScanInfo().err;
    // Stops the test if the error is of another type; the next two lines dereference this pointer.
    ASSERT_NE(err.As<errs::ErrorT>(), nullptr) << err.Text();
    EXPECT_EQ(err.As<errs::ErrorT>()->Code(), errs::ErrConfigReadFailed);
    EXPECT_EQ(err.As<errs::ErrorT>()->Message(), "Scanner Default setting cannot be unmarshalled");
}

// A new default reaches every registered agent without settings of its own: not one with settings
// (even unreadable ones), but one whose settings were deleted. A failing agent does not stop the
// others, and the answer still reports the failure.
TEST_F(SettingsRoutesTest, NewDefaultReachesTheAgentsWithoutSettingsOfTheirOwn) {
    // The order of registration matters: the updates are expected in this same order.
    const Agent plain = Register("plain");
    const Agent own = Register("own");
    const Agent garbled = Register("garbled");
    const Agent deleted = Register("deleted");
    const Agent failing = Register("failing");
    const Agent last = Register("last");
    ASSERT_FALSE(Store(own.host, Daily("60")));
    // Settings are stored first so that the agent's node exists, then its content is overwritten
    // with text that cannot be decoded. The agent must still count as having its own.
    ASSERT_FALSE(Store(garbled.host, Daily("60")));
    ASSERT_FALSE(tree_.Put(tree_.AgentPath(garbled.host) + "/scnrconfig", "not json"));
    ASSERT_FALSE(Store(deleted.host, Daily("60")));
    // Afterwards the agent counts as one without settings, so it appears in the expected updates
    // below.
    ASSERT_FALSE(tree_.Store().DeleteScanConfig(deleted.host));
    const std::vector<uint32_t> ours = {plain.resid,   own.resid,     garbled.resid,
                                        deleted.resid, failing.resid, last.resid};

    const model::AgtScanInfo def{1, "", "yes", Daily("1800")};
    const std::string sched = json::Marshal(def.Schedule);
    Answer a = Call<api::SetDefaultScannerSettingsHandler>(SettingsJSON(def));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(
        recorder_.CallsFor(ours),
        (Calls{{plain.resid, sched}, {deleted.resid, sched}, {failing.resid, sched}, {last.resid, sched}}));

    // Only the second default meets this failure; the first went through for all four agents.
    recorder_.FailFor(failing.resid, errs::New(errs::ErrDBAccessFailed, "row gone"));
    // Start time 900 instead of 1800 lets the second round's updates be told from the first's.
    const model::AgtScanInfo next{2, "", "yes", Daily("900")};
    const std::string nextSched = json::Marshal(next.Schedule);
    a = Call<api::SetDefaultScannerSettingsHandler>(SettingsJSON(next));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "Error setting global settings \n");
    const Calls calls = recorder_.CallsFor(ours);
    // The recorder keeps both rounds: four updates each, 8 in all, with the failing agent counted.
    // The second round is therefore everything from index 4 on, and "last" in it shows that the
    // loop went on after the failure.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(Calls(calls.begin() + 4, calls.end()), (Calls{{plain.resid, nextSched},
                                                            {deleted.resid, nextSched},
                                                            {failing.resid, nextSched},
                                                            {last.resid, nextSched}}));
    EXPECT_EQ(Call<api::GetDefaultScannerSettingsHandler>("").body, SettingsJSON(next) + "\n")
        << "the default stays stored when an agent fails";
}

TEST_F(SettingsRoutesTest, AgentSettingsAreSetAndTheirScheduleMovedWhereThereIsOne) {
    const Agent registered = Register("reg");
    const Agent unknownTier = Register("tier");
    const Agent broken = Register("broken");
    // Two failures with different outcomes: an unknown entry in the scheduler is tolerated and
    // answered with 200, while a database error gives 500.
    recorder_.FailFor(unknownTier.resid, errs::New(errs::ErrUnknownClTier, "no entry"));
    recorder_.FailFor(broken.resid, errs::New(errs::ErrDBAccessFailed, "row gone"));
    const std::string unregistered = tree_.Agent("unregistered");
    struct Case {
        std::string name;
        std::string host;
        int status;
        std::string body;
        bool stored;
        uint32_t updated;  // the resid whose schedule update was asked for, or 0
    };
    // In all four cases the settings are stored, even in the last one, where the answer is 500:
    // the node is written before the schedule is moved, and the failure does not undo it.
    const Case cases[] = {
        {"registered host", registered.host, 200, "", true, registered.resid},
        {"host not registered: stored for later", unregistered, 200, "", true, 0},
        {"scheduler without an entry for it", unknownTier.host, 200, "", true, unknownTier.resid},
        {"schedule update fails", broken.host, 500, "Updating agent schedule failed \n", true, broken.resid},
    };
    for (const auto& c : cases) {
        // The fdn in the body is the key that chooses the node, so it must equal the host under
        // which the agent was registered.
        const model::AgtScanInfo info{5, c.host, "no", Daily("120")};
        const Answer a = Call<api::SetAgentScannerSettingsHandler>(SettingsJSON(info));
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.body, c.body) << c.name;
        EXPECT_EQ(tree_.Data(tree_.AgentPath(c.host) + "/scnrconfig"), SettingsJSON(info)) << c.name;
        EXPECT_EQ(recorder_.CallsFor({c.updated}), UpdateOf(c.updated, info.Schedule)) << c.name;
    }
    // The unregistered host was looked up at the policy service, which does not know it.
    EXPECT_EQ(policy_.Requests().size(), 1u);

    // Refused before anything is stored: a key that is not the agent's own node, a bad schedule.
    const std::string defaultBefore = tree_.Data(tree_.DefaultPath());
    // This key is the name of the default's own node; accepted as an agent, it would overwrite the
    // default for everyone.
    Answer a =
        Call<api::SetAgentScannerSettingsHandler>(SettingsJSON({1, "scnrdefaultinfo", "no", Daily("0")}));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(ErrorCode(a.body), "ErrInvalidInput") << a.body;
    // The length 17 is 15 characters of the name, one zero byte and the x. Without it the string
    // would end at the zero byte. As a C string this key reads as the default's name, so it must
    // be refused as well.
    a = Call<api::SetAgentScannerSettingsHandler>(
        SettingsJSON({1, std::string("scnrdefaultinfo\0x", 17), "no", Daily("0")}));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(tree_.Data(tree_.DefaultPath()), defaultBefore);
    const std::string badSchedule = tree_.Agent("bad-schedule");
    // Here the key is fine and the schedule is not; the node must still be absent afterwards, so
    // the schedule is checked before anything is written.
    a = Call<api::SetAgentScannerSettingsHandler>(
        SettingsJSON({1, badSchedule, "no", {"weekly", "Mon", "0", ""}}));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "Updating agent setting failed \n");
    EXPECT_EQ(tree_.Data(tree_.AgentPath(badSchedule)), "absent");
}

TEST_F(SettingsRoutesTest, AgentSettingsAreReadOneAndAll) {
    const std::string key = tree_.Agent("read");
    const std::string emptied = tree_.Agent("emptied");
    const model::AgtScanInfo info{9, key, "yes", Daily("60")};
    ASSERT_FALSE(tree_.Store().SetScanConfig(key, info));
    // Storing and then deleting leaves an agent that is listed but has no settings, unlike one
    // that was never there.
    ASSERT_FALSE(Store(emptied, Daily("0")));
    ASSERT_FALSE(tree_.Store().DeleteScanConfig(emptied));

    Answer a = Call<api::GetAgentScannerSettingsHandler>(FdnBody(key));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body, SettingsJSON(info) + "\n");

    a = Call<api::GetAgentScannerSettingsHandler>(FdnBody(emptied));
    EXPECT_EQ(a.status, 500) << "the code has no status of its own";
    EXPECT_EQ(ErrorCode(a.body), "ErrNoSuchEntry");
    EXPECT_NE(a.body.find("Error configuration not found for " + emptied), std::string::npos) << a.body;
    // Valid JSON but an array, so it cannot be decoded into the request.
    EXPECT_EQ(ErrorCode(Call<api::GetAgentScannerSettingsHandler>("[1]").body), "ErrInvalidInputFormat");
    // A slash separates levels in a ZooKeeper path, so this key would point below another node.
    EXPECT_EQ(ErrorCode(Call<api::GetAgentScannerSettingsHandler>(FdnBody("a/b")).body), "ErrInvalidInput");

    a = Call<api::GetAllScannerConfigHandler>("");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    // Guards the next line: with a shorter body, size() - 2 would wrap round and substr would
    // throw.
    ASSERT_GE(a.body.size(), 2u);
    EXPECT_EQ(a.body.substr(a.body.size() - 2), "]\n");
    // Searched for, not compared as a whole, since the tree may hold agents of others. The emptied
    // agent shows up with all fields at their defaults, and the default's own node must not be
    // listed as an agent.
    EXPECT_NE(a.body.find(SettingsJSON(info)), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(SettingsJSON({})), std::string::npos) << "the emptied agent: " << a.body;
    EXPECT_EQ(a.body.find("scnrdefaultinfo"), std::string::npos) << a.body;
}

TEST_F(SettingsRoutesTest, NoAgentNodesListAsNull) {
    // These three names are not agent nodes. Any other child makes the list non-empty, and since
    // it may belong to someone else the test gives way instead of deleting it.
    for (const auto& child : tree_.Children()) {
        if (child != "scnrdefaultinfo" && child != "agtdefaultinfo" && child != "agtglobalinfo")
            GTEST_SKIP() << "the tree holds agent nodes of others: " << child;
    }
    const Answer a = Call<api::GetAllScannerConfigHandler>("");
    EXPECT_EQ(a.status, 200);
    // An empty list is written as null, not as [].
    EXPECT_EQ(a.body, "null\n");
}

TEST_F(SettingsRoutesTest, DeletedAgentSettingsFallBackToTheDefaultSchedule) {
    const model::AgtScanInfo def{1, "", "yes", Daily("5400")};
    // Written through the store and not through the route, so it causes no updates that would be
    // counted below.
    ASSERT_FALSE(tree_.Store().SetScanConfig("scnrdefaultinfo", def));
    const Agent own = Register("own");
    const Agent failing = Register("failing");
    const Agent none = Register("none");
    const Agent without = Register("without");
    recorder_.FailFor(failing.resid, errs::New(errs::ErrDBAccessFailed, "row gone"));
    const std::string unregistered = tree_.Agent("unregistered");
    // A host the policy service cannot be asked about: not the same as one it does not know.
    const std::string unanswered = tree_.Agent("unanswered");
    // The policy service answers this host with 500, so the lookup itself fails. An unknown host
    // is answered with 200, a failed lookup with 500.
    policy_.Answer(unanswered, {500, R"({"error":"down"})"});
    struct Case {
        std::string name;
        std::string host;
        bool hasSettings;
        schedule::ScheduleT own;
        int status;
        std::string body;
        uint32_t updated;
    };
    // The agent without settings of its own gets no update although it is registered: it already
    // follows the default, so deleting nothing moves nothing.
    const Case cases[] = {
        {"registered host gets the default schedule", own.host, true, Daily("60"), 200, "", own.resid},
        {"no settings of its own: nothing changes", without.host, false, {}, 200, "", 0},
        {"host not registered", unregistered, true, Daily("60"), 200, "", 0},
        {"resource id lookup fails", unanswered, true, Daily("60"), 500, "Getting resource id failed \n", 0},
        {"schedule update fails", failing.host, true, Daily("60"), 500, "Updating agent schedule failed \n",
         failing.resid},
    };
    for (const auto& c : cases) {
        if (c.hasSettings) {
            ASSERT_FALSE(Store(c.host, c.own)) << c.name;
        }
        const Answer a = Call<api::DeleteAgentScannerSettingsHandler>(FdnBody(c.host));
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.body, c.body) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(a.contentType, "application/json") << c.name;
        }
        // Holds for the failing cases too: the settings are removed first, and neither a failed
        // lookup nor a failed update brings them back.
        EXPECT_FALSE(tree_.Store().GetAgtScanInfobyName(c.host).value.exists) << c.name << ": stays deleted";
        // The update must carry the default's schedule (start 5400), not the deleted one (start
        // 60).
        EXPECT_EQ(recorder_.CallsFor({c.updated}), UpdateOf(c.updated, def.Schedule)) << c.name;
    }

    // "none" on both sides: no schedule to move.
    ASSERT_FALSE(tree_.Store().SetScanConfig("scnrdefaultinfo", {1, "", "yes", kNone}));
    // The agent is registered and has settings, so only the "none" schedules can explain why no
    // update is asked for.
    ASSERT_FALSE(Store(none.host, kNone));
    const Answer a = Call<api::DeleteAgentScannerSettingsHandler>(FdnBody(none.host));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(recorder_.CallsFor({none.resid}), Calls{});
    EXPECT_EQ(ErrorCode(Call<api::DeleteAgentScannerSettingsHandler>("{").body), "ErrInvalidInputFormat");
}

// A look-up the store could not answer is not a host that is not registered, even when the policy
// service does not know the host either: both routes answer the failure, and the settings written
// stay for the next try.
TEST_F(SettingsRoutesTest, AStoreThatFailsTheLookUpIsNotAnUnregisteredHost) {
    db::ConnectionInputs in;
    in.creds = {"127.0.0.1:1", "nobody", "nothing"};
    db::SqlDb down(db::DatastoreType::MySQL,
                   std::make_unique<db::Pool>(db::ConnectionText(in, "", ""), db::PoolLimits{}));
    settings_ = std::make_shared<listener::ScannerSettings>(
        tree_.Store(), down.Agents(),
        [&](std::string_view host) {
            return listener::GetPhysicalResourceIdByHostName(down.Agents(), *policyClient_, host);
        },
        [this](uint32_t resid, const schedule::ScheduleT& s) { return recorder_.Update(resid, s); });
    const std::string host = tree_.Agent("store-down");
    const model::AgtScanInfo info{5, host, "no", Daily("120")};
    Answer a = Call<api::SetAgentScannerSettingsHandler>(SettingsJSON(info));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "Getting resource id failed \n");
    EXPECT_EQ(tree_.Data(tree_.AgentPath(host) + "/scnrconfig"), SettingsJSON(info));
    ASSERT_FALSE(tree_.Store().SetScanConfig("scnrdefaultinfo", {1, "", "yes", Daily("5400")}));
    a = Call<api::DeleteAgentScannerSettingsHandler>(FdnBody(host));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "Getting resource id failed \n");
    EXPECT_TRUE(policy_.Requests().empty()) << "the policy service is asked only about hosts the table lacks";
    EXPECT_EQ(recorder_.CallsFor({0}), Calls{});
}

// Each of the six rows of the route table gets the handler of its own route.
TEST(SettingsRouteRows, EachRowGetsItsOwnHandler) {
    zkstore::Store zk(zkstore::StoreOptions{});
    db::SqlDb store;
    auto settings = std::make_shared<listener::ScannerSettings>(zk, store.Agents(), nullptr, nullptr);
    config::RestSettings rest;
    rest.port = 0;
    config::PoolSettings pool{1, std::chrono::seconds(0)};
    pool.journalDir = testsupport::DirForProgram();
    auto [c, err] = cal::NewCAL(pool, nullptr, nullptr);
    ASSERT_FALSE(err) << err.Text();
    metrics::Registry metrics;
    api::Context context{c, nullptr, rest, metrics};
    context.services.scannerSettings = settings;
    api::HTTPRest server(std::move(context));
    using Check = bool (*)(const rest::RestHandler*);
    const std::map<std::string, std::pair<std::string, Check>> want = {
        {"GetDefaultScannerSettings",
         {"/api/v1/collector/getdefscncfg",
          [](const rest::RestHandler* h) {
              return dynamic_cast<const api::GetDefaultScannerSettingsHandler*>(h) != nullptr;
          }}},
        {"SetDefaultScannerSettings",
         {"/api/v1/collector/setdefscncfg",
          [](const rest::RestHandler* h) {
              return dynamic_cast<const api::SetDefaultScannerSettingsHandler*>(h) != nullptr;
          }}},
        {"GetAllScannerConfig",
         {"/api/v1/collector/getallscncfg",
          [](const rest::RestHandler* h) {
              return dynamic_cast<const api::GetAllScannerConfigHandler*>(h) != nullptr;
          }}},
        {"SetAgentScannerSettings",
         {"/api/v1/collector/setagtscncfg",
          [](const rest::RestHandler* h) {
              return dynamic_cast<const api::SetAgentScannerSettingsHandler*>(h) != nullptr;
          }}},
        {"GetAgentScannerSettings",
         {"/api/v1/collector/getagtscncfg",
          [](const rest::RestHandler* h) {
              return dynamic_cast<const api::GetAgentScannerSettingsHandler*>(h) != nullptr;
          }}},
        {"DeleteAgentScannerSettings",
         {"/api/v1/collector/delagtscncfg",
          [](const rest::RestHandler* h) {
              return dynamic_cast<const api::DeleteAgentScannerSettingsHandler*>(h) != nullptr;
          }}},
    };
    size_t found = 0;
    for (const auto& row : server.RouteTable()) {
        const auto it = want.find(row.name);
        if (it == want.end()) continue;
        ++found;
        EXPECT_EQ(row.path, it->second.first) << row.name;
        EXPECT_TRUE(it->second.second(row.handler.get())) << row.name;
    }
    EXPECT_EQ(found, want.size());
    c->Stop();
}

}  // namespace
