// Which store failures the chunk pipeline waits out and which set a chunk aside.

#include <gtest/gtest.h>

#include <string>

#include "db/odbc.h"
#include "errs/errs.h"

namespace {

// Driver errors carry a SQLSTATE and a native number, and the cases need both. HY000 is the
// general state, so there the number has to tell; the query timeout has number 0, so there the
// state does.
TEST(Transient, DriverReportsAndTheirWrappers) {
    struct Case {
        const char* name;
        errs::Error err;
        bool want;
    };
    // Puts the cause two levels down, under two store codes. The same wrapping must give true for
    // a lost connection and false for a missing table, so the answer has to come from the cause
    // and not from the wrappers.
    const auto wrapped = [](errs::Error cause) {
        // As the store and the applier wrap a failed statement.
        return errs::Error(
            errs::New(errs::ErrDBUpdateFailed, "Error while populating fileinfo",
                      errs::New(errs::ErrDBAccessFailed, "Bulk Insert failed", std::move(cause))));
    };
    // The pool's own error and its imitation share code, text and wrapping and still need opposite
    // answers. An empty error is not transient.
    const Case cases[] = {
        {"connection lost", db::DriverError("08S01", 2013, "Lost connection"), true},
        {"server gone away", db::DriverError("HY000", 2006, "MySQL server has gone away"), true},
        {"no server on the socket", db::DriverError("HY000", 2002, "Can't connect"), true},
        {"refused", db::DriverError("HY000", 2003, "Can't connect to server"), true},
        {"deadlock", db::DriverError("40001", 1213, "Deadlock found"), true},
        {"lock wait", db::DriverError("HY000", 1205, "Lock wait timeout exceeded"), true},
        {"query timeout", db::DriverError("HYT00", 0, "Timeout expired"), true},
        {"statement time limit", db::DriverError("70100", 1969, "max_statement_time exceeded"), true},
        {"table missing", db::DriverError("42S02", 1146, "Table doesn't exist"), false},
        {"data too long", db::DriverError("22001", 1406, "Data too long"), false},
        {"wrapped connection loss", wrapped(db::DriverError("08S01", 2013, "Lost connection")), true},
        {"wrapped missing table", wrapped(db::DriverError("42S02", 1146, "Table doesn't exist")), false},
        {"no free pooled connection",
         wrapped(db::NoFreeConnection(errs::ErrDBAccessFailed, std::string(db::kNoFreeConnection) + "30 s")),
         true},
        // Told apart by what it is, not by what it says.
        {"a text like the pool's",
         wrapped(errs::New(errs::ErrDBAccessFailed, std::string(db::kNoFreeConnection) + "30 s")), false},
        {"plain text", errs::NewText("bad table name"), false},
        {"no error", errs::Error{}, false},
    };
    // A failed case is reported by name and the rest still run.
    for (const auto& c : cases) EXPECT_EQ(db::Transient(c.err), c.want) << c.name;
}

}  // namespace
