/*
 * Hands a volume's epoch update or removal to the store and keeps no state; a store error comes
 * back through DBAccessFailed, which has already logged it.
 */
#include "listener/epochs.h"

#include "listener/errors.h"

namespace listener {

errs::Error UpdateEpochInVolSummaryTable(db::EpochStore& store, std::string_view active,
                                         std::string_view inactive, std::string_view volumeID) {
    if (auto err = store.UpdateEpochInfo(active, inactive, volumeID)) {
        return DBAccessFailed("Error while trying to update epoch into volume Summary Table %v\n", err);
    }
    return nullptr;
}

errs::Error RemoveEpoch(db::EpochStore& store, std::string_view volumeID) {
    if (auto err = store.DeleteEpochByVolume(volumeID)) {
        return DBAccessFailed("Error while trying to remove epoch from epoch info %v\n", err);
    }
    // An Error made from nullptr tests false, so callers can check this result as the store's is
    // checked above.
    return nullptr;
}

}  // namespace listener
