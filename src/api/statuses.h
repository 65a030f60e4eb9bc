#pragma once
// The status routes: StatusSummary, "/api/v2/collector/volstatus", which stores a volume's status
// in a run, and UpdateStatusSummary, "/api/v2/collector/updatestatus", which changes it, both
// forwarding the body as the agent sent it; and their older forms under "/api/v1/collector/",
// which find the run ids themselves and forward the completed status.

#include <memory>

#include "cal/cal.h"
#include "listener/volumes.h"
#include "rest/rest.h"

namespace api {

class StatusSummaryHandler : public rest::RestHandler {
  public:
    explicit StatusSummaryHandler(std::shared_ptr<cal::CAL> cal) : cal_(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
};

class UpdateStatusSummaryHandler : public rest::RestHandler {
  public:
    explicit UpdateStatusSummaryHandler(std::shared_ptr<cal::CAL> cal) : cal_(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
};

class StatusSummaryV1 : public rest::RestHandler {
  public:
    StatusSummaryV1(std::shared_ptr<cal::CAL> cal, listener::AgentIDLookup agentID)
        : cal_(std::move(cal)), agentID_(std::move(agentID)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
    listener::AgentIDLookup agentID_;
};

class UpdateStatusSummaryV1 : public rest::RestHandler {
  public:
    explicit UpdateStatusSummaryV1(std::shared_ptr<cal::CAL> cal) : cal_(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
};

}  // namespace api
