// The SQL store against the local MariaDB (DB_URI, DB_USER, DB_PASS of the stack), and the SQL
// Server dialect by its statement texts.

#include "db/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>

#include "db/local_store.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "support/log_capture.h"
#include "support/params.h"
#include "support/ports.h"
#include "support/random.h"

namespace {

// The stack's certificate files, which are not settings of the service.
std::string Env(const char* name) {
    // getenv returns null for a variable that is not set, and building a std::string from null is
    // undefined. Unset and empty therefore both come back as "", which callers test with empty().
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

using testsupport::RandomHex;

// A pool that cannot connect: any statement that runs fails with the driver's error, so a
// refusal of another kind proves that nothing ran.
std::unique_ptr<db::Pool> UnreachablePool() {
    // Nothing is expected to listen on port 1 of the loopback address. Building the pool still
    // succeeds; the connection error shows up only when a statement asks for a connection.
    db::ConnectionInputs in;
    in.creds = {"127.0.0.1:1", "nobody", "nothing"};
    return std::make_unique<db::Pool>(db::ConnectionText(in, "", ""), db::PoolLimits{});
}

class Quiet : public ::testing::Test {
  protected:
    // googletest builds a new fixture object for each test, so the captured text starts empty
    // every time and holds only what the running test logged.
    testsupport::LogCapture log_;
};

TEST(DbText, DialectAndConnectionTexts) {
    // The password holds both characters that matter to a connection string. A ";" would end the
    // value, so the text is wrapped in braces, and a "}" inside braces is doubled: p;w}d is
    // expected as {p;w}}d}. The SQL Server password "pw" needs neither and stays bare.
    db::ConnectionInputs my{db::DatastoreType::MySQL,
                            {"db.example:3306", "u", "p;w}d"},
                            {"yes", "/c/ca.pem", "/c/cl.pem", "/c/cl.key"}};
    // The dialect is read from the shape of the address alone: "host:port" means MySQL, while a
    // list of key=value pairs starting with "server=" means SQL Server.
    EXPECT_EQ(db::DialectOf("db.example:3306"), db::DatastoreType::MySQL);
    EXPECT_EQ(db::DialectOf("server=db.example;port=1433"), db::DatastoreType::MSSQL);
    EXPECT_STREQ(db::DriverName(db::DatastoreType::MySQL), "mysql");
    EXPECT_STREQ(db::DriverName(db::DatastoreType::MSSQL), "mssql");

    struct Case {
        std::string name;
        db::ConnectionInputs in;
        std::string database;
        std::string extra;
        std::string want;
    };
    db::ConnectionInputs myPlain = my;
    myPlain.secure.secure = "Yes";  // only the exact "yes" is secure
    db::ConnectionInputs ms{
        db::DatastoreType::MSSQL, {"server=sql.example;port=1433", "sa", "pw"}, {"yes", "/c/ca.pem", "", ""}};
    db::ConnectionInputs msPlain = ms;
    msPlain.secure.secure = "true";
    const std::string maodbc = "DRIVER={/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so};";
    const std::string tds = "DRIVER={/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so};";
    // The whole text is compared, so the order of the keys counts as well as their values. In the
    // cases that are not secure no TLS key may appear at all, even though the certificate paths
    // are still set in the inputs.
    const Case cases[] = {
        {"mysql server secure", my, "", ";x=1",
         maodbc + "SERVER=db.example;PORT=3306;UID=u;PWD={p;w}}d};CHARSET=utf8mb4;SSLCA=/c/ca.pem;SSLCERT=/c/"
                  "cl.pem;"
                  "SSLKEY=/c/cl.key;SSLVERIFY=1;FORCETLS=1;TLSVERSION=6"},
        {"mysql database, Yes is not secure", myPlain, "OLTAInsights", ";x=1",
         maodbc + "SERVER=db.example;PORT=3306;UID=u;PWD={p;w}}d};CHARSET=utf8mb4;DATABASE=OLTAInsights"},
        {"mssql server secure with extra", ms, "", ";app name=collector",
         tds + "server=sql.example;port=1433;UID=sa;PWD=pw;ClientCharset=UTF-8;Encryption=require;ca "
               "file=/c/ca.pem;check certificate hostname=yes;app name=collector"},
        {"mssql database, true is not secure", msPlain, "OLTAInsights", ";app name=collector",
         tds + "server=sql.example;port=1433;UID=sa;PWD=pw;ClientCharset=UTF-8;DATABASE=OLTAInsights;app "
               "name=collector"},
    };
    for (const auto& c : cases) {
        // Only SQL Server rows hand their extra text on. The ";x=1" of the MySQL rows is replaced
        // by "" here, which is why it is missing from their expected texts.
        EXPECT_EQ(db::ConnectionText(c.in, c.database, c.in.type == db::DatastoreType::MSSQL ? c.extra : ""),
                  c.want)
            << c.name;
    }
}

TEST(DbText, ExtraConnParamsMayNotChooseTheDriverOrWriteFiles) {
    struct Case {
        std::string extra;
        std::string refused;  // empty: allowed
    };
    // Keys are compared whole, without regard to case and with the blanks around them dropped.
    // "Driverless" and "DSNs" merely contain a refused word and "x=DRIVER" has it as a value, so
    // all three pass, while "; driver =" and "\tDsn" are refused.
    const Case cases[] = {
        {"", ""},
        {";app name=collector;TDS_Version=7.4", ""},
        {";Driverless=1;x=DRIVER;DSNs=2", ""},
        // Keys inside a braced value are part of the value, "}}" included.
        {";app name={DRIVER=x;DSN=y}", ""},
        {";PWD={s3cr3t}};DRIVER=evil.so}", ""},
        {";DRIVER={/tmp/evil.so}", "DRIVER"},
        {"; driver =/tmp/evil.so", "DRIVER"},
        {";PWD=s3cr3t;\tDsn=other", "DSN"},
        {";FileDSN=/tmp/x.dsn", "FILEDSN"},
        {";PWD={s3cr3t};SAVEfile=/tmp/out.dsn", "SAVEFILE"},
        // The driver manager starts the next pair right after a closing brace.
        {";a={x}DRIVER=evil.so", "DRIVER"},
        // A brace after a space does not open a braced value.
        {";a= {x;DSN=y}", "DSN"},
        // Without a leading ";" the text first ends the value it is appended to.
        {"x={;DRIVER=evil.so}", "DRIVER"},
    };
    for (const auto& c : cases) {
        const errs::Error err = db::CheckExtraConnParams(c.extra);
        if (c.refused.empty()) {
            EXPECT_FALSE(err) << c.extra << ": " << err.Text();
            continue;
        }
        // ASSERT leaves the test at once, which is needed because the lines below read the error
        // and then dereference the coded form of it.
        ASSERT_TRUE(err) << c.extra;
        const auto* coded = err.As<errs::ErrorT>();
        ASSERT_NE(coded, nullptr) << err.Text();
        EXPECT_EQ(coded->Code(), errs::ErrInvalidInput) << c.extra;
        // The message names the refused key in upper case however it was written, so "; driver ="
        // is reported as DRIVER. The colon in the searched text keeps DSN from matching where
        // FILEDSN was meant.
        EXPECT_NE(err.Text().find("may not set " + c.refused + ":"), std::string::npos) << err.Text();
        // Extra parameters may carry a password. The refusal may quote the key but none of the
        // values, so neither the sample password nor the sample library name may turn up in it.
        EXPECT_EQ(err.Text().find("s3cr3t"), std::string::npos) << err.Text();
        EXPECT_EQ(err.Text().find("evil"), std::string::npos) << err.Text();
    }
}

TEST(DbText, SqlServerDriverLoadsAndFailsCleanlyOnAClosedPort) {
    // SQL Server takes its address as key=value pairs, so the closed port is written port=1 rather
    // than after a colon.
    db::ConnectionInputs in{db::DatastoreType::MSSQL, {"server=127.0.0.1;port=1", "sa", "pw"}, {}};
    db::Pool pool(db::ConnectionText(in, "", ""),
                  db::PoolLimits{1, 1, std::chrono::seconds(300), std::chrono::seconds(5)});
    const errs::Error err = pool.Ping();
    ASSERT_TRUE(err);
    const auto* driver = err.As<db::DriverError>();
    ASSERT_NE(driver, nullptr) << err.Text();
    // SQLSTATE class 08 stands for connection errors. A driver library that the driver manager
    // could not load would be reported under another class, so this prefix also shows that the
    // library was found and ran.
    EXPECT_EQ(driver->SqlState().substr(0, 2), "08") << err.Text();
    // A failed connect must give its place back. With a limit of one open connection, a place that
    // stayed counted would leave every later borrower waiting.
    EXPECT_EQ(pool.OpenCount(), 0);
}

TEST(DbText, BulkStatementsAreCutToTheDialectsLimits) {
    struct Case {
        db::DatastoreType type;
        size_t records;
        std::vector<size_t> insertRows;
        std::vector<size_t> deleteIds;
    };
    // A row binds 10 values. The SQL Server sizes follow from at most 2099 values per statement:
    // 2099 / 10 gives 209 rows, so 500 records split into 209, 209 and 82. The MySQL sizes follow
    // from 32767: 3276 rows, so 10000 records split into three times 3276 and 172. A delete binds
    // one id per record and uses the full limit, so 4200 ids become 2099, 2099 and 2.
    const Case cases[] = {
        {db::DatastoreType::MSSQL, 500, {209, 209, 82}, {500}},
        {db::DatastoreType::MSSQL,
         4200,
         {209, 209, 209, 209, 209, 209, 209, 209, 209, 209, 209,
          209, 209, 209, 209, 209, 209, 209, 209, 209, 20},
         {2099, 2099, 2}},
        {db::DatastoreType::MySQL, 500, {500}, {500}},
        {db::DatastoreType::MySQL, 10000, {3276, 3276, 3276, 172}, {10000}},
        {db::DatastoreType::MySQL,
         40000,
         {3276, 3276, 3276, 3276, 3276, 3276, 3276, 3276, 3276, 3276, 3276, 3276, 688},
         {32767, 7233}},
    };
    for (const auto& c : cases) {
        // The store gets no pool, because building the batches only produces texts and arguments
        // and never touches a connection.
        const db::SqlDb store(c.type, nullptr);
        // The values form one flat list, ten in a row for each record, which is why the loop below
        // gets the row count back by dividing by 10.
        std::vector<db::Value> values(c.records * 10, db::Value{int64_t{1}});
        const auto inserts = store.Files().BulkInsertBatches("v2_vol_x", values);
        std::vector<size_t> rows;
        const bool mysql = c.type == db::DatastoreType::MySQL;
        for (const auto& b : inserts) {
            rows.push_back(b.args.size() / 10);
            // The search text begins with a comma, so it matches every group of markers except the
            // first, which follows "VALUES ". The number of groups is therefore n + 1.
            const std::string groups = ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
            size_t n = 0;
            for (size_t p = b.sql.find(groups); p != std::string::npos; p = b.sql.find(groups, p + 1)) ++n;
            // SQL Server: one group of markers per row; MySQL: one row's markers, bound as arrays.
            EXPECT_EQ(n + 1, mysql ? 1 : b.args.size() / 10);
            // arrayColumns says how the arguments are to be bound. With 10, the text has markers
            // for a single row and the flat list is cut into rows of ten; with 0, each argument
            // has a marker of its own.
            EXPECT_EQ(b.arrayColumns, mysql ? 10u : 0u);
        }
        EXPECT_EQ(rows, c.insertRows) << c.records;
        // Each dialect quotes a table name its own way, backticks for MySQL and square brackets
        // for SQL Server. Both forms are equally long, so the cut at 140 characters falls in the
        // same place.
        const std::string q = c.type == db::DatastoreType::MySQL ? "`v2_vol_x`" : "[v2_vol_x]";
        // The first 140 characters reach into the first row's markers, so they cover the table,
        // the column order and the start of the VALUES list. The column order must match the order
        // in which the ten values of a row are laid out.
        EXPECT_EQ(inserts.front().sql.substr(0, 140), ("INSERT INTO " + q +
                                                       " (fileid, parentid, filename, isdirectory, volumeid, "
                                                       "runid, scannerrunid, action, size, statinfo) "
                                                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                                                          .substr(0, 140));
        const auto deletes =
            store.Files().BulkDeleteBatches("v2_vol_x", std::vector<std::string>(c.records, "id"));
        std::vector<size_t> ids;
        for (const auto& b : deletes) ids.push_back(b.args.size());
        EXPECT_EQ(ids, c.deleteIds) << c.records;
        for (const auto& b : deletes) {
            // rfind with position 0 can match only at the very start, so this is a prefix test
            // that does not search the rest of a long text.
            EXPECT_EQ(b.sql.rfind("DELETE FROM " + q + " WHERE fileid IN (?", 0), 0u) << b.sql.substr(0, 60);
            // One marker for each id: a cut that miscounted would leave the driver with too many
            // or too few arguments.
            EXPECT_EQ(static_cast<size_t>(std::count(b.sql.begin(), b.sql.end(), '?')), b.args.size());
            EXPECT_EQ(b.sql.back(), ')');
        }
    }
}

TEST(DbText, SqlServerSchemaIsGuardedAndKeepsItsColumnOrder) {
    const auto statements = db::SchemaStatements(db::DatastoreType::MSSQL);
    // The checks below pick statements by position, so the count is asserted first. Adding or
    // moving a schema statement means adjusting these indexes.
    ASSERT_EQ(statements.size(), 7u);
    EXPECT_EQ(statements[0].rfind("IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='scanner_agents' AND "
                                  "xtype='U') CREATE TABLE scanner_agents (resid INT NOT NULL IDENTITY(1,1), "
                                  "name NVARCHAR(128) NOT NULL, port NVARCHAR(5) NOT NULL, host",
                                  0),
              0u);
    // ROW_NUMBER gives the newest run of each resid the number 1. TOP 1 WITH TIES keeps every row
    // that ties with the first, so the view yields one row per resid rather than a single row.
    // With runs 5 and 8 of one resid and run 6 of another, it yields 8 and 6.
    EXPECT_EQ(
        statements[2],
        "CREATE VIEW run_latest AS SELECT TOP 1 WITH TIES scannerrunid, resid, starttime, endtime, status, "
        "description, lastupdatedtime from runhistory order by ROW_NUMBER() OVER(PARTITION BY resid ORDER BY "
        "[scannerrunid] DESC)");
    EXPECT_NE(statements[4].find("volumeid VARCHAR(128) NOT NULL PRIMARY KEY"), std::string::npos);
    EXPECT_EQ(statements[6].rfind("IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='appliedchunks' AND "
                                  "xtype='U') CREATE TABLE appliedchunks (journalid BIGINT NOT NULL",
                                  0),
              0u);
}

TEST_F(Quiet, HostileTableNamesAreRefusedBeforeAnyStatement) {
    // The error code tells the two outcomes apart: ErrDBAccessFailed when the name is refused,
    // ErrInitDBFailed when DropTable gets as far as the server that cannot be reached.
    db::SqlDb store(db::DatastoreType::MySQL, UnreachablePool());
    // The samples cover the empty name, a blank, the quoting characters of both dialects, a
    // statement separator, a letter outside ASCII and a hyphen.
    for (const std::string bad : {"", "a b", "a'b", "a;b", "a`b", "t]x", "ä", "a-b"}) {
        // All five calls run while the list is being built, before the first check. RenameV1Table
        // appears twice because each of its two names must be checked, so the bad one is paired
        // with "ok" on either side.
        for (const auto& [op, err] : std::vector<std::pair<std::string, errs::Error>>{
                 {"drop", store.Schema().DropTable(bad)},
                 {"truncate", store.Schema().TruncateTable(bad)},
                 {"rename from", store.Schema().RenameV1Table(bad, "ok")},
                 {"rename to", store.Schema().RenameV1Table("ok", bad)},
                 {"file table", store.Files().CreateFileInfoTableByVolumeId(bad)},
             }) {
            ASSERT_TRUE(err) << op << " " << bad;
            const auto* coded = err.As<errs::ErrorT>();
            ASSERT_NE(coded, nullptr) << err.Text();
            EXPECT_EQ(coded->Code(), errs::ErrDBAccessFailed) << op << " " << bad << ": " << err.Text();
        }
    }
    // Volume ids become part of a table name. Only hyphens are known to be dropped on the way, so
    // a blank or a quote in the id survives and the resulting name must be refused.
    for (const std::string volume : {"3f2a 77", "x'; DROP TABLE scanner_agents; --"}) {
        model::FilesBulkDataJSON chunk;
        chunk.VolID = volume;
        chunk.Files.push_back(model::FileJSON{});
        chunk.Files.back().FileID = "f";
        chunk.Files.back().Action = "Create";
        auto [files, err] = store.Files().UpsertFileInfo(chunk);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.As<errs::ErrorT>()->Code(), errs::ErrDBAccessFailed);
        // The chunk's file is handed back together with the error, so the caller still has it when
        // nothing could be stored.
        EXPECT_EQ(files.size(), 1u);
        EXPECT_EQ(store.Files().DropAndCreateFileInfoV2ByVolumeId(volume).As<errs::ErrorT>()->Code(),
                  errs::ErrDBAccessFailed);
    }
    // A good name does reach the (unreachable) server, so the refusals above are the rule's.
    const errs::Error reached = store.Schema().DropTable("good_name_1");
    ASSERT_TRUE(reached);
    EXPECT_EQ(reached.As<errs::ErrorT>()->Code(), errs::ErrInitDBFailed);
    // The hyphen that is refused in a plain table name is normal in a volume id: it is removed,
    // and the prefix v2_vol_ is put in front.
    EXPECT_EQ(db::FileTableName("3f2a-77"), "v2_vol_3f2a77");
}

TEST(NullTime, Scan) {
    struct Case {
        db::NullTime::Source value;
        bool valid;
        int64_t unix;
        int64_t nanos;
        std::string err;
    };
    // 1614834367 is 2021-03-04 05:06:07 UTC, the same instant the text cases spell out. The 5
    // nanoseconds show that a time value is taken over as it is, without being cut to
    // microseconds.
    const auto t = timeutil::Time::Unix(1614834367, 5, timeutil::Zone::UTC());
    // Text is read as UTC with a blank between date and time and up to six decimals, so .123456
    // gives 123456000 ns. A "T" as separator or a seventh decimal fails to parse. A null value and
    // an integer are reported as unsupported.
    const Case cases[] = {
        {std::string("2021-03-04 05:06:07"), true, 1614834367, 0, ""},
        {std::string("2021-03-04 05:06:07.123456"), true, 1614834367, 123456000, ""},
        {t, true, 1614834367, 5, ""},
        {nullptr, false, 0, 0, "Unsupported datatime format from DB"},
        {int64_t{7}, false, 0, 0, "Unsupported datatime format from DB"},
        {std::string("2021-03-04T05:06:07"), false, 0, 0, "parsing"},
        {std::string("2021-03-04 05:06:07.1234567"), false, 0, 0, "parsing"},
    };
    for (const auto& c : cases) {
        db::NullTime nt;
        // Valid starts out true so that a failing Scan has to clear it. With the default left in
        // place, a Scan that forgot to would go unnoticed.
        nt.Valid = true;
        const errs::Error err = nt.Scan(c.value);
        EXPECT_EQ(nt.Valid, c.valid);
        if (c.err.empty()) {
            EXPECT_FALSE(err) << err.Text();
            EXPECT_EQ(nt.Time.Unix(), c.unix);
            EXPECT_EQ(nt.Time.Nanosecond(), c.nanos);
        } else {
            ASSERT_TRUE(err);
            // Only the beginning is compared, because a parse error goes on with details after the
            // word "parsing".
            EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err);
        }
    }
}

// Tests against the local MariaDB.
class DbTest : public Quiet {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. Fixtures derived from this one inherit
        // it, so none of their tests reaches for a server that is not configured.
        if (local_.settings.uri.empty()) GTEST_SKIP() << "DB_URI is not set: start the local stack";
    }
    db::SqlDb& InitStore() {
        // ASSERT can only be used in functions that return void, so a failed start is recorded
        // with EXPECT and the store is returned all the same. The test then goes on and counts as
        // failed.
        const errs::Error err = local_.Init();
        EXPECT_FALSE(err) << err.Text();
        return local_.store;
    }
    // One integer or text of the first row of a query.
    static std::string One(db::SqlDb& store, const std::string& sql, std::vector<db::Value> args = {}) {
        // Failures come back as text, such as "error: ..." or "no rows", so that a comparison in
        // the caller fails and prints the reason. The rows hold their connection until this
        // function returns, so it is free again for the caller's next statement.
        auto [rows, err] = store.Connections()->Query(sql, args);
        if (err) return "error: " + err.Text();
        if (!rows->Next()) return rows->Err() ? "error: " + rows->Err().Text() : "no rows";
        auto [text, textErr] = rows->Text(0);
        return text ? *text : "NULL";
    }
    dbtest::LocalStore local_;
};

