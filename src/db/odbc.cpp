#include "db/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

namespace db {

namespace {

// One ODBC environment for the process; unixODBC's own pooling stays off, the pool is ours.
SQLHENV Environment() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the handle is kept until the process ends.
    static SQLHENV env = [] {
        SQLHENV h = SQL_NULL_HENV;
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h);
        // ODBC wants the version declared before a connection handle is allocated from the
        // environment.
        SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return h;
    }();
    return env;
}

// SQL_NO_DATA is not a success here; callers for which it is a normal answer test for it
// themselves.
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The first diagnostic record of a handle.
DriverError Diagnose(SQLSMALLINT type, SQLHANDLE handle) {
    // An SQLSTATE has five characters, plus the terminating zero.
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[1024] = {0};
    SQLSMALLINT len = 0;
    if (handle == nullptr || !Ok(SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof(text), &len))) {
        // HY000 is the general error state. With native code 0 it counts neither as a lost
        // connection nor as transient.
        return DriverError("HY000", 0, "unknown ODBC error");
    }
    return DriverError(reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(text));
}

}  // namespace

// The test is on the first two characters, the class: "08S01" matches, "HY008" does not.
bool DriverError::ConnectionLost() const {
    // 2006 and 2013: MariaDB's "server has gone away" and "lost connection", which its driver
    // does not always map to class 08.
    return sqlState_.rfind("08", 0) == 0 || native_ == 2006 || native_ == 2013;
}

bool Transient(const errs::Error& err) {
    if (!err) return false;
    if (const auto* d = err.As<DriverError>()) {
        const std::string& state = d->SqlState();
        // 1205 lock wait timeout, 1213 deadlock, 2002/2003 no server to connect to, 1969 the
        // statement time limit (MariaDB's own, as the driver's timeout is HYT00); 40001 and HYT0x
        // are the standard's serialization failure and timeouts.
        const int native = d->NativeCode();
        return d->ConnectionLost() || state == "40001" || state == "HYT00" || state == "HYT01" ||
               native == 1205 || native == 1213 || native == 2002 || native == 2003 || native == 1969;
    }
    if (const auto* coded = err.As<errs::ErrorT>()) {
        if (err.As<NoFreeConnection>() != nullptr) return true;
        return std::any_of(coded->OrigErrs().begin(), coded->OrigErrs().end(),
                           [](const errs::Error& cause) { return Transient(cause); });
    }
    return false;
}

// One column of an array-bound execution, laid out as ODBC's column-wise binding wants it.
struct ArrayRows::Column {
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    size_t width = 0;  // per row, for text
    std::vector<char> text;
    std::vector<int64_t> ints;
    // One entry per row: the byte length of a text value, SQL_NULL_DATA for a null, 0 for an
    // integer.
    std::vector<SQLLEN> lengths;

    // Buffers larger than this are given back after use rather than kept.
    static constexpr size_t kKeptBytes = 8 << 20;

    void LayOut(std::span<const Value> values, size_t columns, size_t column) {
        const size_t rows = values.size() / columns;
        cType = SQL_C_CHAR;
        sqlType = SQL_VARCHAR;
        width = 0;
        lengths.assign(rows, 0);
        bool isText = false;
        bool unsignedInts = false;
        for (size_t r = 0; r < rows; ++r) {
            const Value& v = values[r * columns + column];
            if (const auto s = TextOf(v)) {
                isText = true;
                width = std::max(width, s->size());
            } else if (std::holds_alternative<uint64_t>(v)) {
                unsignedInts = true;
            }
        }
        if (isText) {
            width = std::max<size_t>(width, 1);
            // Only the bytes past each value's length are never read; they need no clearing.
            text.resize(width * rows);
            for (size_t r = 0; r < rows; ++r) {
                const Value& v = values[r * columns + column];
                if (const auto s = TextOf(v)) {
                    std::memcpy(&text[r * width], s->data(), s->size());
                    lengths[r] = static_cast<SQLLEN>(s->size());
                } else {
                    lengths[r] = SQL_NULL_DATA;
                }
            }
            return;
        }
        cType = unsignedInts ? SQL_C_UBIGINT : SQL_C_SBIGINT;
        sqlType = SQL_BIGINT;
        ints.assign(rows, 0);
        for (size_t r = 0; r < rows; ++r) {
            const Value& v = values[r * columns + column];
            if (const auto* i = std::get_if<int64_t>(&v)) {
                ints[r] = *i;
            } else if (const auto* u = std::get_if<uint64_t>(&v)) {
                ints[r] = static_cast<int64_t>(*u);
            } else {
                lengths[r] = SQL_NULL_DATA;
            }
        }
    }

