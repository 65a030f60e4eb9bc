#pragma once
// The service's fixed schema and the upgrade's bookkeeping: creating the tables, the record of
// migration steps, and the helpers that look up, drop, empty, rename and count tables by name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/common.h"
#include "errs/errs.h"

namespace db {

// The fixed schema of a dialect, in creation order (for tests of the SQL Server texts).
std::vector<std::string> SchemaStatements(DatastoreType type);

class SchemaStore {
  public:
    explicit SchemaStore(Backend& backend) : b_(backend) {}
    SchemaStore(const SchemaStore&) = delete;
    SchemaStore& operator=(const SchemaStore&) = delete;

    // Creates the fixed tables that are missing; the store's Init runs it once it has connected.
    errs::Error CreateSchema();

    // Whether a table of that name exists in the service's database.
    errs::Result<bool> TableExists(std::string_view name);
    errs::Error DropTable(std::string_view name);
    errs::Error TruncateTable(std::string_view name);
    errs::Error RenameV1Table(std::string_view oldName, std::string_view newName);

    // The upgrade's record of the steps it has finished, kept in the table "migrationprogress"
    // until the upgrade is complete, so that a start after a failure resumes.
    errs::Result<std::vector<std::string>> GetMigrationSteps();
    errs::Error AddMigrationStep(std::string_view step);
    // The rows of a table, or of one volume's rows in it; for progress reports.
    errs::Result<int64_t> CountRows(std::string_view table, std::optional<std::string> volumeID = {});

  private:
    // Gives the fixed tables of an older database the character set new ones are made with.
    errs::Error ConvertToUtf8mb4();

    Backend& b_;
};

}  // namespace db