// The pool's borrowed connections, as the metrics page reads them when it is rendered.
TEST_F(DbTest, ConnectionsInUseAreSampledFromThePool) {
    // The registry is declared before the store and is therefore destroyed after it.
    metrics::Registry registry;
    db::SqlDb store(registry);
    ASSERT_FALSE(store.Init(local_.keys, local_.settings));
    const auto inUse = [&registry](int n) {
        // The line breaks on both sides make this match one complete sample line. Without the last
        // one, asking for 2 would also accept 20.
        return registry.Render().find("\ncollector_store_connections_in_use " + std::to_string(n) + "\n") !=
               std::string::npos;
    };
    EXPECT_TRUE(inUse(0)) << registry.Render();
    {
        // Both connections are held until the end of this block. They go back when the variables
        // are destroyed, and since the value is read at rendering time, the next page shows 0
        // without any further step.
        auto [first, err] = store.Connections()->Get();
        ASSERT_FALSE(err) << err.Text();
        auto [second, err2] = store.Connections()->Get();
        ASSERT_FALSE(err2) << err2.Text();
        EXPECT_TRUE(inUse(2)) << registry.Render();
    }
    EXPECT_TRUE(inUse(0)) << registry.Render();
    store.ShutDown();
}

TEST_F(DbTest, SchemaIsCreatedAndConfirmedOnEveryStart) {
    db::SqlDb& store = InitStore();
    ASSERT_TRUE(store.Connections());
    // The second start runs against a schema that already exists, so every step of it has to
    // accept what it finds.
    EXPECT_FALSE(local_.Init()) << "a second start changes nothing and succeeds";
    EXPECT_EQ(store.Type(), db::DatastoreType::MySQL);
    struct Table {
        std::string name;
        std::string columns;
    };
    const Table tables[] = {
        {"scanner_agents",
         "resid,name,host,port,isserver,iscluster,fdn,isincremental,schedule,nextrun,nextstoprun"},
        {"runhistory",
         "scannerrunid,incrementalscan,resid,starttime,endtime,lastupdatedtime,status,description,runsource,"
         "stopsource"},
        {"run_latest",
         "scannerrunid,incrementalscan,resid,starttime,endtime,lastupdatedtime,status,description,runsource,"
         "stopsource"},
        {"volumeinfo",
         "resid,runid,scannerrunid,volumeid,fileid,volumename,poolname,files,size,notinusesize,usedsize,"
         "lastscannedtime"},
        {"epochinfo", "volumeid,activeepoch,inactiveepoch"},
        {"volumescansummary",
         "resid,scannerrunid,volumeid,volumename,runid,starttime,endtime,status,description"},
    };
    for (const auto& t : tables) {
        // The columns are joined in the order of their position, so a column that moved fails as
        // clearly as one that is missing. For a table that does not exist the aggregate has no
        // input, and the result is the text "NULL".
        EXPECT_EQ(
            One(store,
                "SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position) FROM information_schema.columns "
                "WHERE table_schema = DATABASE() AND table_name = ?",
                {t.name}),
            t.columns)
            << t.name;
    }
    // Naming the constraint pins it down as well as its type: a lookup by another name would find
    // no row.
    EXPECT_EQ(One(store,
                  "SELECT constraint_type FROM information_schema.table_constraints WHERE table_schema = "
                  "DATABASE() "
                  "AND table_name = 'scanner_agents' AND constraint_name = 'uc_sched'"),
              "UNIQUE");
    EXPECT_NE(log_.Text().find("Database [OLTAInsights] and associated components are initialized properly."),
              std::string::npos);
    EXPECT_EQ(log_.Text().find(local_.settings.password), std::string::npos)
        << "the password never reaches the log";
}

