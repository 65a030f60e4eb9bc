#pragma once
// A volume's epoch pair, as its agent sets and removes it.

#include <string_view>

#include "db/db.h"
#include "errs/errs.h"

namespace listener {

errs::Error UpdateEpochInVolSummaryTable(db::SqlDb& store, std::string_view active, std::string_view inactive,
                                         std::string_view volumeID);
errs::Error RemoveEpoch(db::SqlDb& store, std::string_view volumeID);

}  // namespace listener
