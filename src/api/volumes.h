#pragma once
// The routes that open and skip a volume's scan: VolumeSummary, "/api/v2/collector/volumesummary",
// which answers the checkpoint; VolumeSummaryV1, "/api/v1/collector/volumesummary", which assigns
// the run ids itself; and SkipVolume, "/api/v2/collector/skipvolume". Each forwards the summary to
// the aggregator under "volumeSummary".

#include <memory>

#include "cal/cal.h"
#include "listener/volumes.h"
#include "rest/rest.h"

namespace api {

class VolumeSummaryHandler : public rest::RestHandler {
  public:
    explicit VolumeSummaryHandler(std::shared_ptr<cal::CAL> cal) : cal_(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
};

class VolumeSummaryV1Handler : public rest::RestHandler {
  public:
    VolumeSummaryV1Handler(std::shared_ptr<cal::CAL> cal, listener::AgentIDLookup agentID)
        : cal_(std::move(cal)), agentID_(std::move(agentID)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
    listener::AgentIDLookup agentID_;
};

class SkipVolumeHandler : public rest::RestHandler {
  public:
    explicit SkipVolumeHandler(std::shared_ptr<cal::CAL> cal) : cal_(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
};

}  // namespace api
