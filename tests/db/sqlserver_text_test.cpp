// The SQL Server forms of the store's statements. No SQL Server runs here, so the store is given a
// pool that never connects and shows each statement it is asked to run; every operation fails at
// its first statement, which is the one checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/odbc.h"
#include "support/log_capture.h"

namespace {

// One statement as the pool was asked to run it, with the values for its markers in marker order.
// The fixture's observer fills it, the first test compares it with written-out texts, and
// SqlServerFaults judges it; the last test and the checks of the chunk record and the schema build
// it by hand instead.
struct Seen {
    std::string sql;
    std::vector<db::Value> args;
};

// Renders a value so that its type shows as well as its content: a signed 0 gives 0, an unsigned 0
// gives 0u, and the text 0 gives '0'. Comparing the rendered forms therefore fails on a wrong
// integer type too, not only on a wrong number.
std::string ValueText(const db::Value& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
    if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u) + "u";
    // Reached only when null and both integer types are ruled out. What is left must be a text,
    // because the result of TextOf is dereferenced without a check.
    return "'" + std::string(*db::TextOf(v)) + "'";
}

// Puts a whole list on one line, such as [1000, 'v1'], so that two lists compare as strings and a
// mismatch prints in readable form. An empty list gives [].
std::string ArgsText(const std::vector<db::Value>& args) {
    std::string out;
    // ValueText never returns an empty string (an empty text still gives its two quotes), so an
    // empty out means that no value has been written yet and no comma is due.
    for (const auto& a : args) out += (out.empty() ? "" : ", ") + ValueText(a);
    return "[" + out + "]";
}

// Markers outside quoted literals.
size_t Markers(const std::string& sql) {
    size_t n = 0;
    bool quoted = false;
    for (char c : sql) {
        // A doubled quote inside a literal flips the state twice and leaves it as it was: in
        // 'it''s ?' the question mark is still quoted and is not counted.
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) ++n;
    }
    return n;
}

