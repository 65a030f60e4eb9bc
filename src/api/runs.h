#pragma once
// The run routes: UpdateScannerRun, "/api/v2/collector/updatescannerrun", through which an agent
// reports its run's end; GetScannerRunStatus, "/api/v1/collector/getscannerrunstatus", the status of
// one run; and GetAllAgentScanStatus, "/api/v1/collector/getallagentscantatus", the newest run of
// every agent.

#include "rest/rest.h"

namespace db {
class ScanStore;
}
namespace mq {
class Producer;
}

namespace api {

class UpdateScannerRun : public rest::RestHandler {
  public:
    explicit UpdateScannerRun(db::ScanStore* store) : store_(store) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::ScanStore* store_;
};

class GetScannerRunStatus : public rest::RestHandler {
  public:
    explicit GetScannerRunStatus(db::ScanStore* store) : store_(store) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::ScanStore* store_;
};

class GetAllAgentScanStatus : public rest::RestHandler {
  public:
    explicit GetAllAgentScanStatus(db::ScanStore* store) : store_(store) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::ScanStore* store_;
};

}  // namespace api
