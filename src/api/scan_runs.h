#pragma once
// StartScannerRun, "/api/v1/collector/scnrstart", and StopScannerRun, "/api/v1/collector/scnrstop":
// an operator starts or stops the run of the agent registered with the host named in the body.

#include "listener/runs.h"
#include "rest/rest.h"

namespace api {

class StartScannerRunHandler : public rest::RestHandler {
  public:
    explicit StartScannerRunHandler(listener::ScanRuns& runs) : runs_(runs) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    listener::ScanRuns& runs_;
};

class StopScannerRunHandler : public rest::RestHandler {
  public:
    explicit StopScannerRunHandler(listener::ScanRuns& runs) : runs_(runs) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    listener::ScanRuns& runs_;
};

}  // namespace api
