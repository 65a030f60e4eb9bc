#pragma once
// The SQL access layer: ODBC connections through unixODBC with bound parameters, result sets read
// column by column as text, and a pool of connections of our own (at most so many open, so many
// idle kept, each retired after a lifetime). One code path serves both dialects; only the
// connection text and the statements differ.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errs/errs.h"

namespace db {

// A value bound to one "?" marker. Booleans travel as 0/1 integers. A text is held, or only seen
// where its owner outlives the statement (a chunk's own ids and names, bound without a copy).
using Value = std::variant<std::nullptr_t, int64_t, uint64_t, std::string, std::string_view>;

// The text of a value that holds one, held or seen.
inline std::optional<std::string_view> TextOf(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
    if (const auto* s = std::get_if<std::string_view>(&v)) return *s;
    return std::nullopt;
}

// The driver's own report of a failed call: its SQLSTATE, native code and text.
class DriverError : public errs::IError {
  public:
    DriverError(std::string sqlState, int nativeCode, std::string message)
        : sqlState_(std::move(sqlState)), native_(nativeCode), message_(std::move(message)) {}
    std::string Error() const override { return message_; }
    const std::string& SqlState() const { return sqlState_; }
    int NativeCode() const { return native_; }
    // The connection itself failed (SQLSTATE class 08, or the server went away): it must not be
    // used again.
    bool ConnectionLost() const;

  private:
    std::string sqlState_;
    int native_;
    std::string message_;
};

// Whether a failed store operation may succeed if tried again unchanged: the server or the
// connection went away, a deadlock or lock wait was lost, or no pooled connection came free. The
// error's causes are searched for the driver's report.
bool Transient(const errs::Error& err);

// The text of a pool that had no connection free in time.
inline constexpr char kNoFreeConnection[] = "no database connection became free within ";
// The pool's refusal when no connection came free in time: an ErrDBAccessFailed like any other
// failure of the store, told apart by its type.
class NoFreeConnection : public errs::ErrorT {
  public:
    using ErrorT::ErrorT;
};

// The result of a statement that returns nothing but a row count.
struct ExecResult {
    int64_t rowsAffected = 0;
};

class Pool;

// The rows of one array-bound execution, laid out column by column as the driver reads them. They
// hold copies of the values, not views, so they can be laid out before a connection is taken and
// outlive what they were made from. Kept for later rows, their buffers are reused.
class ArrayRows {
  public:
    ArrayRows();
    ~ArrayRows();
    ArrayRows(ArrayRows&&) noexcept;
    ArrayRows& operator=(ArrayRows&&) noexcept;
    ArrayRows(const ArrayRows&) = delete;
    ArrayRows& operator=(const ArrayRows&) = delete;

    // `values` row after row, `columns` a row. Every row's value of a column must be of one kind
    // (or NULL).
    void LayOut(std::span<const Value> values, size_t columns);
    size_t Rows() const { return rows_; }
    size_t Columns() const { return columns_; }
    // Gives back the buffers that grew past what is worth keeping (a batch with one very long
    // value makes every row that wide).
    void TrimIfLarge();

  private:
    friend class Connection;
    struct Column;
    std::vector<Column> cols_;
    size_t rows_ = 0;
    size_t columns_ = 0;
};

// One open ODBC connection. Used by one thread at a time.
class Connection {
  public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a statement to completion and discards any result set.
    errs::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args = {});
    // Runs a statement with `columns` markers once for every row of `values` (row after row), as
    // one array-bound execution in a transaction of its own: every row applies, or none does.
    // Every row's value of a column must be of one kind (or NULL). The statement stays prepared on
    // the connection for the next execution of the same text, and the connection stays outside
    // autocommit until it is next handed out for anything else (Pool::Get restores it).
    errs::Result<ExecResult> ExecArray(std::string_view sql, size_t columns, std::span<const Value> values);
    // The same for rows laid out beforehand, which stay the caller's.
    errs::Result<ExecResult> ExecArray(std::string_view sql, const ArrayRows& rows);
    // The same inside the caller's transaction (the connection is outside autocommit): nothing is
    // committed or rolled back here, and a failure leaves the transaction for the caller to end.
    errs::Result<ExecResult> ExecArrayInTransaction(std::string_view sql, const ArrayRows& rows);
    // Statements ExecArray keeps prepared.
    size_t PreparedCount() const { return prepared_.size(); }
    bool Broken() const { return broken_; }
    std::chrono::steady_clock::time_point CreatedAt() const { return createdAt_; }