// The database name goes into statement texts: only names of the rule reach the server, and a
// configured name gets a database and schema of its own, named in the start-up lines.
TEST_F(DbTest, ConfiguredDatabaseName) {
    // A separator, a hyphen, blanks, backticks and an empty name are all refused. The last name
    // consists of a letter and digits only and fails by its length alone.
    for (const char* bad : {"", "x;DROP DATABASE OLTAInsights", "a-b", "name with space", "`q`",
                            "n0123456789012345678901234567890123456789012345678901234567890123"}) {
        dbtest::LocalStore other{std::string(bad)};
        const errs::Error err = other.Init();
        ASSERT_TRUE(err) << bad;
        EXPECT_NE(err.Text().find("Invalid database name"), std::string::npos) << err.Text();
        // Without a pool there was no attempt to connect. The name has to be checked first because
        // it becomes part of statement texts and cannot travel as a bound value.
        EXPECT_FALSE(other.store.Connections()) << "refused before connecting: " << bad;
    }
    // The random suffix keeps runs that share the local server from finding each other's
    // databases.
    const std::string name = "collector_test_name_" + RandomHex(8);
    dbtest::LocalStore own{name};
    const errs::Error err = own.Init();
    ASSERT_FALSE(err) << err.Text();
    // This asks the connection itself, so it shows that the pool's connections have the configured
    // database selected, not merely that the database was created.
    EXPECT_EQ(One(own.store, "SELECT DATABASE()"), name);
    EXPECT_EQ(One(own.store,
                  "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND "
                  "table_name = 'volumeinfo'",
                  {name}),
              "1");
    EXPECT_NE(log_.Text().find("Database [" + name + "] and associated components are initialized properly."),
              std::string::npos);
}

