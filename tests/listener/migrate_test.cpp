// The upgrades from the two earlier layouts, each test in a database of its own: the upgrades empty
// and drop the service's tables.

#include "listener/migrate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/local_store.h"
#include "json/json.h"
#include "listener/errors.h"
#include "listener/volumes.h"
#include "model/records.h"
#include "schedule/schedule.h"
#include "support/log_capture.h"
#include "support/random.h"

namespace {

using testsupport::RandomHex;

// A message that Recorder accepted. An absent key or value is stored as an empty string. The topic
// is not kept, because Recorder checks it before it stores anything.
struct Sent {
    std::string key;
    std::string value;
};

// Each test gets a new fixture object and with it a database of its own. SetUp creates the schema,
// the helpers lay old tables beside it, and the test then runs an upgrade with Lookup for agent
// names and Recorder in place of the broker. Results are read back through One, Column, NewTables,
// SentByKey and the captured log.
class MigrateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no helper meets a store
        // without a connection.
        if (local_.settings.uri.empty()) GTEST_SKIP() << "DB_URI is not set: start the local stack";
        const errs::Error err = local_.Init();
        ASSERT_FALSE(err) << err.Text();
        // Taken after Init and before a test adds anything, so that NewTables shows only what the
        // test and the upgrades created. Calling SetUp again takes it anew.
        baseTables_ = Tables();
    }
    // For a table of cases in one test: each case starts on an empty database (SetUp again).
    void DropDatabase() { store().Connections()->Exec("DROP DATABASE IF EXISTS " + local_.settings.name); }
    db::SqlDb& store() { return local_.store; }

    // ASSERT returns from this helper only: after a failed statement the failure is recorded, but
    // the calling test goes on with its next line.
    void Exec(const std::string& sql) { ASSERT_FALSE(store().Connections()->Exec(sql).err) << sql; }
    // Gives the first column of the first row as text. A failed query or an empty result comes
    // back as text too, so it shows up in the caller's comparison instead of ending the test.
    std::string One(const std::string& sql) {
        auto [rows, err] = store().Connections()->Query(sql);
        if (err) return "error: " + err.Text();
        if (!rows->Next()) return "no rows";
        auto [text, textErr] = rows->Text(0);
        return text ? *text : "NULL";
    }
    // Gives the first column of every row, with SQL NULL as the text "NULL". A failed query
    // records a test failure and gives an empty list.
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> out;
        auto [rows, err] = store().Connections()->Query(sql);
        EXPECT_FALSE(err) << sql << ": " << err.Text();
        // EXPECT does not stop the function, so it has to return here before the rows of a failed
        // query are used.
        if (err) return out;
        while (rows->Next()) out.push_back(rows->Text(0).value.value_or("NULL"));
        return out;
    }
    // DATABASE() limits the list to the connection's current database, so tables of other
    // databases on the server do not appear. A set makes comparisons independent of the order the
    // server lists them in.
    std::set<std::string> Tables() {
        auto names =
            Column("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()");
        return {names.begin(), names.end()};
    }
    // The tables beyond the fresh schema.
    std::set<std::string> NewTables() {
        std::set<std::string> out;
        for (const auto& t : Tables()) {
            if (!baseTables_.count(t)) out.insert(t);
        }
        return out;
    }

    // Stores an agent that has no scan planned: a schedule of type "none" and both times at
    // NeverTime. Host and FDN are derived from the name, "agent1" giving "agent1.example", so two
    // agents never share them.
    void AddAgent(const std::string& name) {
        model::ServerMetadataJSON a;
        a.Name = name;
        a.Host = name + ".example";
        a.FDN = name + ".example";
        a.Port = "7443";
        a.Schedule = schedule::ScheduleT{"none", "", "", ""};
        a.NextRunTime = schedule::NeverTime;
        a.NextStopTime = schedule::NeverTime;
        auto [added, err] = store().Agents().AddAgent(a);
        ASSERT_FALSE(err) << err.Text();
    }
    // Resolves agent names against the test's own table. The returned function holds a pointer to
    // the fixture and must not outlive it.
    listener::AgentIDLookup Lookup() {
        return [this](std::string_view name) -> errs::Result<uint32_t> {
            auto [id, err] = store().Agents().GetAgentIdByName(name);
            // The database's "no rows" becomes the listener's own error for an unknown agent.
            // Other database errors pass through unchanged, so that a failing query is not taken
            // for an agent that is gone.
            if (err == db::ErrNoRows()) return {0, listener::ErrUnknownAgent};
            return {id, err};
        };
    }
    // Records what is sent; `fail` picks the messages that fail instead.
    listener::Publish Recorder(std::function<bool(const mq::Message&)> fail = {}) {
        return [this, fail](const mq::Message& m) -> errs::Error {
            EXPECT_EQ(m.Topic, "InsightsEvents");
            // A message that fails is not added to sent_, so the counts in the tests cover
            // accepted messages only.
            if (fail && fail(m)) return errs::NewText("broker down");
            sent_.push_back({m.Key.value_or(""), m.Value.value_or("")});
            return {};
        };
    }
    // Counts the accepted messages by key. A key that was never sent is missing from the map, so
    // comparing the whole map also proves that no other kind of message went out.
    std::map<std::string, int> SentByKey() const {
        std::map<std::string, int> out;
        for (const auto& s : sent_) ++out[s.key];
        return out;
    }

    // Creates both tables without keys or NOT NULL, which lets tests store several summaries of
    // one volume. AddSummary and AddStatus insert without naming columns, so the column order here
    // and the value order there must change together.
    void CreateFirstLayout() {
        Exec(
            "CREATE TABLE volumesummary (volumename VARCHAR(255), servername VARCHAR(255), volumeid "
            "VARCHAR(128), poolname VARCHAR(36), files BIGINT, size BIGINT, notinusesize BIGINT, usedsize "
            "BIGINT, lastscannedtime BIGINT)");
        Exec(
            "CREATE TABLE statussummary (agentname VARCHAR(255), volumeid VARCHAR(128), volumename "
            "VARCHAR(255), lastscannedtime BIGINT, starttime BIGINT, endtime BIGINT, status VARCHAR(255), "
            "description VARCHAR(255))");
    }
    // Uses the volume both as its name and as its id. The scan time matters: it sets the order of
    // the runs and is what a status is matched by.
    void AddSummary(const std::string& agent, const std::string& volume, int64_t scanned) {
        Exec("INSERT INTO volumesummary VALUES ('" + volume + "', '" + agent + "', '" + volume +
             "', 'pool', 1, 2, 3, 4, " + std::to_string(scanned) + ")");
    }
    // Here the agent comes first, unlike in AddSummary. To belong to a summary, a status needs the
    // same volume and the same scan time.
    void AddStatus(const std::string& agent, const std::string& volume, int64_t scanned) {
        Exec("INSERT INTO statussummary VALUES ('" + agent + "', '" + volume + "', '" + volume + "', " +
             std::to_string(scanned) + ", 1, 9, 'completed', 'ok')");
    }
    // A per-volume table of the first layout with files named "f<inode>" (a second row of an
    // inode: "f<inode>-link").
    void CreateOldFiles(const std::string& table, const std::vector<uint64_t>& inodes) {
        Exec("CREATE TABLE " + table +
             " (filename VARCHAR(255), accesstime BIGINT, modifiedtime BIGINT, size BIGINT, filetype "
             "VARCHAR(32), isdirectory INT, inode BIGINT UNSIGNED)");
        std::set<uint64_t> seen;
        std::string insert;
        for (uint64_t inode : inodes) {
            // insert().second is true only the first time an inode is seen. The inodes 999, 999
            // therefore give the names "f999" and "f999-link", which tells the two rows of a hard
            // link apart.
            const std::string name = "f" + std::to_string(inode) + (seen.insert(inode).second ? "" : "-link");
            insert += std::string(insert.empty() ? "" : ",") + "('" + name + "', 1, 2, 3, 'file', 0, " +
                      std::to_string(inode) + ")";
        }
        // An empty list leaves an empty table, because an INSERT without a row after VALUES is not
        // valid SQL.
        if (!insert.empty()) Exec("INSERT INTO " + table + " VALUES " + insert);
    }
    // The names come in text order, in which "f10" stands before "f2". A caller has to sort its
    // expected names as text as well.
    std::vector<std::string> FileNames(const std::string& table) {
        auto names = Column("SELECT filename FROM " + table + " ORDER BY filename");
        return names;
    }

    // Declared before local_ and therefore destroyed after it, so the capture lasts as long as the
    // database object does.
    testsupport::LogCapture log_;
    // The random suffix keeps test runs that share a server out of each other's databases.
    dbtest::LocalStore local_{"collector_test_mig_" + RandomHex(8)};
    std::set<std::string> baseTables_;
    std::vector<Sent> sent_;
};