    // Swapping with an empty vector releases the memory, which clear() would keep. Capacity is
    // tested, not size, because a small batch can still sit in a buffer that an earlier one made
    // large.
    void TrimIfLarge() {
        if (text.capacity() > kKeptBytes) std::vector<char>().swap(text);
        if (ints.capacity() * sizeof(int64_t) > kKeptBytes) std::vector<int64_t>().swap(ints);
        if (lengths.capacity() * sizeof(SQLLEN) > kKeptBytes) std::vector<SQLLEN>().swap(lengths);
    }
};

ArrayRows::ArrayRows() = default;
ArrayRows::~ArrayRows() = default;
ArrayRows::ArrayRows(ArrayRows&&) noexcept = default;
ArrayRows& ArrayRows::operator=(ArrayRows&&) noexcept = default;

void ArrayRows::LayOut(std::span<const Value> values, size_t columns) {
    columns_ = columns;
    rows_ = columns == 0 ? 0 : values.size() / columns;
    if (cols_.size() < columns) cols_.resize(columns);
    for (size_t c = 0; c < columns; ++c) cols_[c].LayOut(values, columns, c);
}

void ArrayRows::TrimIfLarge() {
    for (auto& col : cols_) col.TrimIfLarge();
}

// The order is ODBC's: statements go before their connection, and the connection is closed before
// its handle is freed. Pool::Connect sets dbc_ to null when it could not connect, so nothing is
// disconnected then.
Connection::~Connection() {
    for (auto& p : prepared_) SQLFreeHandle(SQL_HANDLE_STMT, p.stmt);
    if (dbc_ != nullptr) {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
}

// Turns a failed call into an error and marks the connection broken if it was lost. It must run
// before the failing handle is freed, since the diagnostic record lives in that handle.
errs::Error Connection::Fail(int16_t handleType, void* handle) {
    DriverError err = Diagnose(handleType, handle);
    if (err.ConnectionLost()) broken_ = true;
    return err;
}

errs::Result<void*> Connection::NewStatement() {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return {nullptr, Fail(SQL_HANDLE_DBC, dbc_)};
    if (statementTimeout_.count() > 0 &&
        !Ok(SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT,
                           reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(statementTimeout_.count())),
                           0))) {
        errs::Error err = Fail(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return {nullptr, err};
    }
    return {stmt, {}};
}

// autocommit_ mirrors the driver's mode, so asking for the mode already in force makes no driver
// call.
errs::Error Connection::SetAutocommit(bool on) {
    if (autocommit_ == on) return {};
    if (!Ok(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                              reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF),
                              0))) {
        errs::Error err = Fail(SQL_HANDLE_DBC, dbc_);
        // Its mode is unknown now: whatever ran next could hold a transaction open or commit early.
        broken_ = true;
        return err;
    }
    autocommit_ = on;
    return {};
}

errs::Result<void*> Connection::Prepared(std::string_view sql) {
    const auto kept = std::find_if(prepared_.begin(), prepared_.end(),
                                   [&](const PreparedStatement& p) { return p.sql == sql; });
    if (kept != prepared_.end()) {
        std::rotate(kept, kept + 1, prepared_.end());  // the most recent last
        return {prepared_.back().stmt, {}};
    }
    auto [handle, allocErr] = NewStatement();
    if (allocErr) return {nullptr, allocErr};
    SQLHSTMT stmt = handle;
    if (!Ok(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                       static_cast<SQLINTEGER>(sql.size())))) {
        errs::Error err = Fail(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return {nullptr, err};
    }
    if (prepared_.size() == kPreparedKept) {
        SQLFreeHandle(SQL_HANDLE_STMT, prepared_.front().stmt);
        prepared_.erase(prepared_.begin());
    }
    prepared_.push_back({std::string(sql), stmt});
    return {stmt, {}};
}