// What SQL Server refuses, or reads otherwise than MySQL does, in a statement of ours. Texts of
// MySQL's dialect that slip into the SQL Server branch fail only on an operator's server.
std::vector<std::string> SqlServerFaults(const Seen& s) {
    // Static, so the patterns are compiled once and not for every statement judged. They search
    // the raw text, literals included, and \b keeps them to whole words: LIMIT is not found in
    // rate_limit, since an underscore counts as part of a word. CREATE TABLE IF needs the IF after
    // TABLE, so the SQL Server form IF NOT EXISTS (...) CREATE TABLE passes.
    static const struct {
        std::regex pattern;
        // Returned unchanged as the fault's text. CatchesMySQLHabits looks some of these up word
        // for word, so a new wording here has to be repeated there.
        const char* what;
    } kForeign[] = {
        {std::regex(R"(\bLIMIT\b)", std::regex::icase), "LIMIT"},
        {std::regex("`"), "backquoted name"},
        {std::regex("\""), "double quote (an identifier in SQL Server, a text in MySQL)"},
        {std::regex(R"(\bON\s+DUPLICATE\s+KEY\b)", std::regex::icase), "ON DUPLICATE KEY"},
        {std::regex(R"(\bCREATE\s+TABLE\s+IF\b)", std::regex::icase), "CREATE TABLE IF"},
        {std::regex(R"(\bINSERT\s+IGNORE\b)", std::regex::icase), "INSERT IGNORE"},
        {std::regex(R"(\bREPLACE\s+INTO\b)", std::regex::icase), "REPLACE INTO"},
        {std::regex(R"(\bRENAME\s+TABLE\b)", std::regex::icase), "RENAME TABLE"},
        {std::regex(R"(\bAUTO_INCREMENT\b)", std::regex::icase), "AUTO_INCREMENT"},
        {std::regex(R"(\bLAST_INSERT_ID\b)", std::regex::icase), "LAST_INSERT_ID"},
        {std::regex(R"(\bDATABASE\s*\()", std::regex::icase), "DATABASE()"},
        {std::regex(R"(\bIFNULL\s*\()", std::regex::icase), "IFNULL"},
        {std::regex(R"(\bUNSIGNED\b)", std::regex::icase), "UNSIGNED"},
        {std::regex(R"(\bENGINE\s*=)", std::regex::icase), "ENGINE="},
        {std::regex(R"(^\s*SHOW\b)", std::regex::icase), "SHOW"},
        {std::regex(R"(\bNOW\s*\()", std::regex::icase), "NOW()"},
        {std::regex(R"(\bFOR\s+UPDATE\b)", std::regex::icase), "FOR UPDATE"},
        {std::regex(R"(\bGROUP_CONCAT\b)", std::regex::icase), "GROUP_CONCAT"},
        {std::regex(R"(\|\|)"), "||"},
        {std::regex(R"(\b(TRUE|FALSE)\b)", std::regex::icase), "boolean literal"},
        {std::regex(R"(\bTOP\s+\?)", std::regex::icase), "TOP without parentheses around its marker"},
    };
    // Faults are collected to the end and not cut off at the first, so one run shows everything
    // wrong with a statement. An empty list means that nothing was found.
    std::vector<std::string> faults;
    for (const auto& f : kForeign) {
        if (std::regex_search(s.sql, f.pattern)) faults.emplace_back(f.what);
    }
    // Too few and too many values are both faults: WHERE b = ? with an empty list gives "1 markers
    // for 0 values".
    if (Markers(s.sql) != s.args.size()) {
        faults.push_back(std::to_string(Markers(s.sql)) + " markers for " + std::to_string(s.args.size()) +
                         " values");
    }
    // SQL Server has OFFSET only as a part of ORDER BY, so on its own it is a syntax error there.
    static const std::regex kOffset(R"(\bOFFSET\b)", std::regex::icase);
    // The order of the two matters, as an ORDER BY that comes after OFFSET does not match. The dot
    // stops at a line break, so both must stand on the same line of the statement to be accepted.
    static const std::regex kOrderThenOffset(R"(\bORDER\s+BY\b.*\bOFFSET\b)", std::regex::icase);
    if (std::regex_search(s.sql, kOffset) && !std::regex_search(s.sql, kOrderThenOffset)) {
        faults.emplace_back("OFFSET without ORDER BY before it");
    }
    static const std::regex kMerge(R"(^\s*MERGE\b)", std::regex::icase);
    // SQL Server demands a semicolon at the end of MERGE, unlike most other statements. It has to
    // be the very last character here: even a space after it is reported.
    if (std::regex_search(s.sql, kMerge) && (s.sql.empty() || s.sql.back() != ';')) {
        faults.emplace_back("MERGE not ended by a semicolon");
    }
    return faults;
}

// Gives each test a store of its own in SQL Server's dialect over a pool that reports its
// statements. A call made through Run goes from the store to the pool, whose observer appends a
// copy to seen_; Run then hands the list back. The failure of the call itself is of no interest to
// the tests.
class SqlServerText : public ::testing::Test {
  protected:
    SqlServerText() {
        db::ConnectionInputs in;
        // An endpoint where no server is expected, with made-up credentials. The connection text
        // only has to be good enough to build the pool.
        in.creds = {"127.0.0.1:1", "nobody", "nothing"};
        auto pool = std::make_unique<db::Pool>(db::ConnectionText(in, "", ""), db::PoolLimits{});
        // Has to be set while the pool is still held here, since the store takes it over below.
        // The lambda keeps a pointer to the fixture and writes to its seen_.
        pool->ObserveStatements([this](std::string_view sql, std::span<const db::Value> args) {
            // Held copies: a seen text may be gone once the call returns.
            std::vector<db::Value> held;
            for (const auto& a : args) {
                // A text is rebuilt as a string of its own. Null and the integers refer to no
                // outside memory and are copied as they are.
                if (const auto text = db::TextOf(a)) {
                    held.emplace_back(std::string(*text));
                } else {
                    held.push_back(a);
                }
            }
            // The statement arrives as a view as well, so its characters are copied too.
            seen_.push_back({std::string(sql), std::move(held)});
        });
        // The datastore type selects the dialect under test. The store becomes the owner of the
        // pool, and with it of the observer.
        store_ = std::make_unique<db::SqlDb>(db::DatastoreType::MSSQL, std::move(pool));
    }

