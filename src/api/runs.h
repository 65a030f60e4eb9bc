#pragma once
// The run routes: UpdateScannerRun, "/api/v2/collector/updatescannerrun", through which an agent
// reports its run's end; GetScannerRunStatus, "/api/v1/collector/getscannerrunstatus", the status of
// one run; and GetAllAgentScanStatus, "/api/v1/collector/getallagentscantatus", the newest run of
// every agent.

#include <memory>

#include "cal/cal.h"
#include "rest/rest.h"

namespace api {

class UpdateScannerRun : public rest::RestHandler {
  public:
    explicit UpdateScannerRun(std::shared_ptr<cal::CAL> cal) : cal_(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
};

class GetScannerRunStatus : public rest::RestHandler {
  public:
    explicit GetScannerRunStatus(std::shared_ptr<cal::CAL> cal) : cal_(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
};

class GetAllAgentScanStatus : public rest::RestHandler {
  public:
    explicit GetAllAgentScanStatus(std::shared_ptr<cal::CAL> cal) : cal_(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
};

}  // namespace api
