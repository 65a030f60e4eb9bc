// The agent table: registration by domain name, the lookups of the scheduler and the run control,
// and the stored schedules with their next times.

#include "db/agents.h"

#include <algorithm>

#include "json/json.h"
#include "logging/logging.h"

namespace db {

namespace {

// The width of the schedule column. The server would refuse or cut a longer text, and a cut text no
// longer decodes, which would cost the agent its place in the scheduler.
constexpr size_t kScheduleWidth = 256;

// The insert yields the new resid on SQL Server; MySQL reads it after.
constexpr DialectText kInsertOutput{"", "OUTPUT INSERTED.resid "};

constexpr char kInsertFailed[] = "Insert into agentschedule table failed";
constexpr char kIDFailed[] = "Getting ID from agentschedule table failed";

// Shared by the helpers and methods below, so their failures are logged under this collector and
// operation, whether or not they create anything.
const logging::LogFields kCreateLog{"COLLECTOR", "CREATE", {}};

// Logs the failure and wraps its cause in one step, so a caller that returns this error should not
// log it again. The message goes in as an argument of "%s" rather than as the format, because it
// may contain agent or host names and a "%" in one of them would otherwise be read as a verb.
errs::Error Failed(const std::string& message, const errs::Error& cause) {
    kCreateLog.WithStatus(cause).Errorf("%s", message);
    return errs::New(errs::ErrDBAccessFailed, message, cause);
}

// The first failure of a row read, or the end of the rows without one.
errs::Error RowsFailure(const Rows& rows) { return rows.Err() ? rows.Err() : ErrNoRows(); }

// A TINYINT flag; NULL is false.
bool Flag(const std::optional<std::string>& text) { return text && !text->empty() && *text != "0"; }

// A stored next time. NULL reads as the zero instant, and the stored (whole-second) form of
// NeverTime as NeverTime itself, so that "never" survives the trip through the table.
errs::Result<timeutil::Time> ReadTime(const std::optional<std::string>& text) {
    if (!text) return {timeutil::Time(), {}};
    NullTime read;
    // Scan accepts only the "2006-01-02 15:04:05" form with an optional fraction, so a text such
    // as "0000-00-00 00:00:00" is an error here (month 0 is out of range), whereas NULL has
    // already been answered with the zero instant above.
    if (errs::Error err = read.Scan(*text)) return {{}, err};
    if (read.Time.Unix() == schedule::NeverTime.Unix()) return {schedule::NeverTime, {}};
    return {read.Time, {}};
}

errs::Result<std::string> ScheduleText(const Dialect& dialect, const schedule::ScheduleT& sched) {
    std::string text = json::Marshal(sched);
    // The length is what the dialect counts for a column, not necessarily the byte size of the
    // string. A count of 256 is accepted and 257 is refused. Both writers of the column, AddAgent
    // and UpdateAgentScheduleById, call this before their statement, so a refused schedule leaves
    // the table unchanged.
    if (const size_t n = dialect.ColumnChars(text); n > kScheduleWidth) {
        return {"", Failed(gofmt::Sprintf("Schedule of %d characters is longer than the agentschedule table "
                                          "holds (%d)",
                                          n, kScheduleWidth),
                           {})};
    }
    return {std::move(text), {}};
}

// The insert and the resid it generated, read on the same connection so that no other session's
// insert can answer in its place.
errs::Result<uint32_t> InsertAgentRow(Pool& pool, const Dialect& dialect, const std::string& sql,
                                      std::span<const Value> args) {
    // One connection is taken for the whole exchange. On the MySQL path it first runs the insert
    // and is only then moved into the query for the id, since LAST_INSERT_ID() answers for its own
    // session. Splitting this into two pool calls could ask a different session.
    auto [conn, connErr] = pool.Get();
    if (connErr) return {0, Failed(kInsertFailed, connErr)};
    const bool mssql = dialect.IdsFromInsert();
    errs::Result<std::unique_ptr<Rows>> ids;
    if (mssql) {
        // The insert is run as a query because its OUTPUT clause returns the new resid as a row.
        // The connection is moved away here, so nothing after this may use conn.
        ids = Pool::Query(std::move(conn), sql, args);
        if (ids.err) return {0, Failed(kInsertFailed, ids.err)};
        // The output rows may follow a row count.
        while (ids.value->ColumnCount() == 0 && ids.value->NextResultSet()) {
        }
    } else {
        if (auto [r, err] = conn->Exec(sql, args); err) return {0, Failed(kInsertFailed, err)};
        ids = Pool::Query(std::move(conn), "SELECT LAST_INSERT_ID()");
        if (ids.err) return {0, Failed(kIDFailed, ids.err)};
    }
    // From here both dialects look alike: one row is expected, with the new resid in its first
    // column.
    Rows& rows = *ids.value;
    // SQL Server may report a refused row only when its output is fetched.
    if (!rows.Next()) return {0, Failed(mssql && rows.Err() ? kInsertFailed : kIDFailed, RowsFailure(rows))};
    auto [text, textErr] = rows.Text(0);
    uint32_t id = 0;
    // Zero is refused along with NULL and non-numeric text, because LAST_INSERT_ID() gives 0 when
    // the session has generated no id. Without this check AddAgent would report success with an ID
    // that belongs to no row.
    if (textErr || !ColumnNumber(text, id) || id == 0) {
        return {0, Failed(kIDFailed, textErr ? textErr : errs::NewText("the insert gave no resid"))};
    }
    return {id, {}};
}

// The resid of the first row of a one-argument lookup; ErrNoRows() when there is none.
errs::Result<uint32_t> QueryResID(Pool& pool, std::string_view sql, std::string_view arg) {
    const Value args[] = {std::string(arg)};
    auto [rows, err] = pool.Query(sql, args);
    if (err) return {0, err};
    // Next() returns false both at the end of the rows and on a read failure. RowsFailure
    // separates the two, so the caller sees ErrNoRows() only when the lookup really found nothing.
    if (!rows->Next()) return {0, RowsFailure(*rows)};
    auto [text, textErr] = rows->Text(0);
    uint32_t id = 0;
    if (textErr || !ColumnNumber(text, id)) {
        return {0, textErr ? textErr : errs::NewText("sql: Scan error on column resid")};
    }
    return {id, {}};
}

}  // namespace

// SQL Server requires the OUTPUT clause between the column list and VALUES, which is why the text
// is assembled from pieces; for MySQL the middle piece is empty. The ten placeholders are bound by
// position, so the column order here and the argument array in AddAgent must change together.
std::string AgentStore::AgentInsertStatement() const {
    return std::string(
               "INSERT INTO  scanner_agents (name, host, port, isserver, iscluster, fdn, isincremental, "
               "schedule, nextrun, nextstoprun) ") +
           std::string(b_.dialect.Text(kInsertOutput)) + "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}

// There are three outcomes. With no matching row the agent is inserted and comes back with its new
// ID. A match with the same host gives ErrAgentAlreadyRegistered along with the stored ID. A match
// with another host gets its host column updated and nothing else, so the stored name, port,
// schedule and next times stay as they were. If several rows match, only the first one returned is
// considered.
errs::Result<model::ServerMetadataJSON> AgentStore::AddAgent(model::ServerMetadataJSON agent) {
    // An empty FDN is no identity: only the agent of the same name is the same agent.
    const bool byName = agent.FDN.empty();
    // The order follows the placeholders: fdn first, then name. With an empty FDN the query still
    // compares fdn with the empty text, so an agent of the same name that already has an FDN is
    // not taken for this one.
    std::vector<Value> keys = {agent.FDN};
    if (byName) keys.emplace_back(agent.Name);
    auto [rows, err] = b_.pool->Query(byName ? "SELECT host, resid FROM scanner_agents WHERE fdn=? AND name=?"
                                             : "SELECT host, resid FROM scanner_agents WHERE fdn=?",
                                      keys);
    if (err) return {agent, Failed(kIDFailed, err)};
    if (!rows->Next()) {
        // A failed read must not pass for "no such agent", or a broken connection would lead to a
        // duplicate insert.
        if (rows->Err()) return {agent, Failed(kIDFailed, rows->Err())};
        // The lookup's result is dropped before InsertAgentRow asks the pool for a connection, so
        // that this call does not hold one connection while it waits for another.
        rows.reset();
        auto [sched, schedErr] = ScheduleText(b_.dialect, agent.Schedule);
        if (schedErr) return {agent, schedErr};
        kCreateLog.Infof("No Rows  exist for agent %s and hence adding new row  ", agent.FDN);
        const Value args[] = {agent.Name,
                              agent.Host,
                              agent.Port,
                              int64_t{agent.IsServer ? 1 : 0},
                              int64_t{agent.IsCluster ? 1 : 0},
                              agent.FDN,
                              int64_t{agent.IsIncremental ? 1 : 0},
                              sched,
                              b_.dialect.DateTime(agent.NextRunTime),
                              b_.dialect.DateTime(agent.NextStopTime)};
        auto [id, insertErr] = InsertAgentRow(*b_.pool, b_.dialect, AgentInsertStatement(), args);
        if (insertErr) return {agent, insertErr};
        agent.ID = id;
        kCreateLog.Infof("Inserted agent successfully.");
        return {agent, {}};
    }
    auto [host, hostErr] = rows->Text(0);
    auto [resid, residErr] = rows->Text(1);
    // A NULL host is an error here, because the decision below depends on comparing it; the read
    // methods further down turn a NULL host into empty text instead. ColumnNumber writes the resid
    // straight into agent.ID, so both outcomes below return the stored ID.
    if (hostErr || residErr || !host || !ColumnNumber(resid, agent.ID)) {
        return {agent,
                Failed(kIDFailed, hostErr    ? hostErr
                                  : residErr ? residErr
                                             : errs::NewText("sql: Scan error on scanner_agents row"))};
    }
    // The host and resid have been copied out of the row by now, so the result can be released
    // before the update asks the pool for a connection.
    rows.reset();
    // The comparison is exact, including case: a stored "Host1" and an incoming "host1" count as
    // different and lead to the update.
    if (*host == agent.Host) {
        kCreateLog.Debug("Agent Already Registered ", agent.FDN);
        return {agent, model::ErrAgentAlreadyRegistered};
    }
    const Value args[] = {agent.Host, int64_t{agent.ID}};
    if (auto [r, updateErr] = b_.pool->Exec("UPDATE scanner_agents SET host=? WHERE resid=?", args);
        updateErr) {
        return {agent, Failed("Update of agentschedule table failed", updateErr)};
    }
    return {agent, {}};
}

// A resid without a row is a failure here, logged and wrapped with ErrNoRows() as its cause,
// unlike in GetAgentIdByName. Cluster, FDN and incremental settings are not selected, so those
// fields keep their initial values in the result.
errs::Result<model::ServerMetadataJSON> AgentStore::GetAgentByResId(uint32_t resid) {
    model::ServerMetadataJSON agent;
    // The agent is captured by reference, so a failure returns whatever had been filled in by
    // then.
    auto fail = [&](const errs::Error& cause) {
        return errs::Result<model::ServerMetadataJSON>{
            agent,
            Failed(gofmt::Sprintf("Getting from agentschedule table failed for agent with resID : %d", resid),
                   cause)};
    };
    const Value args[] = {int64_t{resid}};
    auto [rows, err] = b_.pool->Query(
        "SELECT resid, name, host, isserver, port, schedule, nextrun, nextstoprun FROM scanner_agents WHERE "
        "resid=?",
        args);
    if (err) return fail(err);
    if (!rows->Next()) return fail(RowsFailure(*rows));
    // The indexes follow the select list: 5 is the schedule, 6 and 7 the next run and stop times.
    // All the texts are copied out before any is interpreted, so a change to the select list means
    // renumbering the uses below.
    std::optional<std::string> cols[8];
    for (int i = 0; i < 8; ++i) {
        auto [text, textErr] = rows->Text(i);
        if (textErr) return fail(textErr);
        cols[i] = std::move(text);
    }
    auto [next, nextErr] = ReadTime(cols[6]);
    auto [stop, stopErr] = ReadTime(cols[7]);
    if (!ColumnNumber(cols[0], agent.ID) || nextErr || stopErr) {
        return fail(nextErr   ? nextErr
                    : stopErr ? stopErr
                              : errs::NewText("sql: Scan error on scanner_agents row"));
    }
    agent.Name = cols[1].value_or("");
    agent.Host = cols[2].value_or("");
    agent.IsServer = Flag(cols[3]);
    agent.Port = cols[4].value_or("");
    agent.NextRunTime = next;
    agent.NextStopTime = stop;
    // The schedule is decoded last, so a row with an undecodable schedule still returns its name,
    // host, port and times together with the error.
    if (errs::Error decodeErr = json::Unmarshal(cols[5].value_or(""), agent.Schedule)) {
        return {agent, Failed("Error unmarshalling schedule for agent :" + agent.Name, decodeErr)};
    }
    return {agent, {}};
}

// The "no row" value is passed on unwrapped because callers recognise it by identity; wrapping it
// in Failed would break that test and would log an error as well.
errs::Result<uint32_t> AgentStore::GetAgentIdByName(std::string_view name) {
    auto [id, err] = QueryResID(*b_.pool, "SELECT resid FROM scanner_agents WHERE name=?", name);
    // Callers go on to ask the policy service for an unknown name; that is no failure to report.
    if (err == ErrNoRows()) return {0, err};
    if (err) return {0, Failed("Getting ID from agents table failed", err)};
    return {id, {}};
}

// Here a missing host is a failure that is logged and wrapped, so comparing the returned error
// with ErrNoRows() does not work as it does for GetAgentIdByName.
errs::Result<uint32_t> AgentStore::GetResIdByHost(std::string_view host) {
    auto [id, err] = QueryResID(*b_.pool, "SELECT resid FROM scanner_agents WHERE host=?", host);
    if (err)
        return {0, Failed(gofmt::Sprintf("Getting resid failed for agent with host name : %s", host), err)};
    return {id, {}};
}

// Works like GetResIdByHost, but a row counts only when its isserver flag is 1; an agent on the
// same host without the flag is reported as not found.
errs::Result<uint32_t> AgentStore::GetResIdByPhysicalHost(std::string_view host) {
    auto [id, err] =
        QueryResID(*b_.pool, "SELECT resid FROM scanner_agents WHERE host=? and isserver=1", host);
    if (err) {
        return {0, Failed(gofmt::Sprintf("Getting resid failed for agent with physical host name : %s", host),
                          err)};
    }
    return {id, {}};
}

// Errors are logged under the policy fields and returned as they came, without the
// ErrDBAccessFailed wrapping used by most of this store.
errs::Result<std::string> AgentStore::GetHostFromName(std::string_view name) {
    const logging::LogFields log{"POLICY", "INIT", {}};
    const Value args[] = {std::string(name)};
    auto [rows, err] = b_.pool->Query("SELECT host from scanner_agents where name = ?", args);
    if (err) {
        log.WithStatus(err).Errorf("Error while querying for hostname: %v ", err);
        return {"", err};
    }
    std::string host;
    // All rows are read to the end, so if several agents share the name, the host of the last one
    // returned is the answer. A NULL host reads as empty text, which the caller cannot tell from
    // an unknown name.
    while (rows->Next()) {
        auto [text, textErr] = rows->Text(0);
        if (textErr) {
            log.WithStatus(textErr).Errorf("Error while getting hostname: %v ", textErr);
            return {"", textErr};
        }
        host = text.value_or("");
    }
    if (rows->Err()) {
        log.WithStatus(rows->Err()).Errorf("Error while getting hostname: %v ", rows->Err());
        return {"", rows->Err()};
    }
    return {host, {}};
}

// Finds rows whose fdn is the empty text. A NULL fdn does not match, because "=" is not true for
// NULL in SQL. A failure part way through returns no names rather than a partial list.
errs::Result<std::vector<std::string>> AgentStore::GetAgentFdnIsEmpty() {
    constexpr char kMessage[] = "Error while getting agents which have empty fdn";
    const Value args[] = {std::string()};
    auto [rows, err] = b_.pool->Query("SELECT name from scanner_agents where fdn = ?", args);
    if (err) return {{}, Failed(kMessage, err)};
    std::vector<std::string> names;
    while (rows->Next()) {
        auto [text, textErr] = rows->Text(0);
        if (textErr) return {{}, Failed(kMessage, textErr)};
        names.push_back(text.value_or(""));
    }
    if (rows->Err()) return {{}, Failed(kMessage, rows->Err())};
    return {names, {}};
}

// Sets the FDN on every row with this name. A name that matches no row is not an error, since the
// count of changed rows is not examined.
errs::Error AgentStore::UpdateAgentFDN(std::string_view fdn, std::string_view name) {
    const Value args[] = {std::string(fdn), std::string(name)};
    auto [r, err] = b_.pool->Exec("UPDATE scanner_agents SET fdn=? WHERE name=? ", args);
    if (!err) return {};
    const errs::Error failure = errs::New(errs::ErrDBAccessFailed, "Error while updating fdn value", err);
    kCreateLog.WithStatus(err).Errorf("%v for agent %s with fdn %s ", failure, name, fdn);
    return failure;
}

// The test is on the name column, not on host: rows with an empty name go, whatever their host.
// Rows with a NULL name stay, and deleting nothing counts as success.
errs::Error AgentStore::DeleteAllHostsIfEmptry() {
    const Value args[] = {std::string()};
    auto [r, err] = b_.pool->Exec("DELETE FROM scanner_agents WHERE name = ?", args);
    if (!err) return {};
    kCreateLog.WithStatus(err).Errorf("Error while deleting empty hosts from scanner_agents table, err: %v",
                                      err);
    return errs::New(errs::ErrDBAccessFailed, "Error while deleting empty hosts from scanner_agents table",
                     err);
}

// There are two levels of failure. A column that cannot be read, or a bad resid or time, fails the
// whole call with an empty list, while a schedule that does not decode costs only its own row.
// Port and the server flag are not selected, so callers needing them must use GetAgentByResId.
errs::Result<std::vector<model::ServerMetadataJSON>> AgentStore::GetAllResAndSchedule() {
    auto [rows, err] =
        b_.pool->Query("SELECT resid, name, host, schedule, nextrun, nextstoprun FROM scanner_agents");
    if (err) return {{}, Failed("Getting agents from agent table failed", err)};
    auto scanFailed = [](const errs::Error& cause) {
        return errs::Result<std::vector<model::ServerMetadataJSON>>{
            {}, Failed("Scaning agents from agentschedule table failed", cause)};
    };
    std::vector<model::ServerMetadataJSON> agents;
    while (rows->Next()) {
        // Declared inside the loop so that no text of one row can carry over into the next.
        std::optional<std::string> cols[6];
        for (int i = 0; i < 6; ++i) {
            auto [text, textErr] = rows->Text(i);
            if (textErr) return scanFailed(textErr);
            cols[i] = std::move(text);
        }
        model::ServerMetadataJSON agent;
        auto [next, nextErr] = ReadTime(cols[4]);
        auto [stop, stopErr] = ReadTime(cols[5]);
        if (!ColumnNumber(cols[0], agent.ID) || nextErr || stopErr) {
            return scanFailed(nextErr   ? nextErr
                              : stopErr ? stopErr
                                        : errs::NewText("sql: Scan error on scanner_agents row"));
        }
        agent.Name = cols[1].value_or("");
        agent.Host = cols[2].value_or("");
        agent.NextRunTime = next;
        agent.NextStopTime = stop;
        if (errs::Error decodeErr = json::Unmarshal(cols[3].value_or(""), agent.Schedule)) {
            kCreateLog.WithStatus(decodeErr).Errorf("%s",
                                                    "Error unmarshalling schedule for agent :" + agent.Name);
            continue;
        }
        agents.push_back(std::move(agent));
    }
    if (rows->Err()) return scanFailed(rows->Err());
    logging::LogFields{"COLLECTOR", "GET", {}}.Infof("Getting agents was successful.%v", agents);
    return {agents, {}};
}

// The schedule's length is checked before anything runs, so a refused schedule leaves the old
// schedule and both times in place. All three columns change in one statement and therefore cannot
// disagree. An unknown resid changes no row and still reports success.
errs::Error AgentStore::UpdateAgentScheduleById(uint32_t resid, const schedule::ScheduleT& sched,
                                                const timeutil::Time& nextRun,
                                                const timeutil::Time& nextStop) {
    auto [text, textErr] = ScheduleText(b_.dialect, sched);
    if (textErr) return textErr;
    const Value args[] = {text, b_.dialect.DateTime(nextRun), b_.dialect.DateTime(nextStop), int64_t{resid}};
    if (auto [r, err] = b_.pool->Exec(
            "UPDATE scanner_agents SET schedule=? , nextrun=? , nextstoprun=? WHERE resid=?", args);
        err) {
        return Failed(kInsertFailed, err);
    }
    logging::LogFields{"COLLECTOR", "GET", {}}.Infof("Updated agent successfully.");
    return {};
}

std::vector<Batch> AgentStore::UnconfiguredResIDStatements(const std::vector<std::string>& hosts) const {
    // An empty list would produce "NOT IN ()", which is not valid SQL, and its meaning is simply
    // every agent. The two forms differ for a NULL host: this one returns such an agent, while NOT
    // IN with a list does not, since the comparison is neither true nor false.
    if (hosts.empty()) return {{"SELECT resid from scanner_agents", {}, 0}};
    // Within the bound parameters of one statement, the same margins as the bulk statements of the
    // file tables.
    return b_.dialect.InListBatches("SELECT resid from scanner_agents where host NOT IN (", hosts);
}

// Intersects the answers of the batches. Take agents 1 on host a, 2 on b and 3 on c, with a and b
// falling into separate batches: the first returns 2 and 3, the second 1 and 3, and only 3 is
// left. Joining the answers instead would report all three.
errs::Result<std::vector<uint32_t>> AgentStore::GetUnconfiguredResID(const std::vector<std::string>& hosts) {
    const logging::LogFields log{"POLICY", "INIT", {}};
    std::vector<uint32_t> ids;
    // Each later batch keeps only the ids that it returns too: NOT IN over the whole list.
    bool first = true;
    for (const Batch& batch : UnconfiguredResIDStatements(hosts)) {
        log.Debugf("Sql query for unconf scnagent %v ", batch.sql);
        auto [rows, err] = b_.pool->Query(batch.sql, batch.args);
        if (err) {
            log.WithStatus(err).Errorf("Error in querying for unconf agent %v ", err);
            // The ids returned with an error are not the answer. After the first batch they are
            // those that survived the batches completed so far, which may still include agents
            // that a later batch would have ruled out.
            return {first ? std::vector<uint32_t>{} : ids, err};
        }
        std::vector<uint32_t> read;
        while (rows->Next()) {
            auto [text, textErr] = rows->Text(0);
            uint32_t id = 0;
            if (textErr || !ColumnNumber(text, id)) {
                const errs::Error scanErr =
                    textErr ? textErr : errs::NewText("sql: Scan error on column resid");
                log.WithStatus(scanErr).Errorf("Error in scanning for unconf agent %v ", scanErr);
                return {first ? read : ids, scanErr};
            }
            read.push_back(id);
        }
        if (rows->Err()) {
            log.WithStatus(rows->Err()).Errorf("Error in scanning for unconf agent %v ", rows->Err());
            return {first ? read : ids, rows->Err()};
        }
        // The first batch has nothing to be intersected with, so its ids become the starting set.
        // Starting from an empty set and filtering would always end empty.
        if (first) {
            ids = std::move(read);
            first = false;
            continue;
        }
        // Only the new batch is sorted, for the binary search; ids is filtered in place and so
        // keeps the order in which the server returned the first batch.
        std::sort(read.begin(), read.end());
        std::erase_if(ids, [&](uint32_t id) { return !std::binary_search(read.begin(), read.end(), id); });
    }
    return {ids, {}};
}

}  // namespace db
