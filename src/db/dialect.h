#pragma once
// What differs between the two databases the store runs on, chosen once at start-up: name quoting,
// DATETIME values, column widths, statement limits and the shapes of the statements that MySQL and
// SQL Server write differently. The store's repositories build their statements through it and
// never ask which database they are on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/odbc.h"
#include "timeutil/timeutil.h"

namespace db {

enum class DatastoreType { MySQL = 0, MSSQL = 1 };

// A statement with its arguments, as built for one call.
struct Statement {
    std::string sql;
    std::vector<Value> args;
};

// The statements of one bulk insert or delete, cut to the dialect's limits. On MySQL a batch is one
// array-bound execution of a one-row statement (`arrayColumns` values a row), which MariaDB's
// driver runs several times faster than one statement of many rows.
struct Batch {
    std::string sql;
    std::vector<Value> args;
    size_t arrayColumns = 0;
};

// A statement text, or a piece of one, in each dialect's words.
struct DialectText {
    std::string_view mysql;
    std::string_view mssql;
};

// The name as a quoted identifier of the dialect; only for names that pass ValidTableName.
std::string QuoteName(DatastoreType type, std::string_view name);
// The longest table name the dialect takes.
size_t MaxTableNameLength(DatastoreType type);
// Characters of a text as a column counts them: code points on MySQL, UTF-16 units on SQL Server.
// The text must be valid UTF-8.
size_t ColumnChars(DatastoreType type, std::string_view text);
// The longest start of a text that a column of `chars` characters holds, cut between characters.
std::string CutToColumn(DatastoreType type, std::string_view text, size_t chars);

class Dialect {
  public:
    explicit Dialect(DatastoreType type = DatastoreType::MySQL);

    DatastoreType Type() const { return type_; }
    // This dialect's form of a text.
    std::string_view Text(const DialectText& text) const { return text.*form_; }

    std::string Quote(std::string_view name) const;
    size_t MaxTableNameLength() const { return maxTableName_; }
    size_t ColumnChars(std::string_view text) const;
    std::string CutToColumn(std::string_view text, size_t chars) const;
    // A DATETIME value as bound; the zero instant binds NULL.
    Value DateTime(const timeutil::Time& t) const;

    // Bound parameters one statement may carry, with a margin below the driver's and server's own.
    size_t MaxParams() const { return maxParams_; }
    // Bulk inserts run as array-bound executions of a one-row statement, not as statements of many
    // rows.
    bool ArrayBatches() const { return arrayBatches_; }
    // A row is written over by key in one statement; otherwise the old row is deleted first.
    bool UpsertsByKey() const { return upsertsByKey_; }
    // The id an insert generates comes back from the insert itself; otherwise it is read after it
    // on the same connection.
    bool IdsFromInsert() const { return idsFromInsert_; }
    // Tables made by older releases may hold another character set than new ones are made with.
    bool OlderTablesNeedUtf8mb4() const { return olderTablesNeedUtf8mb4_; }

    // "SELECT" `columns` `rest` for the first row only; `rest` holds the FROM and ORDER BY.
    std::string FirstRow(std::string_view columns, std::string_view rest) const;
    // The same for up to `rows` rows, the count bound where the dialect places its marker among
    // `args`, the arguments of `rest`.
    Statement Page(std::string_view columns, std::string_view rest, std::vector<Value> args,
                   int64_t rows) const;
    // The table dropped if it exists, or created if it is missing (its column list to be appended).
    Statement DropTableIfExists(std::string_view name) const;
    Statement CreateTableIfMissing(std::string_view name) const;
    Statement RenameTable(std::string_view oldName, std::string_view newName) const;

    // One statement per batch of `values` within the parameter limit: `head` followed by the
    // batch's markers and ")".
    std::vector<Batch> InListBatches(const std::string& head, const std::vector<std::string>& values) const;
    // The rows of `values` (`columns` values each) in statements of `head` followed by one `group`
    // of markers a row, within the parameter limit; on an array-bound dialect one group a statement.
    std::vector<Batch> RowBatches(const std::string& head, std::string_view group, size_t columns,
                                  std::vector<Value> values) const;

  private:
    DatastoreType type_;
    std::string_view DialectText::*form_;
    char quoteOpen_;
    char quoteClose_;
    // A character beyond the Basic Multilingual Plane counts twice.
    bool utf16Columns_;
    size_t maxTableName_;
    size_t maxParams_;
    bool arrayBatches_;
    bool upsertsByKey_;
    bool idsFromInsert_;
    bool olderTablesNeedUtf8mb4_;
    // The count of a page is the first argument of its statement, not the last.
    bool pageCountLeads_;
    // Table names in system-procedure statements are bound as values, not written into the text.
    bool bindsTableNames_;
};

}  // namespace db
