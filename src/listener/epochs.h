#pragma once
// A volume's epoch pair, as its agent sets and removes it.

#include <string_view>

#include "db/epochs.h"
#include "errs/errs.h"

namespace listener {

errs::Error UpdateEpochInVolSummaryTable(db::EpochStore& store, std::string_view active,
                                         std::string_view inactive, std::string_view volumeID);
errs::Error RemoveEpoch(db::EpochStore& store, std::string_view volumeID);

}  // namespace listener