    // The statements a call asked the pool to run.
    std::vector<Seen> Run(const std::function<void(db::SqlDb&)>& call) {
        // Without this, the statements of an earlier call would stand in front, and a test that
        // looks at the first one would judge the wrong call.
        seen_.clear();
        call(*store_);
        // Returned as a copy, so a later Run does not change a list that a test still holds.
        return seen_;
    }

    testsupport::LogCapture log_;  // every call logs its failure

  private:
    // Declared before store_ and so destroyed after it: the observer inside the store's pool
    // writes here, and the list must outlive it.
    std::vector<Seen> seen_;
    std::unique_ptr<db::SqlDb> store_;
};

// A row whose fields can be told apart once rendered: RunID 3 and ScannerRunId 4 differ, so two
// swapped columns would show in the compared values.
model::FileInfoJSON Row(std::string volumeID) {
    model::FileInfoJSON r;
    r.FileID = "f1";
    r.ParentID = "p1";
    r.Filename = "name";
    r.VolumeID = std::move(volumeID);
    r.RunID = 3;
    r.ScannerRunId = 4;
    // Makes the action go out as NULL instead of a number, which the expected values of the first
    // test show in eighth place.
    r.NullAction = true;
    r.Size = -1;
    r.StatInfo = "{}";
    return r;
}

