#pragma once
// The agent table (scanner_agents): registration by domain name and host, the lookups of the
// scheduler and the run control, and the stored schedules with their next times.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/common.h"
#include "errs/errs.h"
#include "model/records.h"
#include "timeutil/timeutil.h"

namespace db {

class AgentStore {
  public:
    explicit AgentStore(Backend& backend) : b_(backend) {}
    AgentStore(const AgentStore&) = delete;
    AgentStore& operator=(const AgentStore&) = delete;

    // AddAgent answers model::ErrAgentAlreadyRegistered, with the stored ID, for an agent whose
    // FDN and host are both known already.
    errs::Result<model::ServerMetadataJSON> AddAgent(model::ServerMetadataJSON agent);
    errs::Result<model::ServerMetadataJSON> GetAgentByResId(uint32_t resid);
    // No row: 0 and ErrNoRows(), not logged.
    errs::Result<uint32_t> GetAgentIdByName(std::string_view name);
    errs::Result<uint32_t> GetResIdByHost(std::string_view host);
    errs::Result<uint32_t> GetResIdByPhysicalHost(std::string_view host);
    // No row: empty text and no error.
    errs::Result<std::string> GetHostFromName(std::string_view name);
    errs::Result<std::vector<std::string>> GetAgentFdnIsEmpty();
    errs::Error UpdateAgentFDN(std::string_view fdn, std::string_view name);
    errs::Error DeleteAllHostsIfEmptry();
    // Rows whose schedule does not decode are left out (and logged) rather than failing the call,
    // so that one bad row cannot stop the scheduler from being built.
    errs::Result<std::vector<model::ServerMetadataJSON>> GetAllResAndSchedule();
    errs::Error UpdateAgentScheduleById(uint32_t resid, const schedule::ScheduleT& sched,
                                        const timeutil::Time& nextRun, const timeutil::Time& nextStop);

    // The dialect's insert that also yields the new resid, built without a pool (for tests of the
    // SQL Server texts).
    std::string AgentInsertStatement() const;

    // The resids of the agents whose host is not in `hosts`, in the order the server returns them.
    errs::Result<std::vector<uint32_t>> GetUnconfiguredResID(const std::vector<std::string>& hosts);
    // Its statements: one without a host list, else one per batch of hosts within the dialect's
    // parameter limit; an agent is unconfigured when every batch returns it.
    std::vector<Batch> UnconfiguredResIDStatements(const std::vector<std::string>& hosts) const;

  private:
    Backend& b_;
};

}  // namespace db