  private:
    friend class Pool;
    friend class Rows;
    friend class Transaction;
    Connection() = default;
    // Allocates a statement, binds the arguments and executes. `args` must outlive the call only.
    errs::Result<void*> Run(std::string_view sql, std::span<const Value> args, std::vector<int64_t>& lengths);
    errs::Error Fail(int16_t handleType, void* handle);
    // A new statement handle, with the statement time limit set on it.
    errs::Result<void*> NewStatement();
    // Switches autocommit only when it is not already so; a connection whose switch fails is
    // broken.
    errs::Error SetAutocommit(bool on);
    // ExecArray's prepared statement for `sql`: a kept one, or a new one that is then kept.
    errs::Result<void*> Prepared(std::string_view sql);
    errs::Result<ExecResult> RunArray(std::string_view sql, const ArrayRows& rows, bool ownTransaction);
    void ForgetPrepared(void* stmt);

    void* dbc_ = nullptr;
    bool broken_ = false;
    bool autocommit_ = true;
    std::chrono::seconds statementTimeout_{0};
    std::chrono::steady_clock::time_point createdAt_{};
    // ExecArray's bind buffers for values given as they are, kept for the next execution: laying
    // out a chunk in fresh memory cost more than the layout itself.
    ArrayRows arrayRows_;
    // Each execution used to prepare its statement again: a round trip and a parse on the server
    // for every chunk. A few texts are kept (one per volume table being written), the oldest
    // dropped first.
    struct PreparedStatement {
        std::string sql;
        void* stmt = nullptr;
    };
    static constexpr size_t kPreparedKept = 4;
    std::vector<PreparedStatement> prepared_;
};

// A connection borrowed from the pool; returned (or discarded when broken or too old) when it goes
// out of scope.
class PooledConnection {
  public:
    PooledConnection() = default;
    PooledConnection(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    PooledConnection(PooledConnection&& other) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    ~PooledConnection();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }

  private:
    void Release();
    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
};

// An open result set. It holds its connection until it is destroyed, so a caller reads one set at
// a time per connection.
class Rows {
  public:
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) = delete;
    ~Rows();
    // Moves to the next row; false at the end or on an error (then Err() tells it).
    bool Next();
    // Moves to the statement's next result (a batch yields one per statement); false when there
    // is none.
    bool NextResultSet();
    errs::Error Err() const { return err_; }
    int ColumnCount() const { return columns_; }
    // Column `index` (from 0) of the current row as text; nullopt for SQL NULL. The error, if
    // reading fails, is returned instead.
    errs::Result<std::optional<std::string>> Text(int index);
    // Closes the result set and hands its connection back to the caller.
    PooledConnection Detach();

  private:
    friend class Pool;
    Rows(PooledConnection conn, void* stmt);
    PooledConnection conn_;
    void* stmt_ = nullptr;
    int columns_ = 0;
    errs::Error err_;
};

struct PoolLimits {
    int maxOpen = 150;
    int maxIdle = 10;
    std::chrono::seconds maxLifetime{300};
    // Bounds establishing a connection; zero leaves the driver's own behaviour.
    std::chrono::seconds loginTimeout{0};
    // How long Get waits for a borrowed connection to come back once maxOpen are out, so that a
    // stuck statement makes callers fail instead of piling up behind it.
    std::chrono::milliseconds acquireTimeout{30000};
    // How long one statement may run (the ODBC query timeout) before the driver ends it with an
    // error that may pass; zero leaves statements unbounded. A statement blocked on a lock would
    // otherwise hold its connection and its caller for ever, and a stop could not end.
    std::chrono::seconds statementTimeout{0};
    // Run on every new connection before its first use (the session's settings); empty for none.
    // A connection on which it fails is not used.
    std::string sessionSetup{};
};

