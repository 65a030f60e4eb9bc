// The epoch pairs of the volumes: the checkpoint each agent sets and gets back with its next
// volume summary.

#include "db/epochs.h"

#include "logging/logging.h"

namespace db {

namespace {

const logging::LogFields kCreate{"COLLECTOR", "CREATE", {}};

// SQL Server's HOLDLOCK keeps the key range from the match to the insert, so a concurrent first set
// waits and then updates instead of failing on the key.
constexpr DialectText kEpochUpsert{
    "INSERT INTO epochinfo (activeepoch, inactiveepoch, volumeid) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE "
    "activeepoch=VALUES(activeepoch), inactiveepoch=VALUES(inactiveepoch)",
    "MERGE epochinfo WITH (HOLDLOCK) AS t USING (SELECT ? AS activeepoch, ? AS inactiveepoch, ? AS volumeid) "
    "AS s ON t.volumeid = s.volumeid WHEN MATCHED THEN UPDATE SET activeepoch = s.activeepoch, "
    "inactiveepoch = s.inactiveepoch WHEN NOT MATCHED THEN INSERT (activeepoch, inactiveepoch, volumeid) "
    "VALUES (s.activeepoch, s.inactiveepoch, s.volumeid);"};

// The width of the epoch columns.
constexpr size_t kEpochChars = 37;

errs::Error Failed(const std::string& message, const errs::Error& cause) {
    kCreate.WithStatus(cause).Errorf("%s: %v", message, cause);
    return errs::New(errs::ErrDBAccessFailed, message, cause);
}

}  // namespace

std::string EpochStore::EpochUpsertStatement() const { return std::string(b_.dialect.Text(kEpochUpsert)); }

errs::Result<model::EpochInfo> EpochStore::GetEpoch(std::string_view volumeID) {
    const Value args[] = {std::string(volumeID)};
    auto [rows, err] =
        b_.pool->Query("SELECT activeepoch, inactiveepoch FROM epochinfo WHERE volumeid=?", args);
    if (err) return {{}, Failed("failed to get epoch from volume summary table", err)};
    model::EpochInfo epoch;
    if (rows->Next()) {
        auto [active, activeErr] = rows->Text(0);
        auto [inactive, inactiveErr] = rows->Text(1);
        if (activeErr || inactiveErr) {
            return {
                {},
                Failed("failed to get epoch from volume summary table", activeErr ? activeErr : inactiveErr)};
        }
        epoch.Active = active.value_or("");
        epoch.Inactive = inactive.value_or("");
    } else if (rows->Err()) {
        return {{}, Failed("failed to get epoch from volume summary table", rows->Err())};
    }
    kCreate.Infof("Checkpoint update was successful.");
    return {epoch, {}};
}

errs::Error EpochStore::UpdateEpochInfo(std::string_view active, std::string_view inactive,
                                        std::string_view volumeID) {
    // A cut epoch would hand the agent a checkpoint it never set. Counted as code points in either
    // dialect.
    for (const std::string_view text : {active, inactive}) {
        if (const size_t n = ColumnChars(DatastoreType::MySQL, text); n > kEpochChars) {
            return Failed("epoch update into volume summary table failed",
                          errs::Errorf("epoch of %d characters is longer than the epochinfo table holds (%d)",
                                       n, kEpochChars));
        }
    }
    const Value args[] = {std::string(active), std::string(inactive), std::string(volumeID)};
    if (auto err = b_.pool->Exec(EpochUpsertStatement(), args).err) {
        return Failed("epoch update into volume summary table failed", err);
    }
    kCreate.Infof("epoch update was successful.");
    return nullptr;
}

errs::Error EpochStore::DeleteEpochByVolume(std::string_view volumeID) {
    const Value args[] = {std::string(volumeID)};
    if (auto err = b_.pool->Exec("DELETE FROM epochinfo WHERE volumeid=?", args).err) {
        return Failed("failed to delete epoch from volume summary table", err);
    }
    kCreate.Infof("Epoch deletion was successful.");
    return nullptr;
}

}  // namespace db
