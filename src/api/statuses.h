#pragma once
// The current status routes: StatusSummary, "/api/v2/collector/volstatus", which stores a
// volume's status in a run, and UpdateStatusSummary, "/api/v2/collector/updatestatus", which
// changes it. Both forward the body as the agent sent it.

#include <memory>

#include "cal/cal.h"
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

}  // namespace api