// The upgrade's reads and bookkeeping, statement by statement: texts, and values in the order of
// their markers (SQL Server's TOP comes before the conditions, MySQL's LIMIT after them).
TEST_F(SqlServerText, TheUpgradesStatements) {
    // Written out here and not taken from the store, so that a change to the store's columns or
    // their order fails the test.
    const std::string v2Columns =
        "fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, action, size, statinfo";
    const std::string v1Columns = "filename, accesstime, modifiedtime, size, filetype, isdirectory, inode";
    struct Case {
        std::string name;
        std::function<void(db::SqlDb&)> call;
        std::string sql;
        std::vector<db::Value> args;
    };
    // The paging cases come in pairs: no cursor asks for the first page, a cursor adds the
    // "greater than" condition. A cursor of 0 counts as given, so it expects inode > ? with 0u and
    // not the first page's text. Where a call needs several statements, the first is expected:
    // reading the progress record shows the creation of its table. Names in sp_rename are plain
    // values, and brackets around the new one would become part of it.
    const Case cases[] = {
        {"first page of an oldest-layout table",
         [](db::SqlDb& s) { s.Files().GetFileInfoV1("vol_a", std::nullopt); },
         "SELECT TOP (?) " + v1Columns + " FROM [vol_a] WHERE inode IS NOT NULL ORDER BY inode",
         {int64_t{1000}}},
        {"later page of an oldest-layout table",
         [](db::SqlDb& s) { s.Files().GetFileInfoV1("vol_a", 0); },
         "SELECT TOP (?) " + v1Columns + " FROM [vol_a] WHERE inode > ? ORDER BY inode",
         {int64_t{1000}, uint64_t{0}}},
        {"first page of a volume in the shared table",
         [](db::SqlDb& s) { s.Files().GetFileInfoV2After("v1", std::nullopt); },
         "SELECT TOP (?) " + v2Columns + " FROM fileinfo WHERE volumeid = ? ORDER BY fileid",
         {int64_t{1000}, std::string("v1")}},
        {"later page of a volume in the shared table",
         [](db::SqlDb& s) { s.Files().GetFileInfoV2After("v1", "f9"); },
         "SELECT TOP (?) " + v2Columns + " FROM fileinfo WHERE volumeid = ? AND fileid > ? ORDER BY fileid",
         {int64_t{1000}, std::string("v1"), std::string("f9")}},
        {"volumes of the shared table",
         [](db::SqlDb& s) { s.Files().GetFileInfoV2Volumes(); },
         "SELECT DISTINCT volumeid FROM fileinfo ORDER BY volumeid",
         {}},
        {"progress record read",
         [](db::SqlDb& s) { s.Schema().GetMigrationSteps(); },
         "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='migrationprogress' AND xtype='U') CREATE TABLE "
         "migrationprogress (step NVARCHAR(200) NOT NULL PRIMARY KEY)",
         {}},
        {"progress record written",
         [](db::SqlDb& s) { s.Schema().AddMigrationStep("files:v1"); },
         "INSERT INTO migrationprogress (step) VALUES (?)",
         {std::string("files:v1")}},
        {"rows of a table",
         [](db::SqlDb& s) { s.Schema().CountRows("vol_a"); },
         "SELECT COUNT(*) FROM [vol_a]",
         {}},
        {"rows of a volume",
         [](db::SqlDb& s) { s.Schema().CountRows("fileinfo", "v1"); },
         "SELECT COUNT(*) FROM [fileinfo] WHERE volumeid = ?",
         {std::string("v1")}},
        {"table lookup",
         [](db::SqlDb& s) { s.Schema().TableExists("vol_a"); },
         "IF EXISTS (SELECT * FROM sysobjects WHERE name=? AND xtype='U') SELECT 1 ELSE SELECT 0;",
         {std::string("vol_a")}},
        {"drop",
         [](db::SqlDb& s) { s.Schema().DropTable("vol_a"); },
         "IF EXISTS (SELECT * FROM sysobjects WHERE name=? AND xtype='U') DROP TABLE [vol_a]",
         {std::string("vol_a")}},
        {"emptying",
         [](db::SqlDb& s) { s.Schema().TruncateTable("volumeinfo"); },
         "DELETE FROM [volumeinfo]",
         {}},
        {"rename: the new name bare, not bracketed",
         [](db::SqlDb& s) { s.Schema().RenameV1Table("vol_a", "v1vol_a"); },
         "EXEC sp_rename ?, ?",
         {std::string("vol_a"), std::string("v1vol_a")}},
        {"a volume's new table dropped first",
         [](db::SqlDb& s) { s.Files().DropAndCreateFileInfoV2ByVolumeId("v1"); },
         "IF EXISTS (SELECT * FROM sysobjects WHERE name=? AND xtype='U') DROP TABLE [v2_vol_v1]",
         {std::string("v2_vol_v1")}},
    };
    for (const auto& c : cases) {
        const auto seen = Run(c.call);
        // An assertion that ends the test, because front() on an empty list is undefined.
        ASSERT_FALSE(seen.empty()) << c.name;
        EXPECT_EQ(seen.front().sql, c.sql) << c.name;
        // Compared in rendered form, so the type and the order of the values count as well as
        // their content.
        EXPECT_EQ(ArgsText(seen.front().args), ArgsText(c.args)) << c.name;
    }

    // The rows of a page go to the volume's new table in statements within SQL Server's 2,100
    // parameters, each row's ten values in column order.
    std::vector<model::FileInfoJSON> rows(250, Row("v1"));
    // The 250 rows hold 2,500 values, more than one statement may carry, so the store has to split
    // them. The numbered ids make the first row recognisable as f0.
    for (size_t i = 0; i < rows.size(); ++i) rows[i].FileID = "f" + std::to_string(i);
    const auto seen = Run([&](db::SqlDb& s) { s.Files().InsertFileInfoByVolume(rows); });
    ASSERT_FALSE(seen.empty());
    const Seen& first = seen.front();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The prefix ends by opening a second group of values, which proves that rows are sent
    // several to a statement and not one by one.
    EXPECT_EQ(
        first.sql.rfind("INSERT INTO [v2_vol_v1] (fileid, parentid, filename, isdirectory, volumeid, runid, "
                        "scannerrunid, action, size, statinfo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?), (",
                        0),
        0u)
        << first.sql;
    // With ten values to a row, this allows at most 210 rows in the statement.
    EXPECT_LE(first.args.size(), 2100u);
    // A remainder would mean that a row was cut in two between statements.
    EXPECT_EQ(first.args.size() % 10, 0u);
    // Zero is a multiple of ten as well, so the check above would let an empty list through, and
    // the slice below would then run past its end.
    ASSERT_GE(first.args.size(), 10u);
    // The first row in column order: the id set in the loop, the fields from Row, and 0 for
    // isdirectory, which Row leaves at its default.
    EXPECT_EQ(ArgsText({first.args.begin(), first.args.begin() + 10}),
              "['f0', 'p1', 'name', 0, 'v1', 3, 4, NULL, -1, '{}']");
}

