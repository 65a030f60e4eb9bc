/*
 * Supplies the expected route-to-permission table as one shared constant, for tests to compare
 * with a table the code builds.
 */
#pragma once
// The product's access table as the authentication service publishes it for the collector's routes,
// written out here so that a table derived by the code can be held against it.

#include "tokencheck/tokencheck.h"

namespace testsupport {

// The table is built on the first call, which C++ makes thread-safe, and it lives until the
// program ends, so callers may keep the reference. Being inline, the function shares one table
// among all the test sources that include it.
inline const tokencheck::AccessTable& ProductAccessTable() {
    // Each key is a full path including its version. A route served under both v1 and v2, such as
    // volstatus, therefore needs two rows, and changing one leaves the other as it was. Keys must
    // match the derived ones character for character.
    static const tokencheck::AccessTable table = {
        {"/api/v1/collector/detaileddata", {"f", "server"}},
        {"/api/v1/collector/updatestatus", {"f", "server"}},
        {"/api/v1/collector/volstatus", {"f", "server"}},
        {"/api/v1/collector/volumesummary", {"f", "server"}},
        {"/api/v1/collector/getallagentscantatus", {"f", "readadmin"}},
        {"/api/v1/collector/getscannerrunstatus", {"f", "readadmin"}},
        {"/api/v1/collector/scnrstart", {"f", "executeadmin"}},
        {"/api/v1/collector/scnrstop", {"f", "executeadmin"}},
        {"/api/v1/collector/getallscncfg", {"f", "readadmin"}},
        {"/api/v1/collector/getdefscncfg", {"f", "readadmin"}},
        {"/api/v1/collector/setdefscncfg", {"f", "rootadmin"}},
        {"/api/v1/collector/setagtscncfg", {"f", "rootadmin"}},
        {"/api/v1/collector/getagtscncfg", {"f", "readadmin"}},
        {"/api/v1/collector/delagtscncfg", {"f", "rootadmin"}},
        {"/api/v1/collector/removeepoch", {"f", "server"}},
        {"/api/v2/collector/detaileddata", {"f", "server"}},
        {"/api/v2/collector/isalive", {"f", "readadmin"}},
        {"/api/v2/collector/scnregsiter", {"f", "server"}},
        {"/api/v2/collector/setepoch", {"f", "server"}},
        {"/api/v2/collector/removeepoch", {"f", "server"}},
        {"/api/v2/collector/updatescannerrun", {"f", "server"}},
        {"/api/v2/collector/updatestatus", {"f", "server"}},
        {"/api/v2/collector/volstatus", {"f", "server"}},
        {"/api/v2/collector/skipvolume", {"f", "server"}},
        {"/api/v2/collector/volumesummary", {"f", "server"}},
    };
    return table;
}

}  // namespace testsupport