TEST_F(MigrateTest, FreshDatabaseIsLeftAsItIs) {
    EXPECT_FALSE(listener::MigrateSP1toSP2(store(), Lookup(), Recorder()));
    EXPECT_FALSE(listener::UpdateSP2(store()));
    EXPECT_EQ(Tables(), baseTables_);
    EXPECT_TRUE(sent_.empty());
    // The searched text has to match the logged message letter for letter, so a change of wording
    // in the upgrade needs the same change here.
    EXPECT_NE(log_.Text().find("statussummary table not found, migration is not neccessary"),
              std::string::npos);
    EXPECT_NE(log_.Text().find("fileinfo table not found, update is not neccessary"), std::string::npos);
}

// Old tables of another database on the same server are not the service's: nothing happens.
TEST_F(MigrateTest, OldTablesOfAnotherDatabaseAreIgnored) {
    // Built from this test's random name, so the second database is unique to the run as well.
    const std::string other = local_.settings.name + "_other";
    Exec("CREATE DATABASE " + other);
    Exec("CREATE TABLE " + other + ".statussummary (agentname VARCHAR(255))");
    Exec("CREATE TABLE " + other + ".fileinfo (volumeid VARCHAR(128))");
    // The row gives an update that looked beyond its own database something to move, which would
    // then show up as a new table.
    Exec("INSERT INTO " + other + ".fileinfo VALUES ('v1')");
    // Both errors are kept and checked after the drop. The second database has to be removed by
    // hand, since DropDatabase only covers the fixture's own.
    const errs::Error migrateErr = listener::MigrateSP1toSP2(store(), Lookup(), Recorder());
    const errs::Error updateErr = listener::UpdateSP2(store());
    Exec("DROP DATABASE " + other);
    EXPECT_FALSE(migrateErr) << migrateErr.Text();
    EXPECT_FALSE(updateErr) << updateErr.Text();
    EXPECT_EQ(Tables(), baseTables_);
}

