// Registration of agents against the local MariaDB and a stand-in policy service.

#include "listener/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/registration.h"
#include "db/local_store.h"
#include "json/json.h"
#include "listener/errors.h"
#include "listener/settings.h"
#include "support/log_capture.h"
#include "support/policy_peer.h"
#include "support/random.h"
#include "support/zoned_test.h"

namespace {

using schedule::NeverTime;
using timeutil::Time;
using timeutil::Zone;

class NoTrigger : public schedule::Trigger {
  public:
    errs::Error StopMethod(schedule::TierIDT, const Time&) override { return {}; }
    errs::Error TriggerMethod(schedule::TierIDT) override { return {}; }
    errs::Result<schedule::NextTimes> NextRegularTimes(schedule::TierIDT) override { return {}; }
};

testsupport::PolicyAnswer Answer(int status, std::string body) { return {status, std::move(body), {}}; }

// EXPECT is used because ASSERT cannot be used in a function that returns a value. The returned
// client takes over the HTTP client.
listener::PolicyClient NewPolicyClient(const std::string& baseURL) {
    auto [http, err] = httpclient::Client::New({});
    EXPECT_FALSE(err) << err.Text();
    return listener::PolicyClient(std::move(http), baseURL);
}

class RegistryTest : public testsupport::ZonedTest {
  protected:
    void SetUp() override {
        ZonedTest::SetUp();
        if (local_.settings.uri.empty()) GTEST_SKIP() << "DB_URI is not set: start the local stack";
        // Has to come before now_ is set, because Zone::Local() there must already mean this zone.
        UseZone("Europe/Berlin");
        ASSERT_FALSE(local_.Init());
        // Process id and random part keep test runs on the same table apart.
        tag_ = "reg" + std::to_string(getpid()) + "-" + testsupport::RandomHex(6);
        now_ = Time::Date(2030, 1, 1, 10, 0, 0, 0, Zone::Local());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp was skipped, and then there may be no
        // connection to clean up with.
        if (local_.store.Connections() != nullptr) {
            const std::string like = tag_ + "%";
            // One pattern for three columns: a row is removed if its name, its FDN or its host
            // carries the tag.
            const db::Value args[] = {like, like, like};
            local_.store.Connections()->Exec(
                "DELETE FROM scanner_agents WHERE name LIKE ? OR fdn LIKE ? OR host LIKE ?", args);
        }
        ZonedTest::TearDown();
    }

    // Names, FDNs and hosts stored by a test should go through here, or TearDown may not find the
    // row.
    std::string Tagged(const std::string& s) const { return tag_ + "-" + s; }
    // Joins the columns with "|" in the order of the SELECT, so the expected strings in the tests
    // depend on that order. A failed query or a missing row comes back as text and shows up in the
    // comparison.
    std::string Row(uint32_t resid) {
        const db::Value args[] = {int64_t{resid}};
        auto [rows, err] = local_.store.Connections()->Query(
            "SELECT name, host, port, isserver, iscluster, fdn, isincremental, schedule FROM scanner_agents "
            "WHERE "
            "resid=?",
            args);
        if (err) return "error: " + err.Text();
        if (!rows->Next()) return "no rows";
        std::string out;
        for (int i = 0; i < rows->ColumnCount(); ++i)
            out += (i ? "|" : "") + rows->Text(i).value.value_or("NULL");
        return out;
    }
    // The column name is put into the statement because only values can be bound to a "?". A
    // failure gives -1, which no real count can equal.
    int Count(const std::string& column, const std::string& value) {
        const db::Value args[] = {value};
        auto [rows, err] = local_.store.Connections()->Query(
            "SELECT COUNT(*) FROM scanner_agents WHERE " + column + "=?", args);
        if (err || !rows->Next()) return -1;
        return std::stoi(rows->Text(0).value.value_or("-1"));
    }
    size_t Entries(uint32_t resid) {
        size_t n = 0;
        // The comparison adds 1 for each job of this agent and 0 for the others.
        for (const auto& j : scheduler_.Jobs()) n += j.clTierID == resid;
        return n;
    }
    uint32_t ResId(const std::string& name) { return local_.store.Agents().GetAgentIdByName(name).value; }

