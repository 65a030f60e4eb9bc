#pragma once
// What every repository of the SQL store shares: the pool and dialect they work on, the "no row"
// condition, and the readings of column texts.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/dialect.h"
#include "db/odbc.h"
#include "errs/errs.h"
#include "timeutil/timeutil.h"

namespace db {

// The store's connections and dialect, owned by the store and shared by its repositories. The
// pool is null until the store's Init has connected.
struct Backend {
    Dialect dialect;
    std::unique_ptr<Pool> pool;
};

// The store's "no row" condition, one value so that callers can recognise it by identity.
const errs::Error& ErrNoRows();

// A column's text as a number: the whole text must be one, in range of `T`; NULL is not.
template <class T>
bool ColumnNumber(const std::optional<std::string>& text, T& out) {
    if (!text) return false;
    const auto r = std::from_chars(text->data(), text->data() + text->size(), out);
    return r.ec == std::errc() && r.ptr == text->data() + text->size();
}

// A timestamp read from a nullable DATETIME column.
struct NullTime {
    timeutil::Time Time;
    bool Valid = false;

    // A value as the driver hands it over: bytes, a timestamp, or something else (NULL included).
    using Source = std::variant<std::nullptr_t, std::string, timeutil::Time, int64_t>;
    errs::Error Scan(const Source& value);
};

// Table names that are not fixed names of the schema: non-empty, ASCII letters, digits and "_".
bool ValidTableName(std::string_view name);
// The refusal of a name that breaks the rule above; no statement has run.
errs::Error BadTableNameError(std::string_view name);
// The file table of a volume: "v2_vol_" and the volume id without "-".
std::string FileTableName(std::string_view volumeID);

}  // namespace db
