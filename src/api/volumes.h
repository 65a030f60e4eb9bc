#pragma once
// The routes that open and skip a volume's scan: VolumeSummary, "/api/v2/collector/volumesummary",
// which answers the checkpoint; VolumeSummaryV1, "/api/v1/collector/volumesummary", which assigns
// the run ids itself; and SkipVolume, "/api/v2/collector/skipvolume". Each forwards the summary to
// the aggregator under "volumeSummary".

#include "listener/volumes.h"
#include "rest/rest.h"

namespace db {
class SqlDb;
}
namespace mq {
class Producer;
}
namespace ingest {
class Pipeline;
}

namespace api {

class VolumeSummaryHandler : public rest::RestHandler {
  public:
    // `chunks` takes the full scan's table reset in its turn among the volume's chunks; without it
    // the table is reset at once.
    VolumeSummaryHandler(db::SqlDb* store, mq::Producer* producer, ingest::Pipeline* chunks)
        : store_(store), producer_(producer), chunks_(chunks) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::SqlDb* store_;
    mq::Producer* producer_;
    ingest::Pipeline* chunks_;
};

class VolumeSummaryV1Handler : public rest::RestHandler {
  public:
    VolumeSummaryV1Handler(db::SqlDb* store, mq::Producer* producer, listener::AgentIDLookup agentID)
        : store_(store), producer_(producer), agentID_(std::move(agentID)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::SqlDb* store_;
    mq::Producer* producer_;
    listener::AgentIDLookup agentID_;
};

class SkipVolumeHandler : public rest::RestHandler {
  public:
    SkipVolumeHandler(db::SqlDb* store, mq::Producer* producer) : store_(store), producer_(producer) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    db::SqlDb* store_;
    mq::Producer* producer_;
};

}  // namespace api
