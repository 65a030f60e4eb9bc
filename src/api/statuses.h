#pragma once
// The status routes: StatusSummary, "/api/v2/collector/volstatus", which stores a volume's status
// in a run, and UpdateStatusSummary, "/api/v2/collector/updatestatus", which changes it, both
// forwarding the body as the agent sent it; and their older forms under "/api/v1/collector/",
// which find the run ids themselves and forward the completed status.

#include "listener/volumes.h"
#include "rest/rest.h"

namespace db {
class SqlDb;
}
namespace mq {
class Producer;
}

namespace api {

class StatusSummaryHandler : public rest::RestHandler {
  public:
    StatusSummaryHandler(db::SqlDb* store, mq::Producer* producer) : store_(store), producer_(producer) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::SqlDb* store_;
    mq::Producer* producer_;
};

class UpdateStatusSummaryHandler : public rest::RestHandler {
  public:
    UpdateStatusSummaryHandler(db::SqlDb* store, mq::Producer* producer)
        : store_(store), producer_(producer) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::SqlDb* store_;
    mq::Producer* producer_;
};

class StatusSummaryV1 : public rest::RestHandler {
  public:
    StatusSummaryV1(db::SqlDb* store, mq::Producer* producer, listener::AgentIDLookup agentID)
        : store_(store), producer_(producer), agentID_(std::move(agentID)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::SqlDb* store_;
    mq::Producer* producer_;
    listener::AgentIDLookup agentID_;
};

class UpdateStatusSummaryV1 : public rest::RestHandler {
  public:
    UpdateStatusSummaryV1(db::SqlDb* store, mq::Producer* producer) : store_(store), producer_(producer) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::SqlDb* store_;
    mq::Producer* producer_;
};

}  // namespace api