// A probe reaches the server and the database as a start would and changes nothing: a database
// that is not there stays absent, one that is there is opened, and a server that cannot be reached
// or a name the rule refuses fails it.
TEST_F(DbTest, AProbeFindsTheDatabaseAndCreatesNothing) {
    const std::string name = "collector_test_probe_" + RandomHex(8);
    dbtest::LocalStore own{name};
    // A missing database is a finding and not a failure: the probe succeeds and reports it through
    // databaseExists.
    auto [absent, absentErr] = db::ProbeDatabase(own.keys, own.settings, std::chrono::seconds(10));
    ASSERT_FALSE(absentErr) << absentErr.Text();
    EXPECT_EQ(absent.type, db::DatastoreType::MySQL);
    EXPECT_EQ(absent.address, own.settings.uri);
    EXPECT_FALSE(absent.databaseExists);
    // The second probe looks for a side effect of the first, since a probe that created the
    // database would be found out here.
    auto [again, againErr] = db::ProbeDatabase(own.keys, own.settings, std::chrono::seconds(10));
    ASSERT_FALSE(againErr) << againErr.Text();
    EXPECT_FALSE(again.databaseExists) << "the first probe created the database";

    ASSERT_FALSE(own.Init());
    auto [present, presentErr] = db::ProbeDatabase(own.keys, own.settings, std::chrono::seconds(10));
    ASSERT_FALSE(presentErr) << presentErr.Text();
    EXPECT_TRUE(present.databaseExists);

    config::DbSettings closed = own.settings;
    // The settings are copied and one field is changed, so the port alone accounts for the
    // failure. FreePort supplies a port with no server behind it.
    closed.uri = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    auto [none, noneErr] = db::ProbeDatabase(own.keys, closed, std::chrono::seconds(10));
    ASSERT_TRUE(noneErr);
    EXPECT_NE(noneErr.Text().find("Can't connect"), std::string::npos) << noneErr.Text();

    config::DbSettings hostile = own.settings;
    hostile.name = "x;DROP DATABASE y";
    auto [refused, refusedErr] = db::ProbeDatabase(own.keys, hostile, std::chrono::seconds(10));
    ASSERT_TRUE(refusedErr);
    EXPECT_NE(refusedErr.Text().find("Invalid database name"), std::string::npos) << refusedErr.Text();
    EXPECT_EQ(log_.Text().find(own.settings.password), std::string::npos)
        << "the password never reaches the log";
}

// A database of an earlier release, whose tables took the server's default character set, gets
// the character set and collations new tables are made with at the next start; its rows stay.
TEST_F(DbTest, OlderTablesAreConvertedToUtf8mb4AtTheStart) {
    // The first start makes a current schema. The statements below then turn four tables back to
    // latin1, which stands in for a database made by an earlier release.
    dbtest::LocalStore own{"collector_test_cs_" + RandomHex(8)};
    ASSERT_FALSE(own.Init());
    auto collation = [&](const std::string& table) {
        return One(
            own.store,
            "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
            "TABLE_NAME = ?",
            {table});
    };
    EXPECT_EQ(collation("volumescansummary"), "utf8mb4_bin");
    EXPECT_EQ(collation("appliedchunks"), "utf8mb4_bin");
    for (const char* t : {"scanner_agents", "volumeinfo", "epochinfo", "volumescansummary"}) {
        ASSERT_FALSE(own.store.Connections()
                         ->Exec(std::string("ALTER TABLE ") + t +
                                " CONVERT TO CHARACTER SET latin1 COLLATE latin1_swedish_ci")
                         .err);
    }
    // The row goes in while the table is latin1, so it has to live through the conversion and is
    // read again afterwards.
    ASSERT_FALSE(
        own.store.Connections()->Exec("INSERT INTO epochinfo (volumeid, activeepoch) VALUES ('v', 'e')").err);
    ASSERT_FALSE(own.Init());
    // The general_ci collation ignores case, while utf8mb4_bin compares the code of each
    // character. The tables keyed by volume ids get the binary one, so ids that differ only in
    // case stay different.
    EXPECT_EQ(collation("scanner_agents"), "utf8mb4_general_ci") << "host names still match in any case";
    for (const char* t : {"volumeinfo", "epochinfo", "volumescansummary"})
        EXPECT_EQ(collation(t), "utf8mb4_bin") << t;
    EXPECT_EQ(One(own.store, "SELECT activeepoch FROM epochinfo WHERE volumeid = 'v'"), "e");
    // These three bytes are one UTF-8 character that latin1 cannot store. It reads back unchanged
    // only if the column itself was converted, not just the default of the table.
    ASSERT_FALSE(own.store.Connections()
                     ->Exec("UPDATE epochinfo SET activeepoch = '\xE5\x86\x99' WHERE volumeid = 'v'")
                     .err);
    EXPECT_EQ(One(own.store, "SELECT activeepoch FROM epochinfo WHERE volumeid = 'v'"), "\xE5\x86\x99");
}

TEST_F(DbTest, TableExistsLooksOnlyAtTheServicesDatabase) {
    db::SqlDb& store = InitStore();
    const std::string name = "t_elsewhere_" + RandomHex(8);
    const std::string other = "collector_test_other_" + RandomHex(8);
    ASSERT_FALSE(store.Connections()->Exec("CREATE DATABASE " + other).err);
    // The table sits on the same server under another database. A lookup by name alone would
    // report it as present.
    ASSERT_FALSE(store.Connections()->Exec("CREATE TABLE " + other + "." + name + " (x INT)").err);
    auto [elsewhere, err1] = store.Schema().TableExists(name);
    EXPECT_FALSE(err1);
    EXPECT_FALSE(elsewhere);
    auto [own, err2] = store.Schema().TableExists("scanner_agents");
    EXPECT_FALSE(err2);
    EXPECT_TRUE(own);
    // The name travels as a value: a quote in it is just a name that does not exist.
    auto [quoted, err3] = store.Schema().TableExists("x' OR '1'='1");
    EXPECT_FALSE(err3);
    EXPECT_FALSE(quoted);
    store.Connections()->Exec("DROP DATABASE " + other);
}

