#pragma once
// The epoch routes: SetEpochHandler, "/api/v2/collector/setepoch", and RemoveEpochHandler,
// "/api/v1/collector/removeepoch".

#include "rest/rest.h"

namespace db {
class SqlDb;
}
namespace mq {
class Producer;
}

namespace api {

class SetEpochHandler : public rest::RestHandler {
  public:
    SetEpochHandler(db::SqlDb* store, mq::Producer* producer) : store_(store), producer_(producer) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::SqlDb* store_;
    mq::Producer* producer_;
};

class RemoveEpochHandler : public rest::RestHandler {
  public:
    explicit RemoveEpochHandler(db::SqlDb* store) : store_(store) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::SqlDb* store_;
};

}  // namespace api