// Frees the handle along with its entry, so that a later Prepared cannot hand out a freed
// statement. A handle that is not kept is left alone.
void Connection::ForgetPrepared(void* stmt) {
    const auto kept = std::find_if(prepared_.begin(), prepared_.end(),
                                   [&](const PreparedStatement& p) { return p.stmt == stmt; });
    if (kept == prepared_.end()) return;
    SQLFreeHandle(SQL_HANDLE_STMT, kept->stmt);
    prepared_.erase(kept);
}

errs::Result<void*> Connection::Run(std::string_view sql, std::span<const Value> args,
                                    std::vector<int64_t>& lengths) {
    auto [handle, allocErr] = NewStatement();
    if (allocErr) return {nullptr, allocErr};
    SQLHSTMT stmt = handle;
    auto fail = [&] {
        errs::Error err = Fail(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return errs::Result<void*>{nullptr, err};
    };
    lengths.assign(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
        const auto n = static_cast<SQLUSMALLINT>(i + 1);
        auto* len = reinterpret_cast<SQLLEN*>(&lengths[i]);
        static_assert(sizeof(SQLLEN) == sizeof(int64_t));
        SQLRETURN rc = SQL_SUCCESS;
        if (std::holds_alternative<std::nullptr_t>(args[i])) {
            *len = SQL_NULL_DATA;
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, len);
        } else if (const auto* v = std::get_if<int64_t>(&args[i])) {
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                  const_cast<int64_t*>(v), 0, nullptr);
        } else if (const auto* u = std::get_if<uint64_t>(&args[i])) {
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_UBIGINT, SQL_BIGINT, 0, 0,
                                  const_cast<uint64_t*>(u), 0, nullptr);
        } else {
            const std::string_view s = *TextOf(args[i]);
            *len = static_cast<SQLLEN>(s.size());
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                  std::max<SQLULEN>(1, s.size()), 0, const_cast<char*>(s.data()),
                                  static_cast<SQLLEN>(s.size()), len);
        }
        if (!Ok(rc)) return fail();
    }
    const SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                                       static_cast<SQLINTEGER>(sql.size()));
    // A searched UPDATE or DELETE that touches no row answers SQL_NO_DATA: not a failure.
    if (!Ok(rc) && rc != SQL_NO_DATA) return fail();
    // The bound buffers belong to the caller and are gone after this call.
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    return {stmt, {}};
}