// A long copy reports at most once per period of its clock, and its total at the end.
TEST_F(MigrateTest, ProgressIsReportedAtMostEveryPeriod) {
    Exec(
        "CREATE TABLE fileinfo (fileid VARCHAR(36) PRIMARY KEY NOT NULL, parentid VARCHAR(36) NOT NULL, "
        "filename VARCHAR(255) NOT NULL, isdirectory TINYINT NOT NULL, volumeid VARCHAR(128) NOT NULL, runid "
        "INT UNSIGNED NOT NULL, scannerrunid INT UNSIGNED NOT NULL, action VARCHAR(32), size BIGINT NOT "
        "NULL, "
        "statinfo BLOB)");
    std::string insert;
    for (int i = 0; i < 4500; ++i) {
        // Counting from 10000 keeps all ids at five digits, "id10000" to "id14499", so their text
        // order is also their number order.
        insert += std::string(insert.empty() ? "" : ",") + "('id" + std::to_string(10000 + i) +
                  "', 'p', 'n', 0, 'v-p', 1, 2, 'Create', 5, '{}')";
    }
    Exec("INSERT INTO fileinfo VALUES " + insert);
    // Each reading of the clock is 4 s after the one before: of five pages, the third is reported.
    auto t = std::chrono::steady_clock::time_point{};
    listener::MigrationOptions options;
    // The clock moves only when it is read. The expected times and rates below therefore depend on
    // how often the update reads it: an extra reading in the copy loop changes the numbers in this
    // test.
    options.now = [&t] { return t += std::chrono::seconds(4); };
    // Drops what was logged while the table was being filled, so the search below sees the
    // update's messages only.
    log_.Clear();
    ASSERT_FALSE(listener::UpdateSP2(store(), options));
    const std::string text = log_.Text();
    std::vector<std::string> reports;
    // Collects each report from its fixed beginning up to the quote that closes the log message.
    // Searching on from at + 1 keeps the loop from finding the same report again.
    for (size_t at = text.find("Moving files of volume v-p: "); at != std::string::npos;
         at = text.find("Moving files of volume v-p: ", at + 1)) {
        reports.push_back(text.substr(at, text.find('"', at) - at));
    }
    // ASSERT, because the next two lines index the list.
    ASSERT_EQ(reports.size(), 2u) << text;
    // 3,000 rows at 250 rows/s are 12 s, or three steps of the 4 s clock, one for each page. The
    // first two pages, at 4 s and 8 s, bring no report.
    EXPECT_EQ(reports[0], "Moving files of volume v-p: 3000 of 4500 rows, 250 rows/s");
    // The total covers six clock steps, 24 s: one for each of the five pages and one for the end.
    // 4,500 / 24 is 187.5, shown as 187. Pages four and five come only 4 s and 8 s after the
    // report at 12 s and stay silent.
    EXPECT_EQ(reports[1], "Moving files of volume v-p: 4500 rows in 24.0 s, 187 rows/s");
}

