#pragma once
// Scan runs: an agent's run started or stopped on request or at the times of its schedule. A start
// records the run, tells the agent and marks the run failed when the agent cannot be told; a stop
// asks the agent to end its running job.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "agentclient/agentclient.h"
#include "db/db.h"
#include "errs/errs.h"
#include "listener/scheduling.h"
#include "timeutil/timeutil.h"
#include "zkstore/zkstore.h"

namespace listener {

// What a start reads from the configuration store.
struct RunSettings {
    // The agent's own scanner settings, by its host (`exists` false when it has none).
    std::function<errs::Result<zkstore::ScanInfo>(std::string_view host)> agentSettings;
    std::function<errs::Result<zkstore::ScanInfo>()> defaultSettings;
    std::function<errs::Result<zkstore::MediaVolume>()> mediaVolume;
};
RunSettings StoredRunSettings(zkstore::Store& zk);

// Whether the agent is to check media: the configured media server's registered host is the
// agent's host. Never when either is empty.
bool toCheckMedia(db::SqlDb& db, std::string_view mediaServerName, std::string_view agentHost);

class ScanRuns : public RunControl {
  public:
    ScanRuns(db::SqlDb& db, AgentSchedules& schedules, const agentclient::AgentClient& agents,
             RunSettings settings, timeutil::Clock clock)
        : db_(db),
          schedules_(schedules),
          agents_(agents),
          settings_(std::move(settings)),
          clock_(std::move(clock)) {}

    errs::Error StartRunByHostName(std::string_view host, bool scheduled);
    errs::Error StopRunByHostName(std::string_view host, const timeutil::Time& t, bool scheduled);
    errs::Error StartRun(uint32_t resid, bool scheduled) override;
    errs::Error StopRun(uint32_t resid, const timeutil::Time& t, bool scheduled) override;

  private:
    int64_t Now() const;
    // Ends a run the agent was not told about: "failed", with the reason.
    void MarkFailed(uint32_t scannerRunID, const errs::Error& reason);
    // The check for a running run and the insert of a new one are made under the agent's lock, so
    // that two starts at once cannot both start a run. Never held across a call to the agent.
    std::mutex& AgentLock(uint32_t resid) { return agentLocks_[resid % agentLocks_.size()]; }

    db::SqlDb& db_;
    AgentSchedules& schedules_;
    const agentclient::AgentClient& agents_;
    RunSettings settings_;
    timeutil::Clock clock_;
    std::array<std::mutex, 64> agentLocks_;
};

}  // namespace listener
