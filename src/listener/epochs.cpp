#include "listener/epochs.h"

#include "logging/logging.h"

namespace listener {

namespace {

errs::Error Failed(const char* format, const errs::Error& cause) {
    errs::Error err = errs::New(errs::ErrDBAccessFailed, gofmt::Sprintf(format, cause), cause);
    logging::LogFields{"COLLECTOR", "EXECUTE", err}.Errorf(format, cause);
    return err;
}

}  // namespace

errs::Error UpdateEpochInVolSummaryTable(db::SqlDb& store, std::string_view active, std::string_view inactive,
                                         std::string_view volumeID) {
    if (auto err = store.UpdateEpochInfo(active, inactive, volumeID)) {
        return Failed("Error while trying to update epoch into volume Summary Table %v\n", err);
    }
    return nullptr;
}

errs::Error RemoveEpoch(db::SqlDb& store, std::string_view volumeID) {
    if (auto err = store.DeleteEpochByVolume(volumeID)) {
        return Failed("Error while trying to remove epoch from epoch info %v\n", err);
    }
    return nullptr;
}

}  // namespace listener