// The previous release's summary and status tables, in a database of their own: every readable
// row, in the order the upgrade replays them, and a row that does not read left out.
TEST_F(DbTest, PreviousReleaseTablesAreReadRowByRow) {
    db::SqlDb& service = InitStore();
    const std::string scratch = "collector_test_sp1_" + RandomHex(8);
    ASSERT_FALSE(service.Connections()->Exec("CREATE DATABASE " + scratch).err);
    // The destructor drops the scratch database even when an ASSERT leaves the test early. The
    // store that reads from it is declared later and so is destroyed first, which closes its
    // connections before the drop.
    struct Dropped {
        db::SqlDb& store;
        std::string name;
        ~Dropped() { store.Connections()->Exec("DROP DATABASE IF EXISTS " + name); }
    } dropped{service, scratch};
    db::ConnectionInputs in;
    in.creds = {local_.settings.uri, local_.settings.user, local_.settings.password};
    // This store is given a ready pool and is never initialised, so none of the service's own
    // tables are created next to the old ones.
    db::SqlDb old(db::DatastoreType::MySQL,
                  std::make_unique<db::Pool>(db::ConnectionText(in, scratch, ""), db::PoolLimits{}));
    // The file count and the end time are text columns here, which is how a row can be unreadable:
    // "many" and "never" do not parse as numbers. The times 200, 100 and 150 are out of order on
    // purpose, with the bad row in the middle.
    for (const char* sql : {
             "CREATE TABLE volumesummary (volumename VARCHAR(36), servername VARCHAR(255), volumeid "
             "VARCHAR(128), "
             "poolname VARCHAR(36), files VARCHAR(20), size BIGINT, notinusesize BIGINT, usedsize BIGINT, "
             "lastscannedtime BIGINT)",
             "INSERT INTO volumesummary VALUES ('late', 's1', 'v1', 'p', '3', 30, 1, 20, 200), ('early', "
             "'s2', "
             "'v2', 'p', '4', 40, 2, 10, 100), ('bad', 's3', 'v3', 'p', 'many', 1, 1, 1, 150)",
             "CREATE TABLE statussummary (agentname VARCHAR(255), volumeid VARCHAR(128), volumename "
             "VARCHAR(255), "
             "lastscannedtime BIGINT, starttime BIGINT, endtime VARCHAR(20), status VARCHAR(255), "
             "description "
             "VARCHAR(255))",
             "INSERT INTO statussummary VALUES ('s1', 'v1', 'late', 200, 5, '9', 'completed', 'ok'), ('s3', "
             "'v3', "
             "'bad', 150, 1, 'never', 'failed', '')",
         }) {
        ASSERT_FALSE(old.Connections()->Exec(sql).err) << sql;
    }

    auto [summaries, err] = old.Scans().GetVolSummaryV1();
    ASSERT_FALSE(err) << err.Text();
    // Three rows went in. Ordered by time they are 100, 150 and 200; the one at 150 is logged and
    // left out, which leaves "early" before "late".
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].VolumeName, "early") << "oldest first";
    EXPECT_EQ(summaries[0].ServerName, "s2");
    EXPECT_EQ(summaries[0].FilesCount, 4u);
    EXPECT_EQ(summaries[0].UsedSize, 10u);
    EXPECT_EQ(summaries[1].VolumeID, "v1");
    EXPECT_EQ(summaries[1].LastScannedTime, 200);
    // The old table has no run id column, so the field keeps the value 0.
    EXPECT_EQ(summaries[1].RunID, 0u);

    auto [statuses, statusErr] = old.Scans().GetVolScanSummaryV1();
    ASSERT_FALSE(statusErr) << statusErr.Text();
    // The "s3" row is left out because of its end time "never". In the row that remains, the text
    // "9" has become the number 9.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].AgentName, "s1");
    EXPECT_EQ(statuses[0].EndTime, 9);
    EXPECT_EQ(statuses[0].Status, "completed");
    EXPECT_EQ(statuses[0].LastScannedTime, 200);
    EXPECT_NE(log_.Text().find("Error scanning volumesummary rows in sp1 DB"), std::string::npos);
    EXPECT_NE(log_.Text().find("Error scanning statussummary rows in sp1 DB"), std::string::npos);

    // A database without them, as on a fresh install: the read fails.
    auto [none, noneErr] = service.Scans().GetVolSummaryV1();
    EXPECT_TRUE(noneErr);
    EXPECT_NE(noneErr.Text().find("Getting existing volume run summary from sp1 DB failed"),
              std::string::npos);
}

TEST_F(DbTest, GenericTableOperations) {
    db::SqlDb& store = InitStore();
    const std::string a = "t_generic_" + RandomHex(8);
    const std::string b = a + "_renamed";
    ASSERT_FALSE(store.Connections()->Exec("CREATE TABLE " + a + " (x INT)").err);
    ASSERT_FALSE(store.Connections()->Exec("INSERT INTO " + a + " VALUES (1), (2)").err);
    EXPECT_FALSE(store.Schema().TruncateTable(a));
    EXPECT_EQ(One(store, "SELECT COUNT(*) FROM " + a), "0");
    EXPECT_FALSE(store.Schema().RenameV1Table(a, b));
    EXPECT_FALSE(store.Schema().TableExists(a).value);
    EXPECT_TRUE(store.Schema().TableExists(b).value);
    EXPECT_FALSE(store.Schema().DropTable(b));
    EXPECT_FALSE(store.Schema().TableExists(b).value);
    EXPECT_FALSE(store.Schema().DropTable(b)) << "dropping a missing table is not an error";
    // The source was renamed and then dropped, so it no longer exists. Renaming a missing table is
    // an error, unlike dropping one, and the message has to say which table was meant.
    const errs::Error err = store.Schema().RenameV1Table(a, b);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.As<errs::ErrorT>()->Code(), errs::ErrInitDBFailed);
    EXPECT_EQ(err.As<errs::ErrorT>()->Message().rfind("Unable to rename table " + a + ", ", 0), 0u)
        << err.Text();
}

TEST_F(DbTest, InsertWrapperQueryReturnsTheGeneratedIds) {
    db::SqlDb& store = InitStore();
    const std::string name = "agent-" + RandomHex(8);
    // The text is used three times with different arguments, and its seven markers must stay in
    // step with the seven values of each call. resid is not listed, so the server generates it.
    const std::string insert =
        "INSERT INTO scanner_agents (name, host, port, isserver, iscluster, fdn, schedule) VALUES (?, ?, ?, "
        "?, ?, ?, ?)";
    auto [first, err1] =
        store.Scans().InsertWrapperQuery(insert, {name, std::string("h"), std::string("1"), int64_t{0},
                                                  int64_t{0}, std::string("f"), std::string("{}")});
    ASSERT_FALSE(err1) << err1.Text();
    auto [second, err2] =
        store.Scans().InsertWrapperQuery(insert, {name + "b", std::string("h"), std::string("1"), int64_t{0},
                                                  int64_t{0}, std::string("f"), std::string("{}")});
    ASSERT_FALSE(err2);
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    // Looking the row up by the returned id shows that the id belongs to this very insert.
    EXPECT_EQ(One(store, "SELECT name FROM scanner_agents WHERE resid = ?", {second}), name + "b");
    // The unique name constraint refuses a second agent of the same name; the id is then 0.
    auto [dup, err3] =
        store.Scans().InsertWrapperQuery(insert, {name, std::string("h"), std::string("1"), int64_t{0},
                                                  int64_t{0}, std::string("f"), std::string("{}")});
    EXPECT_TRUE(err3);
    EXPECT_EQ(dup, 0);
    EXPECT_NE(log_.Text().find("Error while inserting data"), std::string::npos);
    // These rows are in the database all tests of the service share, so they are removed by name.
    // The row of the refused insert never existed.
    store.Connections()->Exec("DELETE FROM scanner_agents WHERE name IN (?, ?)",
                              std::vector<db::Value>{name, name + "b"});
}