// Connections to one database, opened on demand from one connection text.
class Pool {
  public:
    Pool(std::string connectionText, PoolLimits limits);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A connection: an idle one if any, else a new one, else waits for one to come back, for at
    // most the acquire timeout (then ErrDBAccessFailed). It is in autocommit mode.
    errs::Result<PooledConnection> Get();
    // Runs a statement on a pooled connection.
    errs::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args = {});
    errs::Result<ExecResult> ExecArray(std::string_view sql, size_t columns, std::span<const Value> values);
    // Rows laid out beforehand; the observer is shown the statement's text without values.
    errs::Result<ExecResult> ExecArray(std::string_view sql, const ArrayRows& rows);
    // Runs a query; the rows hold the connection until they are destroyed.
    errs::Result<std::unique_ptr<Rows>> Query(std::string_view sql, std::span<const Value> args = {});
    // Same, on a connection the caller already holds (for work that must stay on one connection).
    static errs::Result<std::unique_ptr<Rows>> Query(PooledConnection conn, std::string_view sql,
                                                     std::span<const Value> args = {});
    // Same, on the connection of a transaction, which must not go back to the pool half done: on
    // failure the connection stays the caller's; on success the rows hold it until Rows::Detach.
    static errs::Result<std::unique_ptr<Rows>> QueryOn(PooledConnection& conn, std::string_view sql,
                                                       std::span<const Value> args = {});
    // The first column of the first row of the statement's first result set that has columns,
    // on a connection the caller keeps (nullopt for SQL NULL; no row is an error).
    static errs::Result<std::optional<std::string>> QueryValue(PooledConnection& conn, std::string_view sql,
                                                               std::span<const Value> args = {});
    // Opens a connection (or takes an idle one) and checks that the server answers.
    errs::Error Ping();
    // Closes the idle connections and refuses new ones; borrowed ones are closed when returned.
    errs::Error Close();

    int OpenCount();
    int IdleCount();
    // Connections borrowed and not yet returned.
    int InUseCount();
    int MaxOpen() const { return limits_.maxOpen; }
    // Gets that found every connection out and waited for one, and those whose wait ran out.
    uint64_t WaitCount() const { return waits_.load(std::memory_order_relaxed); }
    uint64_t WaitTimeoutCount() const { return waitTimeouts_.load(std::memory_order_relaxed); }
    // Statements run through this pool since it was made.
    uint64_t StatementCount() const { return statements_.load(std::memory_order_relaxed); }

    // Shown each statement given to Exec, ExecArray or Query, with its values, before a connection
    // is sought: the texts of a dialect that cannot run here are checked through a pool that never
    // connects. Set before the pool is shared; none by default.
    using StatementObserver = std::function<void(std::string_view sql, std::span<const Value> args)>;
    void ObserveStatements(StatementObserver observer) { observer_ = std::move(observer); }

  private:
    friend class PooledConnection;
    friend class Transaction;
    // Get without restoring autocommit: for ExecArray, which turns it off again at once.
    errs::Result<PooledConnection> Acquire();
    void Put(std::unique_ptr<Connection> conn);
    errs::Result<std::unique_ptr<Connection>> Connect();

    const std::string text_;
    const PoolLimits limits_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Connection>> idle_;
    int open_ = 0;
    bool closed_ = false;
    std::atomic<uint64_t> statements_{0};
    std::atomic<uint64_t> waits_{0};
    std::atomic<uint64_t> waitTimeouts_{0};
    StatementObserver observer_;
};

// Statements on one pooled connection that apply together or not at all: rolled back unless
// committed. The connection goes back to the pool outside autocommit, with no transaction open
// (Pool::Get restores autocommit before it is handed out for anything else), or is discarded when
// the transaction could not be ended.
class Transaction {
  public:
    static errs::Result<std::unique_ptr<Transaction>> Begin(Pool& pool);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    PooledConnection& Conn() { return conn_; }
    errs::Error Commit();

  private:
    explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
    errs::Error End(bool commit);
    PooledConnection conn_;
    bool ended_ = false;
};

// Refuses operator-supplied extra connection parameters that would make the driver manager load
// another driver or data source, or write a file: DRIVER, DSN, FILEDSN, SAVEFILE (any letter case).
// The error names the keyword and never the text, which may hold a password.
errs::Error CheckExtraConnParams(std::string_view extra);

}  // namespace db
