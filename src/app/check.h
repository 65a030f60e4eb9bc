#pragma once
// The check an operator (or systemd's ExecStartPre) runs before a start: the service's settings,
// TLS files and key files, read as the service reads them, and its peers (ZooKeeper, the database,
// the brokers) reached through the same modules as its start reaches them, without serving and
// without creating or writing anything.

#include <chrono>
#include <ostream>

#include "config/config.h"
#include "errs/errs.h"

namespace app {

// How long the check waits on each peer. ZooKeeper is given the store's own attempts (three of 3 s
// each, then up to 10 s for the authentication); the database and the brokers one attempt each.
inline constexpr std::chrono::seconds kCheckDatabaseLoginTimeout{10};
inline constexpr std::chrono::seconds kCheckBrokerWait{10};

// Writes one line per check to `out`, "ok <what>: <detail>" or "FAILED <what>: <why>", and stops at
// the first that fails. Returns the exit status: 0 when all passed, else 1. `httpInit` is the
// result of the HTTP clients' global set-up, made before any thread started. The modules' own log
// lines go to standard error at the error level.
int Check(const config::Loaded& loaded, errs::Error httpInit, std::ostream& out);

}  // namespace app