TEST_F(DbTest, SecureConnectionChecksTheCertificateFiles) {
    const std::string ca = Env("STACK_CA");
    if (ca.empty()) GTEST_SKIP() << "no stack PKI";
    struct Case {
        std::string name;
        std::string caFile;
        std::string certFile;
        std::string wantLog;  // empty: Init succeeds over TLS
    };
    // Each failing case spoils one file. The key file can be read as the CA file but holds no
    // certificate, and the CA certificate used as client certificate does not belong to the client
    // key. That separates a file that is missing, one that is unusable and a pair that does not
    // match.
    const Case cases[] = {
        {"verified TLS", ca, Env("STACK_CLIENT_CERT"), ""},
        {"missing CA file", "/nonexistent/ca.pem", Env("STACK_CLIENT_CERT"),
         "Unable to read Database CA cert - err:"},
        {"CA file without certificates", Env("STACK_CLIENT_KEY"), Env("STACK_CLIENT_CERT"),
         "Failed to Append certs from pem"},
        {"certificate not matching the key", ca, ca, "Unable to Load DB client cert and client key - err:"},
    };
    for (const auto& c : cases) {
        dbtest::LocalStore local(testsupport::FakeParams({{"dbsecure", "yes"},
                                                          {"dbclientca", c.caFile},
                                                          {"dbclientcert", c.certFile},
                                                          {"dbclientkey", Env("STACK_CLIENT_KEY")}}));
        db::SqlDb& store = local.store;
        // The capture lives as long as the fixture, so without this a message from the case before
        // could satisfy the search.
        log_.Clear();
        const errs::Error err = local.Init();
        if (c.wantLog.empty()) {
            ASSERT_FALSE(err) << c.name << ": " << err.Text();
            // The server reports the protocol of this session, and the value is empty for a
            // connection without TLS. Five characters are compared so that both TLSv1.2 and
            // TLSv1.3 pass.
            EXPECT_EQ(One(store,
                          "SELECT VARIABLE_VALUE FROM information_schema.session_status WHERE VARIABLE_NAME "
                          "= 'Ssl_version'")
                          .substr(0, 5),
                      "TLSv1")
                << c.name;
            store.ShutDown();
        } else {
            EXPECT_TRUE(err) << c.name;
            EXPECT_NE(log_.Text().find(c.wantLog), std::string::npos) << c.name << "\n" << log_.Text();
        }
    }
}

}  // namespace