// Two agents; "vol-a" with two summaries and 2,001 files (inode 0, and a hard-link pair whose rows
// fall on both sides of the first page's end); "vol-b" only under its renamed table; "vol-c" with
// no table at all; a status of each.
TEST_F(MigrateTest, FirstLayoutIsMovedWhole) {
    AddAgent("agent1");
    AddAgent("agent2");
    CreateFirstLayout();
    // The newer summary is inserted first, so the oldest-first order checked below must come from
    // the migration and not from the order of the rows.
    AddSummary("agent1", "vol-a", 200);
    AddSummary("agent1", "vol-a", 100);
    AddSummary("agent2", "vol-b", 150);
    AddSummary("agent1", "vol-c", 150);
    std::vector<uint64_t> inodes;
    for (uint64_t i = 0; i <= 999; ++i) inodes.push_back(i);
    inodes.push_back(999);  // the 1,001st row by inode: the link of the 1,000th
    for (uint64_t i = 1000; i <= 1999; ++i) inodes.push_back(i);
    ASSERT_EQ(inodes.size(), 2001u);
    // A file table is named after the volume id without its hyphen: "vol-a" gives vol_vola, and
    // v2_vol_vola after the move.
    CreateOldFiles("vol_vola", inodes);
    // The migration renames an old table from "vol_" to "v1vol_" before it copies it. A database
    // with only the renamed table is what a start that stopped after that step leaves behind.
    CreateOldFiles("v1vol_volb", {7, 8, 9});
    AddStatus("agent1", "vol-a", 200);
    AddStatus("agent2", "vol-b", 150);
    AddStatus("agent1", "vol-c", 150);

    const errs::Error err = listener::MigrateSP1toSP2(store(), Lookup(), Recorder());
    ASSERT_FALSE(err) << err.Text();

    // Run ids grow in the order the summaries are stored, so sorting by them shows the order in
    // which the migration worked.
    EXPECT_EQ(Column("SELECT CONCAT(volumeid, '@', lastscannedtime) FROM volumeinfo ORDER BY runid"),
              (std::vector<std::string>{"vol-a@100", "vol-b@150", "vol-c@150", "vol-a@200"}))
        << "oldest first, then by volume";
    std::vector<std::string> want;
    for (size_t i = 0; i < inodes.size(); ++i) {
        // Index 1000 is the second 999 in the list, the row CreateOldFiles named "f999-link".
        want.push_back("f" + std::to_string(inodes[i]) + (i == 1000 ? "-link" : ""));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(FileNames("v2_vol_vola"), want) << "inode 0 and both links are moved, each once";
    EXPECT_EQ(One("SELECT COUNT(DISTINCT volumeid) FROM v2_vol_vola"), "1");
    // Together with the count above: there is a single distinct id, and this names it.
    EXPECT_EQ(One("SELECT MIN(volumeid) FROM v2_vol_vola"), "vol-a");
    // vol-a has two runs, scanned at 100 and at 200. The join counts only files that point to the
    // run of 200, and it has to find all 2,001.
    EXPECT_EQ(One("SELECT COUNT(*) FROM v2_vol_vola v JOIN volumeinfo i ON v.runid = i.runid WHERE "
                  "i.lastscannedtime = 200"),
              "2001")
        << "the files take the volume's newest run";
    EXPECT_EQ(FileNames("v2_vol_volb"), (std::vector<std::string>{"f7", "f8", "f9"}));
    EXPECT_EQ(Column("SELECT CONCAT(volumeid, ':', status) FROM volumescansummary ORDER BY volumeid"),
              (std::vector<std::string>{"vol-a:completed", "vol-b:completed", "vol-c:completed"}));
    // There are four runs but three statuses: vol-a's scan of 100 has none.
    EXPECT_EQ(One("SELECT COUNT(*) FROM runhistory WHERE status = 'completed'"), "3")
        << "each status is copied onto its run";

    // Two fileInfo messages are vol-a's and one is vol-b's. Cutting strictly after 1,000 rows
    // would need three for vol-a's 2,001 files: 1,000, 1,000 and 1. Two are enough when the page
    // that ends at inode 999 also takes its link: 1,001 rows and then 1,000.
    EXPECT_EQ(SentByKey(),
              (std::map<std::string, int>{{"volumeSummary", 4}, {"fileInfo", 3}, {"status", 3}}));
    size_t files = 0;
    for (const auto& s : sent_) {
        if (s.key != "fileInfo") continue;
        model::FilesBulkDataJSON page;
        ASSERT_FALSE(json::Unmarshal(s.value, page)) << s.value.substr(0, 200);
        EXPECT_TRUE(page.VolID == "vol-a" || page.VolID == "vol-b") << page.VolID;
        // Every file repeats the volume id, and it has to agree with that of the message around
        // it.
        for (const auto& f : page.Files) EXPECT_EQ(f.VolumeID, page.VolID);
        files += page.Files.size();
    }
    // 2,001 files of vol-a and 3 of vol-b; vol-c has no file table and adds none.
    EXPECT_EQ(files, 2004u);
    EXPECT_EQ(NewTables(), (std::set<std::string>{"v2_vol_vola", "v2_vol_volb"}))
        << "the old tables and the progress record are gone, and nothing went to \"v2_vol_\"";
    // A summary without a file table is no failure: the volume is logged and skipped, and its
    // summary and status still move.
    EXPECT_NE(
        log_.Text().find("vol_volc or v1vol_volc table not found, skipping fileinfo migration for vol-c"),
        std::string::npos);

    sent_.clear();
    EXPECT_FALSE(listener::MigrateSP1toSP2(store(), Lookup(), Recorder()));
    EXPECT_TRUE(sent_.empty()) << "a second start has nothing to do";
}

// An agent nobody knows any more: its summary and status are left out and block nothing; its old
// file table stays, named in a warning.
TEST_F(MigrateTest, UnknownAgentsVolumeIsLeftInPlace) {
    AddAgent("agent1");
    CreateFirstLayout();
    AddSummary("agent1", "vol-a", 100);
    AddSummary("ghost", "vol-g", 100);
    CreateOldFiles("vol_vola", {1});
    // No agent "ghost" is added, so Lookup answers ErrUnknownAgent for it. Its summary is not
    // stored, and its files have no run they could be attached to.
    CreateOldFiles("vol_volg", {1, 2});
    AddStatus("agent1", "vol-a", 100);
    AddStatus("ghost", "vol-g", 100);
    const errs::Error err = listener::MigrateSP1toSP2(store(), Lookup(), Recorder());
    ASSERT_FALSE(err) << err.Text();
    // The table keeps its first name, vol_volg, so it was not even renamed. The summary and status
    // tables are gone all the same, as the start counts as a success.
    EXPECT_EQ(NewTables(), (std::set<std::string>{"v2_vol_vola", "vol_volg"}));
    EXPECT_EQ(SentByKey(),
              (std::map<std::string, int>{{"volumeSummary", 1}, {"fileInfo", 1}, {"status", 1}}));
    EXPECT_NE(log_.Text().find("Volume vol-g has no stored summary"), std::string::npos);
}

// A send that fails ends the migration with an error naming the volume, and keeps what the next
// start needs; that start resumes: nothing done is emptied, stored or sent again.
TEST_F(MigrateTest, FailedStartIsResumedByTheNext) {
    AddAgent("agent1");
    CreateFirstLayout();
    AddSummary("agent1", "vol-a", 100);
    AddSummary("agent1", "vol-b", 100);
    std::vector<uint64_t> many;
    // 1,500 files take two pages, so vol-a accounts for both fileInfo messages counted below.
    for (uint64_t i = 1; i <= 1500; ++i) many.push_back(i);
    CreateOldFiles("vol_vola", many);
    CreateOldFiles("vol_volb", {1, 2, 3});
    AddStatus("agent1", "vol-a", 100);
    AddStatus("agent1", "vol-b", 100);

    const errs::Error err = listener::MigrateSP1toSP2(
        store(), Lookup(), Recorder([](const mq::Message& m) {
            // Only file pages naming vol-b fail. The key is compared first, so vol-b's summary and
            // status still go out.
            return *m.Key == "fileInfo" && m.Value->find("\"vol-b\"") != std::string::npos;
        }));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("vol-b"), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("vol-a"), std::string::npos) << err.Text();
    // vol-a's old table is gone because that volume is finished. vol-b keeps its old table under
    // the renamed form, next to a new table that already exists. The two shared tables and
    // migrationprogress stay for the next start.
    EXPECT_EQ(NewTables(), (std::set<std::string>{"volumesummary", "statussummary", "migrationprogress",
                                                  "v2_vol_vola", "v2_vol_volb", "v1vol_volb"}));
    // Remembered to show that the next start reuses these runs; storing a summary again would
    // change the list.
    const auto runs = Column("SELECT runid FROM volumeinfo ORDER BY runid");
    // Both statuses went out although vol-b's files failed, so one volume's failure does not hold
    // up the later steps.
    EXPECT_EQ(SentByKey(),
              (std::map<std::string, int>{{"volumeSummary", 2}, {"fileInfo", 2}, {"status", 2}}));

    sent_.clear();
    const errs::Error again = listener::MigrateSP1toSP2(store(), Lookup(), Recorder());
    ASSERT_FALSE(again) << again.Text();
    EXPECT_EQ(SentByKey(), (std::map<std::string, int>{{"fileInfo", 1}})) << "only vol-b's files again";
    EXPECT_EQ(Column("SELECT runid FROM volumeinfo ORDER BY runid"), runs);
    EXPECT_EQ(One("SELECT COUNT(*) FROM volumescansummary"), "2");
    EXPECT_EQ(One("SELECT COUNT(*) FROM v2_vol_vola"), "1500");
    // The new table already existed from the first start, yet each file is in it exactly once
    // after the second copy.
    EXPECT_EQ(FileNames("v2_vol_volb"), (std::vector<std::string>{"f1", "f2", "f3"}));
    EXPECT_EQ(NewTables(), (std::set<std::string>{"v2_vol_vola", "v2_vol_volb"}));
}

