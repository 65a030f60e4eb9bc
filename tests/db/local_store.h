#pragma once
// The SQL store on the local MariaDB, built the way the entry point builds it. The configuration
// tree is in memory and empty unless a test fills it, so the address and credentials are the
// fall-backs the stack exports (DB_URI, DB_USER, DB_PASS).

#include <string>
#include <utility>

#include "config/config.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "support/params.h"

namespace dbtest {

class LocalStore {
  public:
    LocalStore() = default;
    explicit LocalStore(testsupport::FakeParams tree) : params(std::move(tree)) {}
    // A store on a database of the test's own, which Init creates with the service's schema and
    // which goes with the store: fixtures that create, empty or migrate tables never touch the
    // stack's database, and leave nothing behind.
    explicit LocalStore(std::string database) : ownDatabase_(true) { settings.name = std::move(database); }
    ~LocalStore() {
        // Connections exist only once Init has accepted the name.
        if (ownDatabase_ && store.Connections())
            store.Connections()->Exec("DROP DATABASE IF EXISTS " + settings.name);
    }
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    errs::Error Init() { return store.Init(keys, settings); }

    // Read once for each store, as the service reads its environment once.
    config::DbSettings settings = config::Load(config::ProcessEnv()).settings.db;
    testsupport::FakeParams params;
    crypto::Keys keys{config::KeySettings{}, params, params.ServerKeys()};
    db::SqlDb store;

  private:
    bool ownDatabase_ = false;
};

}  // namespace dbtest