    testsupport::LogCapture log_;
    dbtest::LocalStore local_;
    testsupport::PolicyPeer peer_;
    // Needs the address of peer_, which must therefore be declared above it.
    listener::PolicyClient policy_ = NewPolicyClient(peer_.BaseURL());
    NoTrigger trigger_;
    Time now_;
    // Reads now_ at each call, so the time that SetUp assigns later still reaches the scheduler
    // and the registry.
    timeutil::Clock clock_ = [this] { return now_; };
    schedule::Scheduler scheduler_{clock_};
    // A daily scan at 3600 seconds after midnight that lasts 60 minutes: 01:00 to 02:00 in the
    // route test.
    std::optional<listener::RegistrationDefaults> defaults_ =
        listener::RegistrationDefaults{{"daily", "", "3600", "60"}, "yes"};
    errs::Error defaultsErr_;
    listener::Registry registry_{
        local_.store.Agents(), policy_, scheduler_,
        [this] {
            // Hands out the current defaults_, so a test can change them after the registry has
            // been built.
            return errs::Result<std::optional<listener::RegistrationDefaults>>{defaults_, defaultsErr_};
        },
        clock_};
    std::string tag_;
};

TEST_F(RegistryTest, RegistrationThroughTheRoute) {
    api::RegisterScannerHandler handler(registry_);
    const auto body = [this](const std::string& name, const std::string& fqdn, const std::string& host,
                             bool server) {
        model::ServerMetadataJSON a;
        // An empty name stays empty instead of getting the tag; otherwise the "empty name" step
        // would send a valid one.
        a.Name = name.empty() ? "" : Tagged(name);
        a.FDN = Tagged(fqdn);
        a.Host = Tagged(host);
        a.Port = "7443";
        a.IsServer = server;
        a.Schedule = {"once", "2031-Jan-01", "0", ""};  // ignored: the default applies
        return json::Marshal(a);
    };
    struct Step {
        std::string name;
        std::string body;
        int status;
        // An empty text matches any body, so the steps that expect 200 check the status and the
        // row only.
        std::string answer;  // start of the body
        std::string rowOf;   // agent name whose row is checked afterwards
        std::string row;
    };
    const std::string daily = R"({"type":"daily","startdate":"","starttime":"3600","duration":"60"})";
    const std::string none = R"({"type":"none","startdate":"","starttime":"","duration":""})";
    // The steps run in order on one table and build on each other. The third sends IsServer false
    // for the agent of the first, yet the stored row keeps its 1 and its daily schedule and
    // changes only in the host. The fourth reuses that agent's name with another FDN and is
    // refused.
    const std::vector<Step> steps = {
        {"new server", body("a", "fa", "h1", true), 200, "", "a",
         Tagged("a") + "|" + Tagged("h1") + "|7443|1|0|" + Tagged("fa") + "|1|" + daily},
        {"same FDN and host", body("a", "fa", "h1", true), 200, "", "a",
         Tagged("a") + "|" + Tagged("h1") + "|7443|1|0|" + Tagged("fa") + "|1|" + daily},
        {"same FDN, new host: only the host changes", body("a", "fa", "h2", false), 200, "", "a",
         Tagged("a") + "|" + Tagged("h2") + "|7443|1|0|" + Tagged("fa") + "|1|" + daily},
        {"new FDN, name taken", body("a", "fb", "h3", true), 500, "Scanner registration failed ", "", ""},
        {"empty name", body("", "fc", "h4", true), 400, "Agent name can't be empty", "", ""},
        {"not JSON", "{\"servername\":", 400, "Invalid JSON ", "", ""},
        {"not a server", body("n", "fn", "h5", false), 200, "", "n",
         Tagged("n") + "|" + Tagged("h5") + "|7443|0|0|" + Tagged("fn") + "|1|" + none},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        rest::Request r;
        r.method = "POST";
        r.body = s.body;
        rest::BufferedResponse w;
        rest::Serve(handler, w, r);
        EXPECT_EQ(w.Status(), s.status);
        // rfind with position 0 asks whether the body starts with the expected text.
        EXPECT_EQ(w.Body().rfind(s.answer, 0), 0u) << w.Body();
        if (!s.rowOf.empty()) {
            EXPECT_EQ(Row(ResId(Tagged(s.rowOf))), s.row);
        }
    }
    EXPECT_EQ(Count("fdn", Tagged("fa")), 1);
    const uint32_t a = ResId(Tagged("a"));
    EXPECT_EQ(Entries(a), 1u) << "one entry however often the agent registers";
    const uint32_t n = ResId(Tagged("n"));
    ASSERT_EQ(Entries(n), 1u);
    for (const auto& j : scheduler_.Jobs()) {
        if (j.clTierID == a) {
            // The clock stands at 10:00 on 1 January, so 01:00 of that day is past and the next
            // start is on the 2nd. The 60 minutes put the stop at 02:00.
            EXPECT_EQ(j.nextTriggerTime, Time::Date(2030, 1, 2, 1, 0, 0, 0, Zone::Local()));
            EXPECT_EQ(j.nextStopTime, Time::Date(2030, 1, 2, 2, 0, 0, 0, Zone::Local()));
        }
        if (j.clTierID == n) {
            // An agent that is not a server gets the schedule "none" instead of the default: it
            // has an entry, but one that never comes due.
            EXPECT_EQ(j.nextTriggerTime, NeverTime);
            EXPECT_EQ(j.nextStopTime, NeverTime);
        }
    }
}

TEST_F(RegistryTest, IncrementalScansAndMissingDefaults) {
    struct Case {
        std::string incremental;
        std::string stored;
    };
    // Only the exact text "no" switches incremental scans off. "No" in another case and an empty
    // value both leave them on.
    for (const Case& c : std::vector<Case>{{"no", "0"}, {"No", "1"}, {"", "1"}, {"yes", "1"}}) {
        defaults_->incrementalScan = c.incremental;
        model::ServerMetadataJSON a;
        // The expected digit is part of the name, so "inc0no" and "inc1No" differ in more than
        // letter case.
        a.Name = Tagged("inc" + c.stored + c.incremental);
        a.FDN = a.Name;
        a.Host = a.Name;
        a.IsServer = true;
        // Sends the opposite of what should be stored, so a value taken from the agent would fail
        // the check.
        a.IsIncremental = c.stored == "0";  // what the agent sends does not count
        ASSERT_FALSE(registry_.RegisterAgent(a)) << c.incremental;
        const db::Value args[] = {a.Name};
        auto [rows, err] =
            local_.store.Connections()->Query("SELECT isincremental FROM scanner_agents WHERE name=?", args);
        ASSERT_FALSE(err);
        ASSERT_TRUE(rows->Next());
        EXPECT_EQ(rows->Text(0).value.value_or(""), c.stored)
            << "IncrementalScan \"" << c.incremental << "\"";
    }

    model::ServerMetadataJSON a;
    a.Name = Tagged("nodefault");
    a.FDN = a.Name;
    // No defaults and no error from reading them: the registration itself has to refuse, with its
    // own message.
    defaults_.reset();
    EXPECT_EQ(registry_.RegisterAgent(a).Text(), "default scanner schedule not found in ZK");
    defaults_ = listener::RegistrationDefaults{{"daily", "", "soon", "60"}, "yes"};
    // The default schedule applies to servers, so the agent has to be one for the bad start time
    // "soon" to matter.
    a.IsServer = true;
    EXPECT_TRUE(registry_.RegisterAgent(a)) << "a default that gives no time is refused";
    // Neither refused registration has left a row behind.
    EXPECT_EQ(Count("name", a.Name), 0);
}

TEST_F(RegistryTest, AgentsKnownOnlyToThePolicyService) {
    const std::string known = Tagged("known");
    const std::string v6 = Tagged("v6");
    // Stored directly and without an answer at the peer, so its id can only come from the table.
    local_.store.Agents().AddAgent([&] {
        model::ServerMetadataJSON a;
        a.Name = Tagged("stored");
        a.FDN = a.Name;
        a.Host = a.Name;
        return a;
    }());
    peer_.Answer(known, Answer(200, R"({"ID":"1","Name":")" + known + R"(","Host":"h.example:7443","Fdn":")" +
                                        known + R"(.example","IsCluster":true})"));
    // The host itself contains colons, so the port has to be split off at the last one: "fe80::1"
    // and "9000".
    peer_.Answer(v6, Answer(200, R"({"Name":")" + v6 + R"(","Host":"fe80::1:9000","Fdn":"x"})"));
    peer_.Answer(Tagged("noport"), Answer(200, R"({"Name":"x","Host":"h.example","Fdn":"x"})"));
    peer_.Answer(Tagged("nofdn"), Answer(200, R"({"Name":"x","Host":"h.example:1","Fdn":""})"));