// The count reported is that of the first statement; later results of a batch are only checked for
// failure.
errs::Result<ExecResult> Connection::Exec(std::string_view sql, std::span<const Value> args) {
    std::vector<int64_t> lengths;
    auto [stmt, err] = Run(sql, args, lengths);
    if (err) return {{}, err};
    ExecResult result;
    SQLLEN count = 0;
    if (Ok(SQLRowCount(stmt, &count))) result.rowsAffected = count;
    // Drain every result, so that a batch's later statements run and report their failures.
    for (;;) {
        const SQLRETURN rc = SQLMoreResults(stmt);
        if (rc == SQL_NO_DATA) break;
        if (!Ok(rc)) {
            errs::Error moreErr = Fail(SQL_HANDLE_STMT, stmt);
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            return {{}, moreErr};
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return {result, {}};
}

errs::Result<ExecResult> Connection::ExecArray(std::string_view sql, size_t columns,
                                               std::span<const Value> values) {
    if (columns == 0 || values.empty()) return {{}, {}};
    arrayRows_.LayOut(values, columns);
    auto result = ExecArray(sql, arrayRows_);
    arrayRows_.TrimIfLarge();
    return result;
}

errs::Result<ExecResult> Connection::ExecArray(std::string_view sql, const ArrayRows& laidOut) {
    return RunArray(sql, laidOut, true);
}

errs::Result<ExecResult> Connection::ExecArrayInTransaction(std::string_view sql, const ArrayRows& laidOut) {
    if (autocommit_) return {{}, errs::NewText("an array execution in a transaction needs one begun")};
    return RunArray(sql, laidOut, false);
}

errs::Result<ExecResult> Connection::RunArray(std::string_view sql, const ArrayRows& laidOut,
                                              bool ownTransaction) {
    const size_t columns = laidOut.Columns();
    const size_t rows = laidOut.Rows();
    if (columns == 0 || rows == 0) return {{}, {}};
    auto [stmt, prepareErr] = Prepared(sql);
    if (prepareErr) return {{}, prepareErr};
    const std::vector<ArrayRows::Column>& cols = laidOut.cols_;
    std::vector<SQLUSMALLINT> status(rows, SQL_PARAM_UNUSED);
    SQLULEN processed = 0;
    errs::Error err;
    auto check = [&](SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h) {
        if (!err && !Ok(rc)) err = Fail(type, h);
        return !err;
    };
    // The sizes and the status array are this execution's; a kept statement is bound afresh.
    check(SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_BIND_TYPE, SQL_PARAM_BIND_BY_COLUMN, 0), SQL_HANDLE_STMT,
          stmt) &&
        check(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0),
              SQL_HANDLE_STMT, stmt) &&
        check(SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0), SQL_HANDLE_STMT, stmt) &&
        check(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0), SQL_HANDLE_STMT, stmt);
    for (size_t c = 0; c < columns && !err; ++c) {
        const ArrayRows::Column& col = cols[c];
        // The driver only reads input buffers; ODBC's signature takes them as writable.
        void* data = col.cType == SQL_C_CHAR ? static_cast<void*>(const_cast<char*>(col.text.data()))
                                             : static_cast<void*>(const_cast<int64_t*>(col.ints.data()));
        const SQLLEN stride = col.cType == SQL_C_CHAR ? static_cast<SQLLEN>(col.width) : 0;
        check(SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(c + 1), SQL_PARAM_INPUT, col.cType,
                               col.sqlType, col.cType == SQL_C_CHAR ? col.width : 0, 0, data, stride,
                               const_cast<SQLLEN*>(col.lengths.data())),
              SQL_HANDLE_STMT, stmt);
    }
    ExecResult result;
    // Its own transaction, so that a row the server refuses takes the others with it. Autocommit
    // stays off afterwards: the next array execution on this connection needs no switch, and
    // Pool::Get switches it back for anything else.
    if (!err && !(err = SetAutocommit(false))) {
        const SQLRETURN rc = SQLExecute(stmt);
        if (check(rc == SQL_NO_DATA ? SQL_SUCCESS : rc, SQL_HANDLE_STMT, stmt)) {
            for (size_t r = 0; r < rows && !err; ++r) {
                if (status[r] == SQL_PARAM_ERROR || status[r] == SQL_PARAM_DIAG_UNAVAILABLE) {
                    err = Diagnose(SQL_HANDLE_STMT, stmt);
                }
            }
            SQLLEN count = 0;
            if (Ok(SQLRowCount(stmt, &count))) result.rowsAffected = count;
        }
        if (ownTransaction && !Ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, err ? SQL_ROLLBACK : SQL_COMMIT))) {
            if (!err) err = Fail(SQL_HANDLE_DBC, dbc_);
            // Whether the rows were committed is unknown; nothing more runs on this connection.
            broken_ = true;
        }
    }
    if (err) {
        // A statement that failed (its table dropped, say) is prepared afresh next time.
        ForgetPrepared(stmt);
    } else {
        // Kept: the bound buffers may be given back below, and the status array is gone on return.
        SQLFreeStmt(stmt, SQL_CLOSE);
        SQLFreeStmt(stmt, SQL_RESET_PARAMS);
        SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
        SQLSetStmtAttr(stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
    }
    if (err) return {{}, err};
    return {result, {}};
}

// The connection held so far goes back to its own pool before pool_ is overwritten. `other` keeps
// its pool_ but has no connection left, so its Release does nothing.
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        Release();
        pool_ = other.pool_;
        conn_ = std::move(other.conn_);
    }
    return *this;
}

PooledConnection::~PooledConnection() { Release(); }

// May be called repeatedly. A connection without a pool is closed here instead of being given
// back.
void PooledConnection::Release() {
    if (conn_ && pool_ != nullptr) pool_->Put(std::move(conn_));
    conn_.reset();
}