// The failures a volume can meet each name it and keep its old tables; the other volume is done.
TEST_F(MigrateTest, FailingVolumesAreNamedAndKept) {
    // Each case prepares only vol-x; vol-y is the same healthy volume in all of them. inError is a
    // part of the expected error text, and kept lists old tables under the names they have after
    // the failure, which shows whether the rename had taken place.
    const struct {
        const char* name;
        std::function<void()> setUp;
        std::string inError;
        std::set<std::string> kept;  // of vol-x's old tables
    } cases[] = {
        {"both the old and the renamed table",
         [this] {
             // With both names present there is no telling which table holds the files, so neither
             // is touched and both stay.
             CreateOldFiles("vol_volx", {1});
             CreateOldFiles("v1vol_volx", {2});
         },
         "both vol_volx and v1vol_volx exist",
         {"vol_volx", "v1vol_volx"}},
        {"a row that cannot be read",
         [this] {
             CreateOldFiles("vol_volx", {1, 2});
             // The row is found through its inode, but its NULL size cannot be read. By then the
             // table is renamed, so it is kept as v1vol_volx.
             Exec("UPDATE vol_volx SET size = NULL WHERE inode = 2");
         },
         "1 rows of v1vol_volx could not be read",
         {"v1vol_volx"}},
        {"a row without an inode",
         [this] {
             CreateOldFiles("vol_volx", {1, 2});
             // In SQL a comparison with NULL is never true, so a copy that advances by inode does
             // not meet this row. The error reports it as not read, where the case above says
             // "could not be read".
             Exec("UPDATE vol_volx SET inode = NULL WHERE inode = 2");
         },
         "1 rows of v1vol_volx were not read",
         {"v1vol_volx"}},
        {"a failed summary of the volume followed by one that is stored",
         [this] {
             CreateOldFiles("vol_volx", {1});
             // Too long for volumeinfo's volume name: the older summary of the volume fails.
             Exec("INSERT INTO volumesummary VALUES ('" + std::string(40, 'n') +
                  "', 'agent1', 'vol-x', 'pool', 1, 2, 3, 4, 50)");
         },
         "vol-x",
         {"vol_volx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropDatabase();
        sent_.clear();
        log_.Clear();
        // Creates the schema again after the drop and takes baseTables_ anew. It has to come
        // before the helpers below, which need the agents table and an existing database.
        SetUp();
        AddAgent("agent1");
        CreateFirstLayout();
        AddSummary("agent1", "vol-x", 100);
        AddSummary("agent1", "vol-y", 100);
        CreateOldFiles("vol_voly", {5});
        AddStatus("agent1", "vol-y", 100);
        // Runs after CreateFirstLayout, because the last case inserts into volumesummary.
        c.setUp();
        const errs::Error err = listener::MigrateSP1toSP2(store(), Lookup(), Recorder());
        ASSERT_TRUE(err);
        // The semicolon right after vol-x is part of the check: it proves that vol-y is not in the
        // list of failed volumes.
        EXPECT_NE(err.Text().find("migration failed for volumes vol-x;"), std::string::npos) << err.Text();
        EXPECT_NE(err.Text().find(c.inError), std::string::npos) << err.Text();
        std::set<std::string> kept;
        for (const auto& t : NewTables()) {
            // rfind with position 0 tests for a prefix. A v2_ table of vol-x may already exist
            // after the failure and is not one of its old tables.
            if (t.find("volx") != std::string::npos && t.rfind("v2_", 0) != 0) kept.insert(t);
        }
        EXPECT_EQ(kept, c.kept);
        // One failed volume is enough to keep both shared tables, which the next start reads
        // again.
        EXPECT_TRUE(Tables().count("volumesummary") && Tables().count("statussummary"));
    }
}

// Statuses without the summaries table: matched against what volumeinfo holds; one that matches
// nothing is warned about and kept aside, and does not fail the start.
TEST_F(MigrateTest, StatusesWithoutSummariesTable) {
    AddAgent("agent1");
    model::VolMetadataJSON summary;
    summary.VolumeID = "vol-s";
    summary.VolumeName = "s";
    summary.ServerName = "agent1";
    summary.PoolName = "p";
    summary.LastScannedTime = 100;
    // The summary is stored directly, so volumeinfo knows the scan of 100 without a volumesummary
    // table.
    auto [stored, storeErr] = listener::UpdateVolSummaryV1(store(), Lookup(), summary);
    ASSERT_FALSE(storeErr) << storeErr.Text();
    // Only the status table is created here, since CreateFirstLayout would add volumesummary too.
    Exec(
        "CREATE TABLE statussummary (agentname VARCHAR(255), volumeid VARCHAR(128), volumename "
        "VARCHAR(255), lastscannedtime BIGINT, starttime BIGINT, endtime BIGINT, status VARCHAR(255), "
        "description VARCHAR(255))");
    AddStatus("agent1", "vol-s", 100);
    // The volume is known, but no scan at 999 is, so this status finds no run.
    AddStatus("agent1", "vol-s", 999);
    const errs::Error err = listener::MigrateSP1toSP2(store(), Lookup(), Recorder());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(SentByKey(), (std::map<std::string, int>{{"status", 1}}));
    EXPECT_EQ(One("SELECT COUNT(*) FROM volumescansummary"), "1");
    EXPECT_EQ(NewTables(), (std::set<std::string>{"v1statussummary"}));
    // The table is set aside whole: it still holds the status that was matched as well as the one
    // that was not.
    EXPECT_EQ(One("SELECT COUNT(*) FROM v1statussummary"), "2");
    EXPECT_NE(log_.Text().find("volumesummary table not found, migration is not neccessary"),
              std::string::npos);
    EXPECT_NE(log_.Text().find("The status of volume vol-s scanned at 999 has no matching volume summary"),
              std::string::npos);
}

// Tests of the second upgrade, which starts from one fileinfo table shared by all volumes and
// splits it into a table for each.
class UpdateTest : public MigrateTest {
  protected:
    // filenameChars lets a test make the name column wider than that of the new tables, so that a
    // row valid here is refused there. The tests insert without naming columns and rely on this
    // order.
    void CreateShared(int filenameChars = 255) {
        Exec(
            "CREATE TABLE fileinfo (fileid VARCHAR(36) PRIMARY KEY NOT NULL, parentid VARCHAR(36) NOT NULL, "
            "filename VARCHAR(" +
            std::to_string(filenameChars) +
            ") NOT NULL, isdirectory TINYINT NOT NULL, volumeid VARCHAR(128) NOT NULL, runid INT UNSIGNED "
            "NOT NULL, scannerrunid INT UNSIGNED NOT NULL, action VARCHAR(32) DEFAULT NULL, size BIGINT NOT "
            "NULL, statinfo BLOB)");
    }
};

// 2,500 rows of a known volume in three pages, and a volume volumeinfo does not know with NULL
// columns and a negative size: all of them land in their volumes' tables as they were.
TEST_F(UpdateTest, SharedTableIsSplitByVolume) {
    CreateShared();
    std::string insert;
    for (int i = 0; i < 2500; ++i) {
        char id[16];
        // Padding with zeros, "id00000" to "id02499", makes the ids sort as text in the order of
        // their numbers. Seven characters and the end mark fit the buffer.
        std::snprintf(id, sizeof(id), "id%05d", i);
        insert += std::string(insert.empty() ? "" : ",") + "('" + id + "', 'p', 'n" + std::to_string(i) +
                  "', 0, 'v-one', 1, 2, 'Create', 5, '{}')";
    }
    Exec("INSERT INTO fileinfo VALUES " + insert);
    Exec("INSERT INTO fileinfo VALUES ('g1', 'p', 'ghost', 1, 'v-ghost', 3, 4, NULL, -7, NULL)");
    const errs::Error err = listener::UpdateSP2(store());
    ASSERT_FALSE(err) << err.Text();
    // Counts distinct ids, so rows skipped where one page ends and the next begins would make the
    // number smaller.
    EXPECT_EQ(One("SELECT COUNT(DISTINCT fileid) FROM v2_vol_vone"), "2500");
    // CONCAT_WS leaves out NULL arguments, separator included. COALESCE turns them into text, so a
    // NULL column still shows in its place.
    EXPECT_EQ(One("SELECT CONCAT_WS('|', fileid, filename, isdirectory, runid, scannerrunid, "
                  "COALESCE(action, 'NULL'), size, COALESCE(statinfo, 'NULL')) FROM v2_vol_vghost"),
              "g1|ghost|1|3|4|NULL|-7|NULL");
    EXPECT_EQ(NewTables(), (std::set<std::string>{"v2_vol_vone", "v2_vol_vghost"}));
    EXPECT_NE(log_.Text().find("Moved data from fileinfo to new table for v-ghost"), std::string::npos);
}

// A row without a volume has no table to go to: the update fails and keeps "fileinfo".
TEST_F(UpdateTest, RowWithoutVolumeKeepsTheSharedTable) {
    // CreateShared declares volumeid NOT NULL, so this test needs a table of its own that allows
    // NULL there.
    Exec(
        "CREATE TABLE fileinfo (fileid VARCHAR(36) PRIMARY KEY NOT NULL, parentid VARCHAR(36) NOT NULL, "
        "filename VARCHAR(255) NOT NULL, isdirectory TINYINT NOT NULL, volumeid VARCHAR(128), runid INT "
        "UNSIGNED NOT NULL, scannerrunid INT UNSIGNED NOT NULL, action VARCHAR(32), size BIGINT NOT NULL, "
        "statinfo BLOB)");
    Exec(
        "INSERT INTO fileinfo VALUES ('a', 'p', 'n', 0, 'v-one', 1, 2, 'Create', 5, '{}'), ('b', 'p', 'n', "
        "0, "
        "NULL, 1, 2, 'Create', 5, '{}')");
    const errs::Error err = listener::UpdateSP2(store());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("1 rows of fileinfo have no volume; fileinfo is kept"), std::string::npos)
        << err.Text();
    // Both rows are still there, including the one of v-one that does have a table to go to.
    EXPECT_EQ(One("SELECT COUNT(*) FROM fileinfo"), "2");
}

// A row the new table refuses ends the update with the insert's error; "fileinfo" stays whole.
TEST_F(UpdateTest, RefusedRowKeepsTheSharedTable) {
    CreateShared(300);
    // The first row fits and the second, with a name of 300 characters, does not. One row that can
    // be stored must not be enough for the shared table to be dropped.
    Exec(
        "INSERT INTO fileinfo VALUES ('a', 'p', 'short', 0, 'v-one', 1, 2, 'Create', 5, '{}'), ('b', 'p', '" +
        std::string(300, 'x') + "', 0, 'v-one', 1, 2, 'Create', 5, '{}')");
    const errs::Error err = listener::UpdateSP2(store());
    ASSERT_TRUE(err);
    EXPECT_NE(log_.Text().find("Error while sending fileinfo of v-one in DB"), std::string::npos);
    EXPECT_EQ(One("SELECT COUNT(*) FROM fileinfo"), "2");
}

}  // namespace
