/*
 * Brings agents into the agent table and, when they register themselves, into the scheduler too.
 * RegisterAgent works from the stored default settings: it computes the run times first, then adds
 * the row, then the scheduler entry, so a schedule that cannot be used leaves nothing behind.
 * getAgentID looks an agent up by name and adds a missing one from the policy service's answer,
 * without a scheduler entry. CheckMissingFDN asks the same service for absent domain names.
 */
#include "listener/registry.h"

#include "listener/errors.h"
#include "listener/scheduling.h"
#include "listener/settings.h"
#include "logging/logging.h"

namespace listener {

namespace {

const logging::LogFields kInit{"POLICY", "INIT", {}};
const logging::LogFields kExecute{"POLICY", "EXECUTE", {}};
const logging::LogFields kCollectorExecute{"COLLECTOR", "EXECUTE", {}};

// Given to agents without regular runs, together with NeverTime for both the next run and the next
// stop.
const schedule::ScheduleT kNoSchedule{"none", "", "", ""};

// Logs the message under the cause's status, then wraps the cause, so callers get
// ErrInvalidInputFormat with the original error still attached.
errs::Error Invalid(std::string message, errs::Error cause) {
    kCollectorExecute.WithStatus(cause).Errorf("%s", message);
    return errs::New(errs::ErrInvalidInputFormat, std::move(message), std::move(cause));
}

}  // namespace

// The reader keeps a reference to zk and asks it again at each call, so zk must outlive the reader
// and changed defaults apply from the next registration on.
DefaultsReader StoredDefaults(zkstore::Store& zk) {
    return [&zk]() -> errs::Result<std::optional<RegistrationDefaults>> {
        auto [stored, err] = zk.GetDefaultScanInfo();
        if (err) return {std::nullopt, err};
        if (!stored.exists) return {std::nullopt, {}};
        return {RegistrationDefaults{stored.info.Schedule, stored.info.IncrementalScan}, {}};
    };
}

errs::Error Registry::RegisterAgent(model::ServerMetadataJSON agent) {
    auto [defaults, readErr] = defaults_();
    // Absent defaults become an error here, so one branch ends both cases and defaults can be
    // dereferenced below.
    if (!readErr && !defaults) readErr = errs::NewText("default scanner schedule not found in ZK");
    if (readErr) {
        kInit.WithStatus(readErr).Errorf("Error while getting default scanner schedule from ZK: %v", readErr);
        return readErr;
    }
    // Any value but "no" counts as incremental, an empty one included.
    agent.IsIncremental = defaults->incrementalScan != "no";
    if (agent.IsServer) {
        agent.Schedule = defaults->schedule;
        // A schedule the agent table could not give back would cost the agent its place in the
        // scheduler at the next start.
        if (auto err = CheckStorableSchedule("new", agent.Schedule)) {
            kInit.WithStatus(err).Errorf("Error while computing next run time from schedule %+v: %v",
                                         agent.Schedule, err);
            return err;
        }
        // The trigger time comes first because the stop time is computed from it and the
        // schedule's Duration.
        auto [next, nextErr] = schedule::CalcNextFutureTriggerTime("new", agent.Schedule, false, clock_);
        if (nextErr) {
            kInit.WithStatus(nextErr).Errorf("Error while computing next run time from schedule %+v: %v",
                                             agent.Schedule, nextErr);
            return nextErr;
        }
        auto [stop, stopErr] = schedule::CalcNextStopRunTimeForSchedule("new", next, agent.Schedule.Duration);
        if (stopErr) {
            kInit.WithStatus(stopErr).Errorf("Error while computing next stop time from schedule %+v: %v",
                                             agent.Schedule, stopErr);
            return stopErr;
        }
        agent.NextRunTime = next;
        agent.NextStopTime = stop;
    } else {
        agent.Schedule = kNoSchedule;
        agent.NextRunTime = schedule::NeverTime;
        agent.NextStopTime = schedule::NeverTime;
    }
    auto [added, addErr] = agents_.AddAgent(agent);
    // Registering again counts as success. The return comes before AddNewSchedule, so a repeated
    // request does not touch the scheduler.
    if (addErr == model::ErrAgentAlreadyRegistered) {
        kInit.Debugf("%v", addErr);
        return nullptr;
    }
    if (addErr) {
        kInit.WithStatus(addErr).Errorf("Error while trying to insert agent to DB: %v", addErr);
        return addErr;
    }
    // An agent that moved to another host keeps its stored row but for the host, so its one entry
    // follows the stored schedule, not the one just computed from the request.
    schedule::NextTimes times{agent.NextRunTime, agent.NextStopTime};
    // Failing to read the stored times is not fatal: the times computed above then stand.
    if (auto [stored, storedErr] = NextRegularTimes(agents_, clock_, added.ID); !storedErr) times = stored;
    kExecute.Debugf("Adding a new schedule %d with trigger time %s and stop time %s", added.ID, times.trigger,
                    times.stop);
    return scheduler_.AddNewSchedule(added.ID, times.trigger, times.stop);
}

errs::Result<uint32_t> Registry::getAgentID(std::string_view name) {
    // Any error from the lookup, not just a missing row, sends the question on to the policy
    // service.
    if (auto [resid, err] = agents_.GetAgentIdByName(name); !err) return {resid, {}};
    auto [found, policyErr] = policy_.GetAgentFromPolicy(name);
    if (policyErr == ErrUnknownAgent) return {0, ErrUnknownAgent};
    if (policyErr) {
        kCollectorExecute.WithStatus(policyErr).Errorf("%s", policyErr.As<errs::ErrorT>() != nullptr
                                                                 ? policyErr.As<errs::ErrorT>()->Message()
                                                                 : policyErr.Text());
        return {0, policyErr};
    }

    const auto fail = [](errs::Error cause) {
        return errs::Result<uint32_t>{
            0, Invalid(gofmt::Sprintf("Unable to register agent in collector : %v", cause), cause)};
    };
    model::ServerMetadataJSON agent;
    agent.Name = found.Name;
    // Splits at the last colon: "node1:9000" gives "node1" and "9000", and earlier colons stay in
    // the host. Without a colon there is no port to call the agent on, so nothing is stored.
    const size_t colon = found.Host.rfind(':');
    if (colon == std::string::npos) return fail(errs::NewText("No port in host URI from policy"));
    agent.Host = found.Host.substr(0, colon);
    agent.Port = found.Host.substr(colon + 1);
    if (found.Fdn.empty()) return fail(errs::NewText("No fnd found in agent response from policy"));
    agent.FDN = found.Fdn;
    agent.IsCluster = found.IsCluster;
    // The default settings are not read on this path, and the scheduler is not told of the agent.
    agent.Schedule = kNoSchedule;
    agent.NextRunTime = schedule::NeverTime;
    agent.NextStopTime = schedule::NeverTime;
    auto [added, addErr] = agents_.AddAgent(agent);
    if (addErr) return fail(addErr);
    return {added.ID, {}};
}

// Works name by name and stops at the first failure other than an unknown agent. Rows updated
// before that keep their new domain name, so a later call has only the remaining ones to repair.
errs::Error Registry::CheckMissingFDN() {
    agents_.DeleteAllHostsIfEmptry();
    auto [names, err] = agents_.GetAgentFdnIsEmpty();
    if (err) return err;
    for (const auto& name : names) {
        kInit.Debugf("Agent %s has empty fdn hence fetching from policy ", name);
        auto [agent, policyErr] = policy_.GetAgentFromPolicy(name);
        if (policyErr == ErrUnknownAgent) {
            // A row the policy service has forgotten cannot be repaired; it must not keep the
            // service from starting.
            kInit.WithStatus(policyErr).Errorf(
                "Agent %s is not known to the policy service; its fdn stays empty", name);
            continue;
        }
        if (policyErr) return policyErr;
        kInit.Debugf("Agent %s fetched from policy and updating with fdn %s ", name, agent.Fdn);
        if (auto upErr = agents_.UpdateAgentFDN(agent.Fdn, name)) return upErr;
    }
    return nullptr;
}

}  // namespace listener
