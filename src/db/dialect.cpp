/*
 * Builds the SQL text and bound arguments that MySQL and SQL Server need in different forms. The
 * constructor turns the database type into fixed settings, and the methods read those settings
 * instead of testing the type again. Texts that differ are kept as pairs, from which Text picks
 * one side; markers and arguments are then put together in the same order, because binding is by
 * position. The methods are const and run nothing: the caller gets back text, values or batches to
 * execute.
 */
#include "db/dialect.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace db {

namespace {

// MariaDB's ODBC driver takes at most 32,767 markers in one statement (the server 65,535); the
// MySQL batches keep to that many values although they are array-bound, which bounds each
// execution to 3,276 rows or 32,767 ids. SQL Server takes 2,099 parameters.
constexpr size_t kMySQLMaxParams = 32767;
constexpr size_t kMSSQLMaxParams = 2099;

constexpr DialectText kFirstRowHead{"", "TOP 1 "};
constexpr DialectText kFirstRowTail{" LIMIT 1", ""};
constexpr DialectText kPageHead{"", "TOP (?) "};
constexpr DialectText kPageTail{" LIMIT ?", ""};
// The SQL Server form needs the table name twice, as a bound string for the sysobjects lookup and
// as a quoted identifier after the final space.
constexpr DialectText kDropTable{
    "DROP TABLE IF EXISTS ", "IF EXISTS (SELECT * FROM sysobjects WHERE name=? AND xtype='U') DROP TABLE "};
constexpr DialectText kCreateTable{
    "CREATE TABLE IF NOT EXISTS ",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name=? AND xtype='U') CREATE TABLE "};
// SQL Server reads "yyyy-mm-dd hh:mm:ss" by the session's date format, the form with "T" in every
// language.
constexpr DialectText kDateTimeSeparator{" ", "T"};

}  // namespace

// form_ has to be set before the quote characters, because Text reads through it. Members are
// initialized in the order the class declares them, so form_ must stay declared above quoteOpen_
// and quoteClose_.
Dialect::Dialect(DatastoreType type)
    : type_(type),
      form_(type == DatastoreType::MySQL ? &DialectText::mysql : &DialectText::mssql),
      quoteOpen_(Text({"`", "["}).front()),
      quoteClose_(Text({"`", "]"}).front()),
      utf16Columns_(type == DatastoreType::MSSQL),
      maxTableName_(type == DatastoreType::MySQL ? 64 : 128),
      maxParams_(type == DatastoreType::MySQL ? kMySQLMaxParams : kMSSQLMaxParams),
      arrayBatches_(type == DatastoreType::MySQL),
      upsertsByKey_(type == DatastoreType::MySQL),
      idsFromInsert_(type == DatastoreType::MSSQL),
      olderTablesNeedUtf8mb4_(type == DatastoreType::MySQL),
      pageCountLeads_(type == DatastoreType::MSSQL),
      bindsTableNames_(type == DatastoreType::MSSQL) {}

std::string Dialect::Quote(std::string_view name) const {
    std::string out;
    out.reserve(name.size() + 2);
    out += quoteOpen_;
    out += name;
    out += quoteClose_;
    return out;
}

size_t Dialect::ColumnChars(std::string_view text) const {
    size_t n = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Continuation bytes have the form 10xxxxxx, so only the first byte of a character counts.
        // A lead byte from 0xF0 up starts a four-byte character, which UTF-16 stores as two units:
        // "a" followed by one emoji is 2 on MySQL and 3 on SQL Server.
        if ((c & 0xC0) != 0x80) ++n;
        if (utf16Columns_ && c >= 0xF0) ++n;
    }
    return n;
}

std::string Dialect::CutToColumn(std::string_view text, size_t chars) const {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // inside a character
        const size_t width = utf16Columns_ && c >= 0xF0 ? 2 : 1;
        // The cut falls at the lead byte of the first character that no longer fits. For "ab" plus
        // an emoji and 3 chars, SQL Server would need 4 units and gets "ab", while MySQL keeps the
        // whole text.
        if (n + width > chars) return std::string(text.substr(0, i));
        n += width;
    }
    return std::string(text);
}

Value Dialect::DateTime(const timeutil::Time& t) const {
    // The zero instant is what NULL reads as, and lies outside SQL Server's DATETIME range.
    if (t.IsZero()) return Value{nullptr};
    // Times are stored in UTC, to the whole second; the column itself carries no zone.
    const timeutil::Time::Civil c = t.UTC().Fields();
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day,
                  Text(kDateTimeSeparator).front(), c.hour, c.minute, c.second);
    return std::string(text);
}