namespace {

class PoolTest : public DbTest {
  protected:
    std::unique_ptr<db::Pool> MakePool(db::PoolLimits limits) {
        const config::DbSettings& settings = local_.settings;
        db::ConnectionInputs in{
            db::DatastoreType::MySQL, {settings.uri, settings.user, settings.password}, {}};
        // The database part is left empty, so no database is selected on these connections and
        // tests must write table names as schema.table.
        return std::make_unique<db::Pool>(db::ConnectionText(in, "", ""), limits);
    }
    static std::string ConnectionID(db::PooledConnection conn) {
        // The connection is moved into the query and belongs to the rows from then on. It goes
        // back to its pool when the rows are destroyed on return, so two calls in a row can be
        // compared.
        auto [rows, err] = db::Pool::Query(std::move(conn), "SELECT CONNECTION_ID()");
        if (err || !rows->Next()) return "error";
        return rows->Text(0).value.value_or("NULL");
    }
};

TEST_F(PoolTest, OpenAndIdleLimitsAndLifetime) {
    // Two connections may be open, one may be kept idle, and each may live for 300 seconds.
    auto pool = MakePool(db::PoolLimits{2, 1, std::chrono::seconds(300), {}});
    auto a = pool->Get();
    auto b = pool->Get();
    ASSERT_FALSE(a.err);
    ASSERT_FALSE(b.err);
    EXPECT_EQ(pool->OpenCount(), 2);
    // A third borrower waits until one comes back.
    auto third = std::async(std::launch::async, [&] { return pool->Get(); });
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Assigning an empty handle gives the borrowed connection back, which wakes the waiting
    // borrower.
    a.value = db::PooledConnection();
    ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto c = third.get();
    ASSERT_FALSE(c.err);
    // Still two: the waiting borrower received the returned connection and no third one was
    // opened.
    EXPECT_EQ(pool->OpenCount(), 2);
    // Two returned, one kept idle.
    b.value = db::PooledConnection();
    // The first connection to come back fills the single idle place. The second finds it taken and
    // is closed, which brings both counts down to 1.
    c.value = db::PooledConnection();
    EXPECT_EQ(pool->IdleCount(), 1);
    EXPECT_EQ(pool->OpenCount(), 1);
    // The idle one is reused.
    auto [d, dErr] = pool->Get();
    ASSERT_FALSE(dErr);
    const std::string first = ConnectionID(std::move(d));
    EXPECT_EQ(ConnectionID(pool->Get().value), first);

    // A connection past its lifetime is not handed out again.
    auto old = MakePool(db::PoolLimits{2, 2, std::chrono::seconds(0), {}});
    const std::string once = ConnectionID(old->Get().value);
    EXPECT_NE(ConnectionID(old->Get().value), once);
    EXPECT_EQ(old->IdleCount(), 0);
}

// Bind buffers are kept from one array execution to the next, the connection's own and a caller's
// set of rows laid out beforehand alike: nothing of a longer, wider or differently typed earlier
// batch may show through in a later one. Rows laid out beforehand must hold copies: their values
// are overwritten and freed before the execution.
TEST_F(PoolTest, ArrayExecutionsKeepNothingOfEachOtherNorOfTheValuesLaidOut) {
    db::SqlDb& store = InitStore();
    // The pool's own connections name no database.
    const std::string schema = One(store, "SELECT DATABASE()");
    using V = db::Value;
    const std::string wide(250, 'w');
    // Every three values form a row (k, s, n). The batches shrink from three rows to two and then
    // one, the text from 251 characters to none, and a null takes the place where a number stood
    // before. Leftover lengths, null marks or bytes would therefore show up in the table.
    const std::vector<std::vector<V>> batches = {
        {int64_t{1}, wide, int64_t{-7}, int64_t{2}, wide + "x", int64_t{1} << 62, int64_t{3},
         std::string("abc"), int64_t{0}},
        {int64_t{4}, std::string(), nullptr, int64_t{5}, nullptr, int64_t{9}},
        {int64_t{6}, std::string("zz"), int64_t{1}},
        // A refused row (duplicate key) takes its batch with it and leaves nothing behind.
        {int64_t{7}, wide, int64_t{2}, int64_t{1}, std::string("dup"), int64_t{3}},
        {int64_t{8}, std::string("y"), nullptr},
    };
    // Key 7 is missing: its batch also held key 1, which the first batch had already stored, so
    // the server refused the batch as a whole. "4||NULL" keeps an empty text apart from a null.
    // 4611686018427387904 is 1 shifted left by 62.
    const std::vector<std::string> want = {"1|" + wide + "|-7", "2|" + wide + "x|4611686018427387904",
                                           "3|abc|0",           "4||NULL",
                                           "5|NULL|9",          "6|zz|1",
                                           "8|y|NULL"};
    for (const bool laidOutFirst : {false, true}) {
        SCOPED_TRACE(laidOutFirst ? "laid out beforehand" : "values given to the execution");
        const std::string table = schema + ".t_array_" + RandomHex(8);
        ASSERT_FALSE(
            store.Connections()
                ->Exec("CREATE TABLE " + table + " (k INT PRIMARY KEY, s VARCHAR(300) NULL, n BIGINT NULL)")
                .err);
        // Dropped however the test ends.
        struct DropAtEnd {
            // Declared before the pool, so its destructor runs after the pool is gone and the
            // table is dropped when no connection of that pool is left.
            db::SqlDb& store;
            std::string table;
            ~DropAtEnd() { (void)store.Connections()->Exec("DROP TABLE IF EXISTS " + table); }
        } dropAtEnd{store, table};
        // A single connection makes every batch meet the buffers the one before it used. With two,
        // a leftover could stay hidden.
        auto pool = MakePool(db::PoolLimits{1, 1, std::chrono::seconds(300), {}});
        const std::string sql = "INSERT INTO " + table + " (k, s, n) VALUES (?, ?, ?)";
        db::ArrayRows laidOut;  // one set for every batch
        for (size_t b = 0; b < batches.size(); ++b) {
            errs::Error err;
            if (laidOutFirst) {
                std::vector<V> values = batches[b];
                // LayOut cuts the flat list into rows of three. The source texts are then
                // overwritten with "#" at the same length and destroyed, so a row set that kept
                // pointers instead of copies would insert the wrong text.
                laidOut.LayOut(values, 3);
                for (auto& v : values) {
                    if (auto* text = std::get_if<std::string>(&v)) text->assign(text->size(), '#');
                }
                values = {};
                err = pool->ExecArray(sql, laidOut).err;
            } else {
                err = pool->ExecArray(sql, 3, batches[b]).err;
            }
            // Batch 3 is the one with the duplicate key. The batch after it must succeed, which
            // shows that the refusal left the connection and the buffers usable.
            EXPECT_EQ(static_cast<bool>(err), b == 3) << "batch " << b << ": " << err.Text();
        }
        EXPECT_EQ(pool->OpenCount(), 1);
        auto [rows, err] = store.Connections()->Query(
            "SELECT k, COALESCE(s, 'NULL'), COALESCE(CAST(n AS CHAR), 'NULL') FROM " + table + " ORDER BY k");
        ASSERT_FALSE(err) << err.Text();
        std::vector<std::string> got;
        while (rows->Next()) {
            std::string row;
            for (int c = 0; c < 3; ++c) row += (c > 0 ? "|" : "") + rows->Text(c).value.value_or("?");
            got.push_back(row);
        }
        rows.reset();
        EXPECT_EQ(got, want);
    }
}

// An array execution keeps its statement prepared and leaves its connection outside autocommit for
// the next one; whatever borrows that connection next must find it in autocommit, and a kept
// statement must survive its table being dropped and made again.
TEST_F(PoolTest, ArrayExecutionsKeepTheirStatementAndHandTheConnectionBackInAutocommit) {
    db::SqlDb& store = InitStore();
    const std::string schema = One(store, "SELECT DATABASE()");
    const std::string base = schema + ".t_kept_" + RandomHex(8);
    std::vector<std::string> tables;
    // Six tables mean six different insert texts, more than a connection keeps prepared.
    for (int i = 0; i < 6; ++i) tables.push_back(base + "_" + std::to_string(i));
    const auto create = [&](const std::string& t) {
        return store.Connections()->Exec("CREATE TABLE " + t + " (k INT PRIMARY KEY)").err;
    };
    struct DropAtEnd {
        db::SqlDb& store;
        std::vector<std::string> tables;
        ~DropAtEnd() {
            for (const auto& t : tables) (void)store.Connections()->Exec("DROP TABLE IF EXISTS " + t);
        }
    } dropAtEnd{store, tables};
    for (const auto& t : tables) ASSERT_FALSE(create(t));

    auto pool = MakePool(db::PoolLimits{1, 1, std::chrono::seconds(300), {}});
    // The counter belongs to the session. The pool has just one connection, so this reads the same
    // session the inserts run on, and the connection goes back when the lambda returns.
    const auto prepares = [&] {
        auto [conn, err] = pool->Get();
        if (err) return std::string("error: ") + err.Text();
        auto [v, qErr] = db::Pool::QueryValue(conn,
                                              "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                              "WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'");
        return qErr ? "error: " + qErr.Text() : v.value_or("NULL");
    };
    const auto insert = [&](const std::string& t, int64_t k) {
        const db::Value row[] = {k};
        return pool->ExecArray("INSERT INTO " + t + " (k) VALUES (?)", 1, row).err;
    };
    // Reading the count may itself prepare a statement: that share is measured first.
    const int64_t first = std::stoll(prepares());
    const int64_t before = std::stoll(prepares());
    for (int64_t k = 1; k <= 3; ++k) ASSERT_FALSE(insert(tables[0], k));
    // before - first is what one reading costs. If a reading adds r, three inserts with a single
    // prepare move the counter from before to before + 1 + r, and subtracting both shares leaves
    // 1.
    EXPECT_EQ(std::stoll(prepares()) - before - (before - first), 1) << "one text, prepared once";

    // Whoever borrows the connection next gets autocommit: a row it writes is seen at once by
    // another session, and a transaction on it still rolls back.
    {
        auto [conn, err] = pool->Get();
        ASSERT_FALSE(err) << err.Text();
        auto [mode, modeErr] = db::Pool::QueryValue(conn, "SELECT @@autocommit");
        ASSERT_FALSE(modeErr) << modeErr.Text();
        EXPECT_EQ(mode.value_or("NULL"), "1");
    }
    // An array insert goes first on purpose, so the next statement borrows a connection that was
    // just left outside autocommit. If it stayed so, row 5 would be invisible to the other session
    // and the count would be 4.
    ASSERT_FALSE(insert(tables[0], 4));
    ASSERT_FALSE(pool->Exec("INSERT INTO " + tables[0] + " (k) VALUES (5)").err);
    EXPECT_EQ(One(store, "SELECT COUNT(*) FROM " + tables[0]), "5");
    ASSERT_FALSE(insert(tables[0], 6));
    {
        // The transaction is never committed. Leaving the block destroys it, which rolls row 7
        // back before the connection is lent again.
        auto [tx, err] = db::Transaction::Begin(*pool);
        ASSERT_FALSE(err) << err.Text();
        ASSERT_FALSE(tx->Conn()->Exec("INSERT INTO " + tables[0] + " (k) VALUES (7)").err);
    }
    EXPECT_EQ(One(store, "SELECT COUNT(*) FROM " + tables[0]), "6") << "the transaction was rolled back";
    // A committed transaction leaves nothing open, and the next borrower gets autocommit again.
    {
        auto [tx, err] = db::Transaction::Begin(*pool);
        ASSERT_FALSE(err) << err.Text();
        ASSERT_FALSE(tx->Conn()->Exec("INSERT INTO " + tables[0] + " (k) VALUES (8)").err);
        ASSERT_FALSE(tx->Commit());
    }
    // Rows 1 to 6 and row 8 make seven. The count is read through another pool, so it sees only
    // what was really committed.
    EXPECT_EQ(One(store, "SELECT COUNT(*) FROM " + tables[0]), "7");
    ASSERT_FALSE(pool->Exec("INSERT INTO " + tables[0] + " (k) VALUES (9)").err);
    EXPECT_EQ(One(store, "SELECT COUNT(*) FROM " + tables[0]), "8") << "written in autocommit";
    // Removes rows 8 and 9 and leaves 1 to 6 in the table.
    ASSERT_FALSE(store.Connections()->Exec("DELETE FROM " + tables[0] + " WHERE k > 6").err);

    // The table made again under a kept statement.
    ASSERT_FALSE(store.Connections()->Exec("DROP TABLE " + tables[0]).err);
    // The new table has the same name and shape but is another object to the server. The kept
    // statement still refers to the old one, and the insert has to work regardless.
    ASSERT_FALSE(create(tables[0]));
    EXPECT_FALSE(insert(tables[0], 1));
    EXPECT_EQ(One(store, "SELECT COUNT(*) FROM " + tables[0]), "1");
    // Dropped: the execution fails, and once the table is back the statement is made anew.
    ASSERT_FALSE(store.Connections()->Exec("DROP TABLE " + tables[0]).err);
    // With the table gone the insert must fail rather than seem to succeed. The failed statement
    // must not be kept in a state that would spoil the retry once the table is back.
    EXPECT_TRUE(insert(tables[0], 2));
    ASSERT_FALSE(create(tables[0]));
    EXPECT_FALSE(insert(tables[0], 2));

    // Only a few texts are kept: a sixth table's statement pushes out the oldest.
    for (const auto& t : tables) ASSERT_FALSE(insert(t, 9));
    {
        auto [conn, err] = pool->Get();
        ASSERT_FALSE(err) << err.Text();
        // Six texts have gone through this connection and four remain prepared. The limit keeps
        // statement handles from piling up in the session as tables come and go.
        EXPECT_EQ(conn->PreparedCount(), 4u);
    }
    EXPECT_EQ(pool->OpenCount(), 1);
}

TEST_F(PoolTest, GetGivesUpAfterTheAcquireTimeout) {
    // The last limit is how long Get waits for a free connection, here 200 ms. That is short
    // enough for the test and also appears in the error message.
    auto pool = MakePool(db::PoolLimits{1, 1, std::chrono::seconds(300), {}, std::chrono::milliseconds(200)});
    auto [held, err] = pool->Get();
    ASSERT_FALSE(err) << err.Text();
    // The lambda returns nothing because ASSERT may only be used in a void function. If an ASSERT
    // inside it fails, only the lambda ends and the test carries on.
    auto check = [](const errs::Error& e) {
        ASSERT_TRUE(e);
        const auto* coded = e.As<errs::ErrorT>();
        ASSERT_NE(coded, nullptr) << e.Text();
        EXPECT_EQ(coded->Code(), errs::ErrDBAccessFailed);
        EXPECT_EQ(coded->Message(), "no database connection became free within 200 ms");
    };
    auto [none, timeoutErr] = pool->Get();
    check(timeoutErr);
    EXPECT_FALSE(none);
    // The statement helpers hand the refusal on instead of running anything.
    check(pool->Exec("SELECT 1").err);
    check(pool->Query("SELECT 1").err);
    EXPECT_EQ(pool->OpenCount(), 1);

    // Once the connection is back, the next Get succeeds at once. The borrowers that gave up must
    // not have kept a place in the count or the queue.
    held = db::PooledConnection();
    auto [again, againErr] = pool->Get();
    ASSERT_FALSE(againErr) << againErr.Text();
    EXPECT_TRUE(again);
    EXPECT_EQ(pool->OpenCount(), 1);
}

// A statement blocked by another session's lock ends at the statement time limit with an error the
// callers wait out and try again, whichever way it was run, and the connection serves on.
TEST_F(PoolTest, AStatementBlockedOnALockEndsAtTheTimeLimit) {
    // The limit has to be set before the store starts, because the start builds the pool from
    // these settings.
    local_.settings.statementTimeout = std::chrono::seconds(2);
    db::SqlDb& store = InitStore();
    db::Pool& pool = *store.Connections();
    const std::string table = One(store, "SELECT DATABASE()") + ".t_locked_" + RandomHex(8);
    ASSERT_FALSE(pool.Exec("CREATE TABLE " + table + " (id BIGINT PRIMARY KEY)").err);
    // Dropped however the test ends (the stack's database is shared).
    struct Drop {
        db::Pool& pool;
        std::string table;
        ~Drop() { (void)pool.Exec("DROP TABLE IF EXISTS " + table); }
    } drop{pool, table};
    // The lock is taken by a session from a separate pool, since a session is not blocked by its
    // own table lock. Both variables are declared after the drop helper and so are destroyed
    // before it; a lock still held would otherwise block the drop.
    auto locker = MakePool(db::PoolLimits{1, 1, std::chrono::seconds(300), {}});
    auto [holder, holderErr] = locker->Get();
    ASSERT_FALSE(holderErr) << holderErr.Text();

    const std::vector<db::Value> row = {int64_t{1}};
    // One entry for each way a statement can be run, since each goes through its own code path and
    // the limit must hold in all of them. The array form borrows a connection first and runs on it
    // directly.
    const std::vector<std::pair<std::string, std::function<errs::Error()>>> ways = {
        {"exec", [&] { return pool.Exec("INSERT INTO " + table + " VALUES (?)", row).err; }},
        {"query", [&] { return pool.Query("SELECT COUNT(*) FROM " + table).err; }},
        {"array",
         [&] {
             auto [conn, err] = pool.Get();
             if (err) return err;
             return conn->ExecArray("INSERT INTO " + table + " VALUES (?)", 1, row).err;
         }},
    };
    ASSERT_FALSE(holder->Exec("LOCK TABLES " + table + " WRITE").err);
    for (const auto& [name, run] : ways) {
        // The statement runs on another thread, because this one must stay free to release the
        // lock.
        auto blocked = std::async(std::launch::async, run);
        // Bounded only so that a build without the limit fails instead of hanging; the lock is let
        // go before the statement is waited for again.
        const bool ended = blocked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // The future's get waits without a limit. Releasing the lock first lets a statement that
        // is still blocked finish.
        if (!ended) holder->Exec("UNLOCK TABLES");
        const errs::Error err = blocked.get();
        ASSERT_TRUE(ended) << name;
        ASSERT_TRUE(err) << name;
        // Transient is what tells callers that the same statement may succeed later. A lock
        // timeout qualifies because nothing about the statement itself is wrong.
        EXPECT_TRUE(db::Transient(err)) << name << ": " << err.Text();
    }
    ASSERT_FALSE(holder->Exec("UNLOCK TABLES").err);
    // The same three statements run again without the lock, which shows that the connections they
    // were cut short on still work.
    for (const auto& [name, run] : ways) {
        const errs::Error err = run();
        // The row is in after the first insert; the array insert of the same id is refused by its key.
        if (name == "array") {
            EXPECT_TRUE(err) << name;
            // A duplicate key fails again however often it is tried, so it must not be reported as
            // something to wait out.
            EXPECT_FALSE(db::Transient(err)) << name << ": " << err.Text();
        } else {
            EXPECT_FALSE(err) << name << ": " << err.Text();
        }
    }
    // One row in all: the inserts cut off by the time limit left nothing behind, and the duplicate
    // was refused.
    EXPECT_EQ(One(store, "SELECT COUNT(*) FROM " + table), "1");
}

TEST_F(PoolTest, ALostConnectionIsDiscardedNotReturned) {
    auto pool = MakePool(db::PoolLimits{5, 5, std::chrono::seconds(300), {}});
    auto [victim, err] = pool->Get();
    ASSERT_FALSE(err);
    auto [rows, qErr] = db::Pool::Query(std::move(victim), "SELECT CONNECTION_ID()");
    ASSERT_FALSE(qErr);
    ASSERT_TRUE(rows->Next());
    const std::string id = *rows->Text(0).value;
    // Releasing the rows returns their connection to the pool, where it has to be idle before it
    // is killed.
    rows.reset();
    ASSERT_EQ(pool->IdleCount(), 1);
    // Killed from another session: the next statement on it fails with a connection error.
    auto killer = MakePool(db::PoolLimits{1, 1, std::chrono::seconds(300), {}});
    // The kill comes from a session of another pool, so the pool under test is not told about it
    // and still counts the connection as idle.
    ASSERT_FALSE(killer->Exec("KILL CONNECTION " + id).err);
    // Get hands the dead connection out without an error. The loss only comes to light when a
    // statement is run on it.
    auto [conn, getErr] = pool->Get();
    ASSERT_FALSE(getErr);
    auto [res, execErr] = conn->Exec("SELECT 1");
    ASSERT_TRUE(execErr);
    const auto* driver = execErr.As<db::DriverError>();
    ASSERT_NE(driver, nullptr) << execErr.Text();
    EXPECT_TRUE(driver->ConnectionLost())
        << driver->SqlState() << " " << driver->NativeCode() << " " << execErr.Text();
    // The failed statement marks the connection as broken. That mark makes the pool close it when
    // it comes back, where a sound one would become idle again.
    EXPECT_TRUE(conn->Broken());
    conn = db::PooledConnection();
    EXPECT_EQ(pool->IdleCount(), 0);
    EXPECT_EQ(pool->OpenCount(), 0);
    // The pool is empty at this point, so Ping has to open a new connection. The loss of one
    // session does not disable the pool.
    EXPECT_FALSE(pool->Ping()) << "a fresh connection replaces it";
}

}  // namespace