    auto [stored, storedErr] = registry_.getAgentID(Tagged("stored"));
    EXPECT_FALSE(storedErr);
    EXPECT_GT(stored, 0u);
    EXPECT_TRUE(peer_.Requests().empty()) << "an agent in the table needs no call";

    auto [id, err] = registry_.getAgentID(known);
    ASSERT_FALSE(err) << err.Text();
    // The cluster flag comes from the answer. The agent is stored as no server, without
    // incremental scans and with the schedule "none", whatever the defaults say.
    EXPECT_EQ(Row(id), known + "|h.example|7443|0|1|" + known + ".example|0|" +
                           R"({"type":"none","startdate":"","starttime":"","duration":""})");
    EXPECT_EQ(Entries(id), 0u) << "no schedule for an agent registered this way";

    auto [v6id, v6err] = registry_.getAgentID(v6);
    ASSERT_FALSE(v6err) << v6err.Text();
    // 14 is the length of "|fe80::1|9000|", so the comparison covers name, host and port and
    // leaves out the rest of the row.
    EXPECT_EQ(Row(v6id).substr(0, v6.size() + 14), v6 + "|fe80::1|9000|");

    log_.Clear();
    auto [unknown, unknownErr] = registry_.getAgentID(Tagged("nobody"));
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(unknownErr, listener::ErrUnknownAgent);
    // An agent nobody knows is an ordinary answer here and must not be logged as an error.
    EXPECT_EQ(log_.Text().find("level=\"error\""), std::string::npos) << log_.Text();