// Takes over both the connection and the statement. The column count is 0 when the current result
// is a mere row count, which QueryValue relies on.
Rows::Rows(PooledConnection conn, void* stmt) : conn_(std::move(conn)), stmt_(stmt) {
    SQLSMALLINT n = 0;
    SQLNumResultCols(stmt_, &n);
    columns_ = n;
}

Rows::Rows(Rows&& other) noexcept
    : conn_(std::move(other.conn_)), stmt_(other.stmt_), columns_(other.columns_), err_(other.err_) {
    // Leaves the moved-from object without a statement, so the handle is freed once.
    other.stmt_ = nullptr;
}

// This body runs before conn_ is destroyed, so the statement is gone by the time the connection
// returns to the pool and can be lent again.
Rows::~Rows() {
    if (stmt_ != nullptr) {
        SQLCloseCursor(stmt_);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    }
}

// Ends the reading and returns the connection to the caller instead of the pool. Next and
// NextResultSet answer false afterwards.
PooledConnection Rows::Detach() {
    if (stmt_ != nullptr) {
        SQLCloseCursor(stmt_);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        stmt_ = nullptr;
    }
    return std::move(conn_);
}

// False means the end or a failure, so callers look at Err() after the loop. A failure is final:
// later calls do not fetch again.
bool Rows::Next() {
    if (stmt_ == nullptr || err_) return false;
    const SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) return false;
    if (!Ok(rc)) {
        err_ = conn_->Fail(SQL_HANDLE_STMT, stmt_);
        return false;
    }
    return true;
}

// True only says that there is another result; it may be a row count, with ColumnCount() at 0.
bool Rows::NextResultSet() {
    if (stmt_ == nullptr || err_) return false;
    const SQLRETURN rc = SQLMoreResults(stmt_);
    if (rc == SQL_NO_DATA) return false;
    if (!Ok(rc)) {
        err_ = conn_->Fail(SQL_HANDLE_STMT, stmt_);
        return false;
    }
    SQLSMALLINT n = 0;
    SQLNumResultCols(stmt_, &n);
    columns_ = n;
    return true;
}

// Reads a column of the current row, counted from 0, in pieces as large as the buffer. Null gives
// no text and no error, an empty value gives an empty string. For 10000 bytes, `ind` reports
// 10000, 5905 and 1810 in turn, and 4095, 4095 and 1810 bytes are appended.
errs::Result<std::optional<std::string>> Rows::Text(int index) {
    std::string out;
    char buf[4096];
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc =
            SQLGetData(stmt_, static_cast<SQLUSMALLINT>(index + 1), SQL_C_CHAR, buf, sizeof(buf), &ind);
        if (rc == SQL_NO_DATA) break;
        if (!Ok(rc)) return {std::nullopt, conn_->Fail(SQL_HANDLE_STMT, stmt_)};
        if (ind == SQL_NULL_DATA) return {std::nullopt, {}};
        // With more data to come the buffer is full but for its terminating zero.
        const bool partial =
            rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind >= SQLLEN(sizeof(buf)));
        // A value of 4095 bytes fits in one piece; one of 4096 does not, because the terminating
        // zero needs a place.
        out.append(buf, partial ? sizeof(buf) - 1 : static_cast<size_t>(ind));
        if (!partial) break;
    }
    return {std::move(out), {}};
}

Pool::Pool(std::string connectionText, PoolLimits limits)
    : text_(std::move(connectionText)), limits_(limits) {}

Pool::~Pool() { Close(); }

