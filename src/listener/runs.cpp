/*
 * Starts and stops scan runs, keeping the run history, the agent and the schedule in step. A start
 * checks for a running run and records a new one under a lock, then reads the settings, calls the
 * agent and, if the scheduler asked for it, moves the schedule on. Once the run is recorded,
 * failed settings or a failed call to the agent must end it through MarkFailed, because a run left
 * as running blocks later starts. A stop finds the running run and passes its ID to the agent.
 */
#include "listener/runs.h"

#include "logging/logging.h"

namespace listener {

namespace {

const logging::LogFields kPolicyInit{"POLICY", "INIT", {}};
const logging::LogFields kInit{"COLLECTOR", "INIT", {}};

std::string AgentAddress(const model::ServerMetadataJSON& agent) { return agent.Host + ":" + agent.Port; }

}  // namespace

// All three functions hold a reference to zk, which must therefore outlive the returned settings.
// Nothing is read until a start calls them.
RunSettings StoredRunSettings(zkstore::Store& zk) {
    return {
        [&zk](std::string_view host) { return zk.GetAgtScanInfobyName(host); },
        [&zk] { return zk.GetDefaultScanInfo(); },
        [&zk] { return zk.GetMediaVolume(); },
    };
}

bool toCheckMedia(db::SqlDb& db, std::string_view mediaServerName, std::string_view agentHost) {
    // An empty name would match an agent registered without one, and an empty host any such row.
    if (mediaServerName.empty() || agentHost.empty()) return false;
    // A media server that cannot be looked up means no media check, not a failed start.
    auto [host, err] = db.Agents().GetHostFromName(mediaServerName);
    if (err) return false;
    return host == agentHost;
}

int64_t ScanRuns::Now() const { return clock_().Unix(); }

// Each value set here goes with its own RequiresModification flag. The clock is read once, so the
// end time and the last update time are equal.
void ScanRuns::MarkFailed(uint32_t scannerRunID, const errs::Error& reason) {
    model::ScannerRunUpdate update;
    update.ScannerRunID = scannerRunID;
    update.StatusRequiresModification = true;
    update.Status = "failed";
    update.LastUpdateTimeRequiresModification = true;
    update.LastUpdatedTime = Now();
    update.DescriptionRequiresModification = true;
    update.Description = reason.Text();
    update.EndTimeRequiresModification = true;
    update.EndTime = update.LastUpdatedTime;
    db_.Scans().UpdateScannerRunHistoryWithParams(update);
}

// Only translates the host to a resid; all checks and the locking are in StartRun.
errs::Error ScanRuns::StartRunByHostName(std::string_view host, bool scheduled) {
    auto [resid, err] = db_.Agents().GetResIdByHost(host);
    if (err) {
        kInit.WithStatus(err).Errorf("Error getting resource id %v", err);
        return err;
    }
    return StartRun(resid, scheduled);
}

errs::Error ScanRuns::StartRun(uint32_t resid, bool scheduled) {
    auto [agent, agentErr] = db_.Agents().GetAgentByResId(resid);
    if (agentErr) {
        kPolicyInit.WithStatus(agentErr).Errorf("%v", agentErr);
        return agentErr;
    }
    uint32_t runID = 0;
    json::Map<model::VolumeScanInfoRequestT> previous;
    {
        // The lock covers the check, the read of the last volumes and the insert, and is released
        // before the settings are read and the agent is called. Locks are shared by remainder:
        // with 64 of them, resid 1 and resid 65 use the same one and merely wait for each other.
        std::lock_guard lock(AgentLock(resid));
        auto [running, runningErr] = db_.Scans().GetScanStatusOnAgent(resid, "running");
        if (runningErr) {
            kPolicyInit.WithStatus(runningErr).Error("Error while trying to find run status");
            return runningErr;
        }
        // A run already going is no error. A scheduled start still moves the schedule on, while a
        // manual one returns success without doing anything.
        if (running != 0) {
            kPolicyInit.Errorf("Scan Job already running for resid: %d", resid);
            return scheduled ? schedules_.ModifyScheduleForStart(agent) : errs::Error{};
        }
        // Read before the insert, so that a failure here leaves no recorded run to mark as failed.
        auto [volumes, volumesErr] = db_.Scans().GetLastScannedVolumes(resid);
        kInit.Debugf("Getting last scanned volumes: %d as %v", resid, volumes);
        if (volumesErr) {
            kInit.WithStatus(volumesErr)
                .Errorf("Error getting summary of last scanned volumes %v for resource %d", volumesErr,
                        resid);
            return volumesErr;
        }
        previous = std::move(volumes);
        auto [id, addErr] = db_.Scans().AddToRunHistory(resid, scheduled ? "scheduler" : "manual");
        kInit.Debugf("Scan Job for resid: %d is %v", resid, id);
        if (addErr) {
            kInit.WithStatus(addErr).Errorf("Error while inserting scan in run history %d %v", resid, addErr);
            return addErr;
        }
        runID = id;
    }

    auto [own, ownErr] = settings_.agentSettings(agent.Host);
    errs::Result<zkstore::ScanInfo> settings{own, ownErr};
    // The defaults stand in only for settings that are absent. When the agent's own settings
    // cannot be read, the start fails rather than run with settings that may not be the agent's.
    if (!ownErr && !own.exists) {
        kInit.Debugf("agent specific setting for %s missing, falling back to default", agent.Host);
        settings = settings_.defaultSettings();
    }
    kInit.Debugf("The setting for agent %s is %v", agent.Host, settings.value.info);
    if (settings.err) {
        kInit.WithStatus(settings.err)
            .Errorf("Error while starting scan on server %d: %v", resid, settings.err);
        // No agent job will ever report on this run: left "running", it would refuse every start.
        MarkFailed(runID, settings.err);
        return settings.err;
    }
    // Only "yes" makes the run incremental; "no", an empty value or anything else gives a full
    // one.
    const bool incremental = settings.value.info.IncrementalScan == "yes";
    db_.Scans().UpdateScannerRunHistoryWithRunType(runID, incremental);

    auto [media, mediaErr] = settings_.mediaVolume();
    // Unreadable media settings do not stop the scan: they are emptied, and an empty server name
    // makes toCheckMedia return false.
    if (mediaErr) media = {};
    const bool checkMedia = toCheckMedia(db_, media.serverName, agent.Host);

    if (errs::Error err = agents_.StartScanRun(AgentAddress(agent), runID, incremental, std::move(previous),
                                               checkMedia, media.path)) {
        kInit.WithStatus(err).Errorf(
            "Could not initiate scan run on scanner: %s with error %v , marking job as failed", agent.Host,
            err);
        MarkFailed(runID, err);
        return err;
    }
    // Done last, once the agent has accepted the run. A failure here is returned, but the run is
    // not marked failed, since the agent is already working on it.
    if (scheduled) {
        if (errs::Error err = schedules_.ModifyScheduleForStart(agent)) {
            kInit.WithStatus(err).Errorf("Error while modifying start schedule for resid %d ", resid);
            return err;
        }
    }
    return {};
}

errs::Error ScanRuns::StopRunByHostName(std::string_view host, const timeutil::Time& t, bool scheduled) {
    auto [resid, err] = db_.Agents().GetResIdByHost(host);
    if (err) {
        kPolicyInit.WithStatus(err).Errorf("%v", err);
        return err;
    }
    return StopRun(resid, t, scheduled);
}

// Leaves the run's history row as it is: the agent is only asked to stop.
errs::Error ScanRuns::StopRun(uint32_t resid, const timeutil::Time& t, bool scheduled) {
    auto [agent, agentErr] = db_.Agents().GetAgentByResId(resid);
    if (agentErr) {
        kPolicyInit.WithStatus(agentErr).Errorf("%v", agentErr);
        return agentErr;
    }
    auto [running, runningErr] = db_.Scans().GetScanStatusOnAgent(resid, "running");
    if (runningErr) {
        kPolicyInit.WithStatus(runningErr).Error("Error while trying to find run status");
        return runningErr;
    }
    // 0 stands for no running run. A scheduled stop still moves the schedule on, so a scan that
    // finished early does not hold it back.
    if (running == 0) {
        kPolicyInit.Errorf("Attempting to stop a non running Scan Job for resid: %d", resid);
        return scheduled ? schedules_.ModifyScheduleForStop(agent, t) : errs::Error{};
    }
    logging::LogFields{"COLLECTOR", "HANDLER", {}}.Debug("Submitted stop scan run to agent %u, %u", resid,
                                                         running);
    // On failure the schedule is left unmoved and the run keeps its status.
    if (errs::Error err = agents_.StopScanRun(AgentAddress(agent), running)) {
        kPolicyInit.WithStatus(err).Errorf("Error while stopping scan on server %d: %v", resid, err);
        return err;
    }
    if (!scheduled) return {};
    if (errs::Error err = schedules_.ModifyScheduleForStop(agent, t)) {
        kInit.WithStatus(err).Errorf("Error while modifying stop schedule for resid %d ", resid);
        return err;
    }
    return {};
}

}  // namespace listener