// Every operation's statement against the faults a MySQL habit brings into SQL Server's dialect.
TEST_F(SqlServerText, EveryStatementKeepsToTheDialect) {
    // Used only for the applied-chunk record at the end of the test; the inputs after it serve the
    // calls in the table.
    model::FilesBulkDataJSON chunk;
    chunk.VolID = "v1";
    chunk.RunID = 3;
    model::FileJSON file;
    file.FileID = "f1";
    file.ParentID = "p1";
    file.VolumeID = "v1";
    file.Name = "name";
    chunk.Files.push_back(file);
    model::VolMetadataJSON summary;
    summary.VolumeID = "v1";
    summary.VolumeName = "vol";
    model::VolumeScanStatus status;
    status.VolumeID = "v1";
    status.Status = "completed";
    model::ScannerRun run;
    run.ScannerRunID = 4;
    run.Status = "completed";
    // The two flags ask for the end time and the description to be changed; the values themselves
    // stay at their defaults.
    model::ScannerRunUpdate update;
    update.ScannerRunID = 4;
    update.EndTimeRequiresModification = true;
    update.DescriptionRequiresModification = true;
    model::ServerMetadataJSON agent;
    agent.Name = "agent";
    agent.Host = "host";
    agent.FDN = "fdn";

    // An operation is checked only if it is listed here, so a new one in the store needs its own
    // entry. The lambdas that capture by reference borrow the inputs above, which must live as
    // long as the table.
    const struct {
        const char* name;
        std::function<void(db::SqlDb&)> call;
    } calls[] = {
        {"TableExists", [](db::SqlDb& s) { s.Schema().TableExists("t"); }},
        {"DropTable", [](db::SqlDb& s) { s.Schema().DropTable("t"); }},
        {"TruncateTable", [](db::SqlDb& s) { s.Schema().TruncateTable("t"); }},
        {"RenameV1Table", [](db::SqlDb& s) { s.Schema().RenameV1Table("a", "b"); }},
        {"InsertFileInfoByVolume", [](db::SqlDb& s) { s.Files().InsertFileInfoByVolume({Row("v1")}); }},
        {"DropFileInfoByVolumeId", [](db::SqlDb& s) { s.Files().DropFileInfoByVolumeId("vol_v1"); }},
        {"CreateFileInfoTableByVolumeId",
         [](db::SqlDb& s) { s.Files().CreateFileInfoTableByVolumeId("vol_v1"); }},
        {"GetFileInfoV1", [](db::SqlDb& s) { s.Files().GetFileInfoV1("vol_v1", 7); }},
        {"GetFileInfoV2", [](db::SqlDb& s) { s.Files().GetFileInfoV2("v1", 2); }},
        {"GetFileInfoV2After", [](db::SqlDb& s) { s.Files().GetFileInfoV2After("v1", "f"); }},
        {"GetFileInfoV2Volumes", [](db::SqlDb& s) { s.Files().GetFileInfoV2Volumes(); }},
        {"GetAllVolumes", [](db::SqlDb& s) { s.Scans().GetAllVolumes(); }},
        {"GetMigrationSteps", [](db::SqlDb& s) { s.Schema().GetMigrationSteps(); }},
        {"AddMigrationStep", [](db::SqlDb& s) { s.Schema().AddMigrationStep("x"); }},
        {"CountRows", [](db::SqlDb& s) { s.Schema().CountRows("fileinfo", "v1"); }},
        {"GetRunIDsFromVolID", [](db::SqlDb& s) { s.Scans().GetRunIDsFromVolID("v1"); }},
        {"GetRunIDsFromLastScanTime", [](db::SqlDb& s) { s.Scans().GetRunIDsFromLastScanTime("v1", 5); }},
        {"GetCurrentScanID", [](db::SqlDb& s) { s.Scans().GetCurrentScanID(1, 5); }},
        {"GetVolSummaryV1", [](db::SqlDb& s) { s.Scans().GetVolSummaryV1(); }},
        {"GetVolScanSummaryV1", [](db::SqlDb& s) { s.Scans().GetVolScanSummaryV1(); }},
        {"UpdateScannerRunHistory", [&](db::SqlDb& s) { s.Scans().UpdateScannerRunHistory(run); }},
        {"UpdateScannerRunHistoryWithParams",
         [&](db::SqlDb& s) { s.Scans().UpdateScannerRunHistoryWithParams(update); }},
        {"UpdateScannerRunHistoryWithParams in status",
         [&](db::SqlDb& s) { s.Scans().UpdateScannerRunHistoryWithParams(update, "running"); }},
        {"UpdateScannerRunHistoryWithRunType",
         [](db::SqlDb& s) { s.Scans().UpdateScannerRunHistoryWithRunType(4, true); }},
        {"GetScanStatusOnAgent", [](db::SqlDb& s) { s.Scans().GetScanStatusOnAgent(1, "running"); }},
        {"GetLastScannerRunIdByResId", [](db::SqlDb& s) { s.Scans().GetLastScannerRunIdByResId(1); }},
        {"GetLastScannedVolumes", [](db::SqlDb& s) { s.Scans().GetLastScannedVolumes(1); }},
        {"GetScannerRunDetailsWithStatus",
         [](db::SqlDb& s) { s.Scans().GetScannerRunDetailsWithStatus("running"); }},
        {"GetScannerStatusByRunID", [](db::SqlDb& s) { s.Scans().GetScannerStatusByRunID(4); }},
        {"GetScanStatusForAllAgents", [](db::SqlDb& s) { s.Scans().GetScanStatusForAllAgents(); }},
        {"GetEpoch", [](db::SqlDb& s) { s.Epochs().GetEpoch("v1"); }},
        {"UpdateEpochInfo", [](db::SqlDb& s) { s.Epochs().UpdateEpochInfo("a", "b", "v1"); }},
        {"DeleteEpochByVolume", [](db::SqlDb& s) { s.Epochs().DeleteEpochByVolume("v1"); }},
        {"AddVolumeScanSummary", [&](db::SqlDb& s) { s.Scans().AddVolumeScanSummary(status, 1); }},
        {"UpdateVolumeScanSummary", [&](db::SqlDb& s) { s.Scans().UpdateVolumeScanSummary(status); }},
        {"UpdateVolumeScanSummaryWithParams",
         [&](db::SqlDb& s) {
             // Two statuses and not one, so that a statement built for a list has to grow its
             // markers with it; otherwise the count in SqlServerFaults disagrees.
             s.Scans().UpdateVolumeScanSummaryWithParams(update, {"running", "queued"});
         }},
        {"AddAgent", [&](db::SqlDb& s) { s.Agents().AddAgent(agent); }},
        {"GetAgentByResId", [](db::SqlDb& s) { s.Agents().GetAgentByResId(1); }},
        {"GetAgentIdByName", [](db::SqlDb& s) { s.Agents().GetAgentIdByName("agent"); }},
        {"GetResIdByHost", [](db::SqlDb& s) { s.Agents().GetResIdByHost("host"); }},
        {"GetResIdByPhysicalHost", [](db::SqlDb& s) { s.Agents().GetResIdByPhysicalHost("host"); }},
        {"GetHostFromName", [](db::SqlDb& s) { s.Agents().GetHostFromName("agent"); }},
        {"GetAgentFdnIsEmpty", [](db::SqlDb& s) { s.Agents().GetAgentFdnIsEmpty(); }},
        {"UpdateAgentFDN", [](db::SqlDb& s) { s.Agents().UpdateAgentFDN("fdn", "agent"); }},
        {"DeleteAllHostsIfEmptry", [](db::SqlDb& s) { s.Agents().DeleteAllHostsIfEmptry(); }},
        {"GetAllResAndSchedule", [](db::SqlDb& s) { s.Agents().GetAllResAndSchedule(); }},
        {"UpdateAgentScheduleById",
         [](db::SqlDb& s) {
             s.Agents().UpdateAgentScheduleById(1, {"daily", "", "0", "60"}, timeutil::Time(),
                                                timeutil::Time());
         }},
        {"GetUnconfiguredResID",
         [](db::SqlDb& s) {
             s.Agents().GetUnconfiguredResID({"a", "b"});
         }},
    };
    for (const auto& c : calls) {
        const auto seen = Run(c.call);
        // An operation that ran nothing would leave the loop below without work and pass
        // unnoticed. The check does not end the test, so the remaining operations are still
        // judged.
        EXPECT_FALSE(seen.empty()) << c.name << " asked the pool for no statement";
        for (const auto& s : seen) {
            for (const auto& fault : SqlServerFaults(s))
                ADD_FAILURE() << c.name << ": " << fault << " in " << s.sql;
        }
    }
    // A chunk is applied in a transaction of its own connection, past the pool's observer: the
    // record it leaves is checked from its texts.
    db::SqlDb mssql(db::DatastoreType::MSSQL, nullptr);
    // This store has no pool at all: AppliedChunkRecord only builds its statements and returns
    // them with their values.
    const auto record =
        mssql.Files().AppliedChunkRecord(db::ChunkOrigin{9, std::string(64, 'a')}, chunk, {"f1"});
    ASSERT_EQ(record.size(), 2u) << "no upsert in SQL Server's dialect: the old record goes first";
    for (const auto& st : record) {
        // Counts every question mark, quoted or not, and is thus stricter than Markers: one inside
        // a literal would fail here.
        EXPECT_EQ(static_cast<size_t>(std::count(st.sql.begin(), st.sql.end(), '?')), st.args.size())
            << st.sql;
        for (const auto& fault : SqlServerFaults({st.sql, st.args}))
            ADD_FAILURE() << "AppliedChunkRecord: " << fault << " in " << st.sql;
    }
    // Schema statements are passed with no values, so a marker in one of them is reported as a
    // fault by the count.
    for (const auto& sql : db::SchemaStatements(db::DatastoreType::MSSQL)) {
        for (const auto& fault : SqlServerFaults({sql, {}}))
            ADD_FAILURE() << "schema: " << fault << " in " << sql;
    }
}

