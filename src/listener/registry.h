#pragma once
// How agents come into the agent table: registration by the agents themselves, registration of an
// agent the policy service knows when it first reports, and the start-up repair of rows without a
// domain name.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/agents.h"
#include "errs/errs.h"
#include "listener/policy.h"
#include "model/records.h"
#include "schedule/schedule.h"
#include "schedule/scheduler.h"
#include "timeutil/timeutil.h"
#include "zkstore/zkstore.h"

namespace listener {

// What registration takes from the default scanner settings.
struct RegistrationDefaults {
    schedule::ScheduleT schedule;
    std::string incrementalScan;  // "no" makes an agent's scans full ones
};
// Reads the default scanner settings; no value when they are not stored.
using DefaultsReader = std::function<errs::Result<std::optional<RegistrationDefaults>>()>;
// The default scanner settings as the configuration store holds them.
DefaultsReader StoredDefaults(zkstore::Store& zk);

class Registry {
  public:
    Registry(db::AgentStore& agents, const PolicyClient& policy, schedule::Scheduler& scheduler,
             DefaultsReader defaults, timeutil::Clock clock)
        : agents_(agents),
          policy_(policy),
          scheduler_(scheduler),
          defaults_(std::move(defaults)),
          clock_(std::move(clock)) {}

    errs::Error RegisterAgent(model::ServerMetadataJSON agent);
    // The agent's resid; an agent the table does not hold but the policy service knows is added
    // (without a schedule). ErrUnknownAgent, by identity, when neither knows the name.
    errs::Result<uint32_t> getAgentID(std::string_view name);
    errs::Error CheckMissingFDN();

  private:
    db::AgentStore& agents_;
    const PolicyClient& policy_;
    schedule::Scheduler& scheduler_;
    DefaultsReader defaults_;
    timeutil::Clock clock_;
};

}  // namespace listener