    // A policy service that fails is a failure of its own: logged, and carrying its cause.
    peer_.Answer(Tagged("down"), Answer(500, R"({"error":"down"})"));
    log_.Clear();
    auto [downID, downErr] = registry_.getAgentID(Tagged("down"));
    EXPECT_EQ(downID, 0u);
    // ASSERT, because the following lines use the pointer, which is null if the error is of
    // another type.
    ASSERT_NE(downErr.As<errs::ErrorT>(), nullptr) << downErr.Text();
    EXPECT_EQ(downErr.As<errs::ErrorT>()->Code(), errs::ErrInvalidInputFormat);
    EXPECT_FALSE(downErr.As<errs::ErrorT>()->OrigErrs().empty()) << "the policy client's failure is attached";
    EXPECT_NE(log_.Text().find("level=\"error\" msg=\"Unable to request agent from policy : "),
              std::string::npos)
        << log_.Text();

    struct Refused {
        std::string name, cause;
    };
    for (const auto& r : std::vector<Refused>{{"noport", "No port in host URI from policy"},
                                              {"nofdn", "No fnd found in agent response from policy"}}) {
        auto [rid, rerr] = registry_.getAgentID(Tagged(r.name));
        EXPECT_EQ(rid, 0u);
        const auto* coded = rerr.As<errs::ErrorT>();
        ASSERT_NE(coded, nullptr) << r.name;
        EXPECT_EQ(coded->Code(), errs::ErrInvalidInputFormat);
        // The message is a fixed beginning followed by the cause, so each refused answer can be
        // told from the other.
        EXPECT_EQ(coded->Message(), "Unable to register agent in collector : " + r.cause);
    }
}

TEST_F(RegistryTest, CheckMissingFDNRepairsWhatThePolicyServiceKnows) {
    // Both agents are stored without an FDN, which is what CheckMissingFDN looks for.
    for (const std::string name : {"repairable", "forgotten"}) {
        model::ServerMetadataJSON a;
        a.Name = Tagged(name);
        a.Host = a.Name;
        ASSERT_FALSE(local_.store.Agents().AddAgent(a).err);
    }
    peer_.Answer(Tagged("repairable"),
                 Answer(200, R"({"Name":"x","Host":"h:1","Fdn":")" + Tagged("fdn") + R"("})"));
    log_.Clear();
    // An agent the policy service does not know is only logged and does not fail the check, while
    // the other one is still repaired.
    EXPECT_FALSE(registry_.CheckMissingFDN());
    EXPECT_EQ(Count("fdn", Tagged("fdn")), 1);
    EXPECT_NE(log_.Text().find("Agent " + Tagged("forgotten") + " is not known to the policy service"),
              std::string::npos)
        << log_.Text();

    // A policy service that fails is not the same as one that does not know the agent.
    peer_.Answer(Tagged("forgotten"), Answer(500, R"({"error":{"code":"ErrInternalError"}})"));
    // "repairable" has its FDN by now, so the error comes from "forgotten", whose request now
    // fails.
    EXPECT_TRUE(registry_.CheckMissingFDN());
}

TEST_F(RegistryTest, PhysicalResourceIdOfAHostNotYetInTheTableFails) {
    const std::string host = Tagged("phys");
    peer_.Answer(host, Answer(200, R"({"Name":"x","Host":"h:1","Fdn":")" + Tagged("physfdn") + R"("})"));
    // The policy service knows the host, but no row of the table belongs to it, so there is no id
    // to return.
    auto [resid, err] = listener::GetPhysicalResourceIdByHostName(local_.store.Agents(), policy_, host);
    EXPECT_EQ(resid, 0u);
    EXPECT_TRUE(err);

    model::ServerMetadataJSON a;
    a.Name = Tagged("server");
    a.FDN = a.Name;
    // The host is the only link to the search: name and FDN of this row differ from those in the
    // policy service's answer.
    a.Host = host;
    a.IsServer = true;
    const uint32_t id = local_.store.Agents().AddAgent(a).value.ID;
    auto [found, foundErr] = listener::GetPhysicalResourceIdByHostName(local_.store.Agents(), policy_, host);
    EXPECT_FALSE(foundErr);
    EXPECT_EQ(found, id);
}

}  // namespace