// The check itself: each habit it names is caught in a statement that has it.
TEST(SqlServerFaults, CatchesMySQLHabits) {
    // Each statement carries the habit named beside it, and the fault must be spelled exactly as
    // SqlServerFaults reports it.
    const struct {
        Seen statement;
        std::string fault;
    } cases[] = {
        {{"SELECT a FROM t ORDER BY a LIMIT ?", {int64_t{1}}}, "LIMIT"},
        {{"SELECT `a` FROM t", {}}, "backquoted name"},
        {{"INSERT INTO t (a) VALUES (?) ON DUPLICATE KEY UPDATE a = ?", {int64_t{1}, int64_t{1}}},
         "ON DUPLICATE KEY"},
        {{"CREATE TABLE IF NOT EXISTS t (a INT)", {}}, "CREATE TABLE IF"},
        {{"SELECT a FROM t WHERE b = ?", {}}, "1 markers for 0 values"},
        {{"SELECT a FROM t OFFSET 5 ROWS", {}}, "OFFSET without ORDER BY before it"},
        {{"MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", {}},
         "MERGE not ended by a semicolon"},
        {{"SELECT TOP ? a FROM t", {int64_t{1}}}, "TOP without parentheses around its marker"},
        {{"SELECT a FROM t WHERE b = \"x\"", {}},
         "double quote (an identifier in SQL Server, a text in MySQL)"},
    };
    for (const auto& c : cases) {
        const auto faults = SqlServerFaults(c.statement);
        // The named fault has to be among those found but need not be the only one, so a pattern
        // added later may also match one of these statements without breaking its case.
        EXPECT_NE(std::find(faults.begin(), faults.end(), c.fault), faults.end()) << c.statement.sql;
    }
    // The opposite check, against false alarms: the quoted question mark is not a marker, which
    // leaves one marker for one value and no fault.
    EXPECT_TRUE(SqlServerFaults({"SELECT a FROM t WHERE b = '?' AND c = ?", {int64_t{1}}}).empty());
}

}  // namespace