errs::Result<std::unique_ptr<Connection>> Pool::Connect() {
    std::unique_ptr<Connection> conn(new Connection());
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &conn->dbc_))) {
        return {nullptr, Diagnose(SQL_HANDLE_ENV, Environment())};
    }
    if (limits_.loginTimeout.count() > 0) {
        SQLSetConnectAttr(conn->dbc_, SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(limits_.loginTimeout.count())),
                          0);
    }
    SQLSMALLINT outLen = 0;
    const SQLRETURN rc =
        SQLDriverConnect(conn->dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text_.c_str())),
                         SQL_NTS, nullptr, 0, &outLen, SQL_DRIVER_NOPROMPT);
    if (!Ok(rc)) {
        DriverError err = Diagnose(SQL_HANDLE_DBC, conn->dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, conn->dbc_);
        conn->dbc_ = nullptr;
        return {nullptr, err};
    }
    conn->createdAt_ = std::chrono::steady_clock::now();
    conn->statementTimeout_ = limits_.statementTimeout;
    if (!limits_.sessionSetup.empty()) {
        if (auto [r, err] = conn->Exec(limits_.sessionSetup); err) return {nullptr, err};
    }
    return {std::move(conn), {}};
}

namespace {

// Whole seconds are written as such: 5000 ms gives "5 s", 1500 ms gives "1500 ms".
std::string DurationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

// For statements that should commit on their own; array executions and transactions use Acquire
// and set the mode themselves.
errs::Result<PooledConnection> Pool::Get() {
    auto [conn, err] = Acquire();
    if (err) return {{}, err};
    // Left off by an array execution; a connection given back broken is discarded on return.
    if (errs::Error modeErr = conn->SetAutocommit(true)) return {{}, modeErr};
    return {std::move(conn), {}};
}

errs::Result<PooledConnection> Pool::Acquire() {
    // Capped so that a huge configured wait cannot overflow the clock's arithmetic.
    const auto wait =
        std::min<std::chrono::milliseconds>(limits_.acquireTimeout, std::chrono::hours(24 * 365));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mu_);
    for (;;) {
        if (closed_) return {{}, errs::NewText("sql: database is closed")};
        while (!idle_.empty()) {
            std::unique_ptr<Connection> conn = std::move(idle_.back());
            idle_.pop_back();
            if (std::chrono::steady_clock::now() - conn->CreatedAt() < limits_.maxLifetime) {
                return {PooledConnection(this, std::move(conn)), {}};
            }
            --open_;
            lock.unlock();
            conn.reset();  // disconnects outside the lock
            lock.lock();
        }
        if (open_ < limits_.maxOpen) break;
        waits_.fetch_add(1, std::memory_order_relaxed);
        const bool freed = cv_.wait_until(
            lock, deadline, [&] { return closed_ || !idle_.empty() || open_ < limits_.maxOpen; });
        if (!freed) {
            waitTimeouts_.fetch_add(1, std::memory_order_relaxed);
            return {{},
                    NoFreeConnection(errs::ErrDBAccessFailed,
                                     std::string(kNoFreeConnection) + DurationText(limits_.acquireTimeout))};
        }
    }
    ++open_;
    lock.unlock();
    auto [conn, err] = Connect();
    if (err) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return {{}, err};
    }
    return {PooledConnection(this, std::move(conn)), {}};
}

// Keeps the connection for reuse if the pool is open, it is neither broken nor too old, and fewer
// than maxIdle are idle; otherwise its slot is freed.
void Pool::Put(std::unique_ptr<Connection> conn) {
    std::unique_lock lock(mu_);
    const bool keep = !closed_ && !conn->Broken() &&
                      std::chrono::steady_clock::now() - conn->CreatedAt() < limits_.maxLifetime &&
                      static_cast<int>(idle_.size()) < limits_.maxIdle;
    if (keep) {
        idle_.push_back(std::move(conn));
    } else {
        --open_;
    }
    // Either way one waiter can go on, with the idle connection or with the free slot.
    cv_.notify_one();
    lock.unlock();
    // Empty if the connection was kept; if not, it disconnects here, after the lock is released.
    conn.reset();
}

errs::Result<ExecResult> Pool::Exec(std::string_view sql, std::span<const Value> args) {
    statements_.fetch_add(1, std::memory_order_relaxed);
    // The observer sees the statement before a connection is found, so also those that fail for
    // want of one.
    if (observer_) observer_(sql, args);
    auto [conn, err] = Get();
    if (err) return {{}, err};
    return conn->Exec(sql, args);
}

