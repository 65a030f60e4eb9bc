#pragma once
// The scanner settings behind the settings routes: the default and its propagation to every agent
// without settings of its own, and the checks made before a schedule is stored.

#include <cstdint>
#include <functional>
#include <string_view>

#include "db/agents.h"
#include "errs/errs.h"
#include "listener/policy.h"
#include "model/records.h"
#include "schedule/schedule.h"
#include "zkstore/zkstore.h"

namespace listener {

// Sets an agent's schedule in its row and in the scheduler (the scheduler's own operation).
using UpdateScheduleFn = std::function<errs::Error(uint32_t resid, const schedule::ScheduleT& schedule)>;
// The resid of a registered physical host.
using ResIdByHostFn = std::function<errs::Result<uint32_t>(std::string_view host)>;

// Refuses, with ErrInvalidSchedule, a schedule that would not survive the agent table: longer
// than its column, or one whose stored text would not decode or give next times. A schedule that
// cannot be read back costs the agent its place in the scheduler at the next start.
errs::Error CheckStorableSchedule(std::string_view label, const schedule::ScheduleT& sched);

// Whether a failed resid lookup means that the host is not registered, rather than that the look-up
// could not be made.
bool IsUnregisteredHost(const errs::Error& err);

// The agent table's resid of a physical host. An unknown host is looked up at the policy service
// and its domain name repaired, which helps only later calls: this one still fails.
errs::Result<uint32_t> GetPhysicalResourceIdByHostName(db::AgentStore& agents, const PolicyClient& policy,
                                                       std::string_view host);

class ScannerSettings {
  public:
    ScannerSettings(zkstore::Store& zk, db::AgentStore& agents, ResIdByHostFn resIdByHost,
                    UpdateScheduleFn updateSchedule)
        : zk_(zk),
          agents_(agents),
          resIdByHost_(std::move(resIdByHost)),
          updateSchedule_(std::move(updateSchedule)) {}

    errs::Result<model::AgtScanInfo> GetDefaultScannerSettings();
    // Stores the new default, then gives its schedule to every registered agent without settings
    // of its own. One agent that fails does not keep the others on the old schedule: the first
    // failure is returned once all were tried.
    errs::Error SetDefaultScannerSettings(const model::AgtScanInfo& info);

    zkstore::Store& Zk() { return zk_; }
    errs::Result<uint32_t> ResIdByHost(std::string_view host) const { return resIdByHost_(host); }
    errs::Error UpdateAgentScanSchedule(uint32_t resid, const schedule::ScheduleT& sched) const {
        return updateSchedule_(resid, sched);
    }

  private:
    zkstore::Store& zk_;
    db::AgentStore& agents_;
    ResIdByHostFn resIdByHost_;
    UpdateScheduleFn updateSchedule_;
};

}  // namespace listener