// The pieces are joined without separators, so `rest` must begin with its own space.
std::string Dialect::FirstRow(std::string_view columns, std::string_view rest) const {
    std::string sql = "SELECT ";
    sql += Text(kFirstRowHead);
    sql += columns;
    sql += rest;
    sql += Text(kFirstRowTail);
    return sql;
}

Statement Dialect::Page(std::string_view columns, std::string_view rest, std::vector<Value> args,
                        int64_t rows) const {
    Statement st;
    st.sql = "SELECT ";
    st.sql += Text(kPageHead);
    st.sql += columns;
    st.sql += rest;
    st.sql += Text(kPageTail);
    st.args.reserve(args.size() + 1);
    // With one argument a and 50 rows, SQL Server binds {50, a} because TOP (?) comes first in the
    // text, and MySQL binds {a, 50} because LIMIT ? ends it.
    if (pageCountLeads_) st.args.emplace_back(rows);
    std::move(args.begin(), args.end(), std::back_inserter(st.args));
    if (!pageCountLeads_) st.args.emplace_back(rows);
    return st;
}

Statement Dialect::DropTableIfExists(std::string_view name) const {
    Statement st{std::string(Text(kDropTable)) + Quote(name), {}};
    if (bindsTableNames_) st.args.emplace_back(std::string(name));
    return st;
}

Statement Dialect::CreateTableIfMissing(std::string_view name) const {
    Statement st{std::string(Text(kCreateTable)) + Quote(name), {}};
    if (bindsTableNames_) st.args.emplace_back(std::string(name));
    return st;
}

Statement Dialect::RenameTable(std::string_view oldName, std::string_view newName) const {
    // sp_rename takes the new name literally, so quoting it would make the brackets part of the
    // table's name.
    if (bindsTableNames_) return {"EXEC sp_rename ?, ?", {std::string(oldName), std::string(newName)}};
    return {"RENAME TABLE " + Quote(oldName) + " TO " + Quote(newName), {}};
}

// `head` must end inside an open parenthesis and hold no markers of its own, since only `values`
// are bound. An empty list gives no batches, so "IN ()" is never produced; 2,100 values on SQL
// Server give statements of 2,099 and 1.
std::vector<Batch> Dialect::InListBatches(const std::string& head,
                                          const std::vector<std::string>& values) const {
    std::vector<Batch> batches;
    for (size_t start = 0; start < values.size(); start += maxParams_) {
        const size_t end = std::min(values.size(), start + maxParams_);
        Batch b;
        b.sql = head;
        b.sql.reserve(b.sql.size() + (end - start) * 3);
        for (size_t k = start; k < end; ++k) {
            if (k > start) b.sql += ", ";
            b.sql += '?';
            b.args.emplace_back(values[k]);
        }
        b.sql += ')';
        batches.push_back(std::move(b));
    }
    return batches;
}

std::vector<Batch> Dialect::RowBatches(const std::string& head, std::string_view group, size_t columns,
                                       std::vector<Value> values) const {
    // Rounds down to whole rows so that no row is split between statements: 10 columns on SQL
    // Server give 2099 / 10 * 10 = 2090 values, or 209 rows. `columns` must lie between 1 and the
    // parameter limit, or the loop could not advance.
    const size_t perStatement = maxParams_ / columns * columns;
    const std::string first = head + std::string(group);
    std::vector<Batch> batches;
    // Kept apart from the vector because the single-batch path below moves `values` away while the
    // loop still tests the total.
    const size_t total = values.size();
    for (size_t start = 0; start < total; start += perStatement) {
        const size_t end = std::min(total, start + perStatement);
        Batch b;
        b.sql = first;
        if (arrayBatches_) {
            b.arrayColumns = columns;
        } else {
            const size_t rows = (end - start) / columns;
            b.sql.reserve(first.size() + rows * (group.size() + 2));
            // Starts at 1 because `first` already holds the first row's group.
            for (size_t k = 1; k < rows; ++k) {
                b.sql += ", ";
                b.sql += group;
            }
        }
        if (start == 0 && end == total) {
            b.args = std::move(values);  // one batch, the common case: no copy
        } else {
            b.args.assign(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(start)),
                          std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        batches.push_back(std::move(b));
    }
    return batches;
}

std::string QuoteName(DatastoreType type, std::string_view name) { return Dialect(type).Quote(name); }

size_t MaxTableNameLength(DatastoreType type) { return Dialect(type).MaxTableNameLength(); }

// The type need not be the connected one: the epoch store passes MySQL to count code points on
// either database.
size_t ColumnChars(DatastoreType type, std::string_view text) { return Dialect(type).ColumnChars(text); }

std::string CutToColumn(DatastoreType type, std::string_view text, size_t chars) {
    return Dialect(type).CutToColumn(text, chars);
}

}  // namespace db
