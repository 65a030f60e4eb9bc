#pragma once
// The epoch pairs of the volumes (epochinfo): the checkpoint each agent sets and gets back with its
// next volume summary.

#include <string>
#include <string_view>

#include "db/common.h"
#include "errs/errs.h"
#include "model/records.h"

namespace db {

class EpochStore {
  public:
    explicit EpochStore(Backend& backend) : b_(backend) {}
    EpochStore(const EpochStore&) = delete;
    EpochStore& operator=(const EpochStore&) = delete;

    // A volume's epoch pair, the checkpoint its agent gets back; no row gives two empty texts.
    errs::Result<model::EpochInfo> GetEpoch(std::string_view volumeID);
    // Creates or overwrites the pair in one statement, so that two first sets of a volume at once
    // both succeed. A text longer than the column is refused before the statement.
    errs::Error UpdateEpochInfo(std::string_view active, std::string_view inactive,
                                std::string_view volumeID);
    errs::Error DeleteEpochByVolume(std::string_view volumeID);
    // The dialect's upsert of an epoch pair (for tests of the SQL Server text).
    std::string EpochUpsertStatement() const;

  private:
    Backend& b_;
};

}  // namespace db