errs::Result<ExecResult> Pool::ExecArray(std::string_view sql, size_t columns,
                                         std::span<const Value> values) {
    statements_.fetch_add(1, std::memory_order_relaxed);
    if (observer_) observer_(sql, values);
    // Acquire, not Get: ExecArray wants autocommit off, and resetting it first would cost two
    // switches per batch.
    auto [conn, err] = Acquire();
    if (err) return {{}, err};
    return conn->ExecArray(sql, columns, values);
}

errs::Result<ExecResult> Pool::ExecArray(std::string_view sql, const ArrayRows& rows) {
    statements_.fetch_add(1, std::memory_order_relaxed);
    if (observer_) observer_(sql, {});
    auto [conn, err] = Acquire();
    if (err) return {{}, err};
    return conn->ExecArray(sql, rows);
}

errs::Result<std::unique_ptr<Rows>> Pool::Query(std::string_view sql, std::span<const Value> args) {
    statements_.fetch_add(1, std::memory_order_relaxed);
    if (observer_) observer_(sql, args);
    auto [conn, err] = Get();
    if (err) return {nullptr, err};
    return Query(std::move(conn), sql, args);
}

errs::Result<std::unique_ptr<Rows>> Pool::Query(PooledConnection conn, std::string_view sql,
                                                std::span<const Value> args) {
    return QueryOn(conn, sql, args);
}

errs::Result<std::unique_ptr<Rows>> Pool::QueryOn(PooledConnection& conn, std::string_view sql,
                                                  std::span<const Value> args) {
    std::vector<int64_t> lengths;
    auto [stmt, err] = conn->Run(sql, args, lengths);
    if (err) return {nullptr, err};
    return {std::unique_ptr<Rows>(new Rows(std::move(conn), stmt)), {}};
}

// Reads the first column of the first row and leaves `conn` with the caller, for further
// statements on the same connection. A null value is no text without an error; a missing row is an
// error.
errs::Result<std::optional<std::string>> Pool::QueryValue(PooledConnection& conn, std::string_view sql,
                                                          std::span<const Value> args) {
    std::vector<int64_t> lengths;
    auto [stmt, err] = conn->Run(sql, args, lengths);
    if (err) return {std::nullopt, err};
    Rows rows(std::move(conn), stmt);
    // A batch yields the row counts of its statements before the result set.
    while (rows.ColumnCount() == 0 && rows.NextResultSet()) {
    }
    errs::Result<std::optional<std::string>> out{std::nullopt, {}};
    if (rows.ColumnCount() > 0 && rows.Next()) {
        out = rows.Text(0);
    } else {
        out.err = rows.Err() ? rows.Err() : errs::NewText("sql: no rows in result set");
    }
    // Must come after the last read, as it frees the statement. Without it the connection would go
    // to the pool with `rows` and the caller would hold none.
    conn = rows.Detach();
    return out;
}

// Switching autocommit off is all it takes: ODBC starts the transaction with the first statement.
errs::Result<std::unique_ptr<Transaction>> Transaction::Begin(Pool& pool) {
    auto [conn, err] = pool.Acquire();
    if (err) return {nullptr, err};
    if (errs::Error failure = conn->SetAutocommit(false)) return {nullptr, failure};
    return {std::unique_ptr<Transaction>(new Transaction(std::move(conn))), {}};
}

errs::Error Transaction::End(bool commit) {
    if (ended_ || !conn_) return {};
    ended_ = true;
    errs::Error err;
    if (!Ok(SQLEndTran(SQL_HANDLE_DBC, conn_->dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK))) {
        err = conn_->Fail(SQL_HANDLE_DBC, conn_->dbc_);
        conn_->broken_ = true;
    }
    // Left outside autocommit, as an array execution leaves it: the next transaction on it needs
    // no switch (a round trip each way for every chunk), and Pool::Get switches it back before it
    // is handed out for anything else.
    return err;
}

errs::Error Transaction::Commit() { return End(true); }

// A transaction that was not committed is rolled back, and an error from that is dropped.
Transaction::~Transaction() { End(false); }

// Takes a connection like other queries, so with a full pool it can wait as long as
// acquireTimeout.
errs::Error Pool::Ping() {
    auto [rows, err] = Query("SELECT 1");
    if (err) return err;
    rows->Next();
    return rows->Err();
}

