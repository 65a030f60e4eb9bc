#pragma once
// The epoch routes: SetEpochHandler, "/api/v2/collector/setepoch", and RemoveEpochHandler,
// "/api/v1/collector/removeepoch".

#include "rest/rest.h"

namespace db {
class EpochStore;
}
namespace mq {
class Producer;
}

namespace api {

class SetEpochHandler : public rest::RestHandler {
  public:
    SetEpochHandler(db::EpochStore* store, mq::Producer* producer) : store_(store), producer_(producer) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::EpochStore* store_;
    mq::Producer* producer_;
};

class RemoveEpochHandler : public rest::RestHandler {
  public:
    explicit RemoveEpochHandler(db::EpochStore* store) : store_(store) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::EpochStore* store_;
};

}  // namespace api