// Idle connections are moved out under the lock and disconnect when `idle` is destroyed, after it
// is released. Those in use are closed by Put when they come back, and waiters wake to the closed
// error. A second call finds nothing to do.
errs::Error Pool::Close() {
    std::deque<std::unique_ptr<Connection>> idle;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        idle.swap(idle_);
        open_ -= static_cast<int>(idle.size());
        cv_.notify_all();
    }
    return {};
}

int Pool::OpenCount() {
    std::lock_guard lock(mu_);
    return open_;
}

int Pool::IdleCount() {
    std::lock_guard lock(mu_);
    return static_cast<int>(idle_.size());
}

// Includes connections still being opened, as their slot is counted before Connect.
int Pool::InUseCount() {
    std::lock_guard lock(mu_);
    return open_ - static_cast<int>(idle_.size());
}

namespace {

// Must be in upper case, because Refused converts only the key it is given.
constexpr std::string_view kRefusedKeywords[] = {"DRIVER", "DSN", "FILEDSN", "SAVEFILE"};

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && Space(s.front())) s.remove_prefix(1);
    while (!s.empty() && Space(s.back())) s.remove_suffix(1);
    return s;
}

// Compares the whole key without regard to case and returns the table's spelling: "dsn" gives
// "DSN", while "DSNX" is not refused.
std::optional<std::string_view> Refused(std::string_view key) {
    for (std::string_view refused : kRefusedKeywords) {
        if (key.size() == refused.size() &&
            std::equal(key.begin(), key.end(), refused.begin(),
                       [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
            return refused;
        }
    }
    return std::nullopt;
}

// The first refused keyword of `text` read as "key=value;" pairs the way unixODBC's driver manager
// reads them: a value that starts with "{" runs to the first "}" that is not doubled ("}}" stands
// for "}") and the next pair may follow it directly; any other value runs to the next ";". Keys
// are cut at ";" too and trimmed, which finds more keys than the manager does, never fewer.
// `inValue`: the text continues an unbraced value, so everything up to its first ";" belongs to it.
std::optional<std::string_view> FirstRefusedKey(std::string_view text, bool inValue) {
    size_t i = 0;
    const size_t n = text.size();
    if (inValue) {
        i = text.find(';');
        // Without a ";" the text is entirely the rest of that value and holds no key.
        if (i == std::string_view::npos) return std::nullopt;
    }
    while (i < n) {
        while (i < n && (Space(text[i]) || text[i] == ';')) ++i;
        const size_t keyStart = i;
        while (i < n && text[i] != '=' && text[i] != ';') ++i;
        // Checked before looking for "=", so a bare keyword without a value is refused too.
        if (auto refused = Refused(Trim(text.substr(keyStart, i - keyStart)))) return refused;
        if (i == n || text[i] == ';') continue;
        ++i;  // past "="
        if (i < n && text[i] == '{') {
            for (++i; i < n; ++i) {
                if (text[i] != '}') continue;
                // In "p={a}};b}DSN=c" the doubled "}" is skipped, the one after "b" closes the
                // value, and DSN is found as the next key. A brace that is never closed takes the
                // rest of the text.
                if (i + 1 < n && text[i + 1] == '}') {
                    ++i;
                    continue;
                }
                ++i;  // past the closing "}"
                break;
            }
        } else {
            while (i < n && text[i] != ';') ++i;
        }
    }
    return std::nullopt;
}

}  // namespace

errs::Error CheckExtraConnParams(std::string_view extra) {
    // The text is appended straight after a value of the generated connection text, so it is read
    // both as pairs of its own and as the rest of that value.
    std::optional<std::string_view> refused = FirstRefusedKey(extra, false);
    // Both readings are needed. "p={a;DSN=b}" is one braced value when read as pairs, but as the
    // rest of a value it ends at the ";" and DSN follows. "DSN=b" is found by the first reading
    // alone.
    if (!refused) refused = FirstRefusedKey(extra, true);
    if (!refused) return {};
    return errs::New(errs::ErrInvalidInput,
                     "the extra database connection parameters may not set " + std::string(*refused) +
                         ": it would load another driver or data source, or write a file");
}

}  // namespace db
