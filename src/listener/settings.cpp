/*
 * Checks that a schedule can be stored, resolves host names to resids, and spreads new default
 * scanner settings to the agents without their own. SetDefaultScannerSettings checks the schedule,
 * stores the default in ZooKeeper, reads the keys of the configured agents there, asks the agent
 * table for all others and passes each of those to the update callback. The default is stored
 * before the agents are gone through, so an error from a later step does not mean that the old
 * default is still in place.
 */
#include "listener/settings.h"

#include "json/json.h"
#include "listener/errors.h"
#include "logging/logging.h"

namespace listener {

namespace {

const logging::LogFields kPolicyInit{"POLICY", "INIT", {}};

// The width of the agent table's schedule column.
constexpr size_t kScheduleColumnChars = 256;

// Searches the error and, depth first, the causes inside each ErrorT, so a wanted error is found
// however deeply it is wrapped. A null error carries nothing.
bool Carries(const errs::Error& err, const errs::Error& wanted) {
    if (!err) return false;
    if (err == wanted) return true;
    if (const auto* coded = err.As<errs::ErrorT>()) {
        for (const auto& cause : coded->OrigErrs()) {
            if (Carries(cause, wanted)) return true;
        }
    }
    return false;
}

errs::Error InvalidSchedule(const schedule::ScheduleT& sched, errs::Error cause) {
    return errs::New(errs::ErrInvalidSchedule, gofmt::Sprintf("Invalid schedule %+v", sched),
                     std::move(cause));
}

}  // namespace

// Takes the schedule through its stored form: encode, measure, decode, compute. The calculations
// use the decoded copy and not `sched`, so what is tested is what a later reader of the column
// gets.
errs::Error CheckStorableSchedule(std::string_view label, const schedule::ScheduleT& sched) {
    const std::string text = json::Marshal(sched);
    // Counted as the stricter dialect counts them, so that the text fits either.
    if (const size_t n = db::ColumnChars(db::DatastoreType::MSSQL, text); n > kScheduleColumnChars) {
        return InvalidSchedule(sched, errs::Errorf("schedule of %d characters, more than the %d stored", n,
                                                   kScheduleColumnChars));
    }
    schedule::ScheduleT back;
    if (errs::Error err = json::Unmarshal(text, back)) return InvalidSchedule(sched, err);
    // The same two calculations that AddScannerSchedule makes at start-up. Only their errors
    // matter here; the times are dropped.
    auto [trigger, terr] = schedule::CalcNextTriggerTimeForSchedule(label, back, false);
    if (terr) return InvalidSchedule(sched, terr);
    if (auto [stop, serr] = schedule::CalcNextStopRunTimeForSchedule(label, trigger, back.Duration); serr)
        return InvalidSchedule(sched, serr);
    return {};
}

// Both forms count, because the agent table reports a missing host as no rows, while other lookups
// answer ErrUnknownAgent.
bool IsUnregisteredHost(const errs::Error& err) {
    return Carries(err, db::ErrNoRows()) || Carries(err, ErrUnknownAgent);
}

errs::Result<uint32_t> GetPhysicalResourceIdByHostName(db::AgentStore& agents, const PolicyClient& policy,
                                                       std::string_view host) {
    auto [id, err] = agents.GetResIdByPhysicalHost(host);
    if (!err) return {id, {}};
    // Only a host the table does not hold is asked about: a store that failed must not pass for a
    // host that is not registered when the policy service does not know it either.
    if (!Carries(err, db::ErrNoRows())) return {0, err};
    // From here on an error of the policy service or of the name update replaces the table's
    // error, so the caller can tell a failed lookup from an unregistered host.
    auto [agent, perr] = policy.GetAgentFromPolicy(host);
    if (perr) return {0, perr};
    kPolicyInit.Debugf("Agent %s fetched from policy and updating with fdn %s ", host, agent.Fdn);
    if (errs::Error uerr = agents.UpdateAgentFDN(agent.Fdn, host)) return {0, uerr};
    // The table's own no-rows error is returned even after the repair, so IsUnregisteredHost holds
    // for it. The host is not looked up again in this call.
    return {0, err};
}

errs::Result<model::AgtScanInfo> ScannerSettings::GetDefaultScannerSettings() {
    auto [def, err] = zk_.GetDefaultScanInfo();
    if (err) {
        kPolicyInit.WithStatus(err).Errorf("Error while getting default scanner settings from ZK: %v", err);
        return {{}, err};
    }
    kPolicyInit.Debugf("Default scan settings is %v", def.info);
    return {def.info, {}};
}

errs::Error ScannerSettings::SetDefaultScannerSettings(const model::AgtScanInfo& info) {
    // Comes first so that a refused schedule reaches neither ZooKeeper nor any agent's row.
    if (errs::Error err = CheckStorableSchedule(info.Fdn, info.Schedule)) {
        kPolicyInit.WithStatus(err).Errorf("Error while setting default scanner schedule to ZK: %v %v", info,
                                           err);
        return err;
    }
    if (errs::Error err = zk_.SetScanConfig(zkstore::kDefaultScanConfigName, info)) {
        kPolicyInit.WithStatus(err).Errorf("Error while setting default scanner schedule to ZK: %v %v", info,
                                           err);
        return err;
    }
    // The agents with settings of their own are the agent nodes that hold settings, whatever those
    // hold: one unreadable record must not keep every other agent from the new default.
    auto [configured, cerr] = zk_.ConfiguredAgentKeys();
    if (cerr) {
        kPolicyInit.WithStatus(cerr).Errorf("Error while getting all configured scanagents ZK: %v %v", info,
                                            cerr);
        return cerr;
    }
    kPolicyInit.Debugf("configured hostnames %v", configured);
    auto [resIDs, rerr] = agents_.GetUnconfiguredResID(configured);
    if (rerr) {
        kPolicyInit.WithStatus(rerr).Errorf("Error while getting all configured scanagents ZK: %v %v", info,
                                            rerr);
        return rerr;
    }
    kPolicyInit.Debugf("Unconfigured resIDs %v", resIDs);
    // Remembers the first failure while the loop goes on. With ids 3, 5 and 9, where 5 and 9 fail,
    // all three are tried, both failures are logged and the error of 5 is returned.
    errs::Error first;
    for (const uint32_t id : resIDs) {
        kPolicyInit.Debugf("Sending resId %v for UpdateAgentSchedule", id);
        if (errs::Error err = updateSchedule_(id, info.Schedule)) {
            kPolicyInit.WithStatus(err).Errorf(
                "Error while updating the schedule of agent %d to the default: %v", id, err);
            if (!first) first = err;
        }
    }
    return first;
}

}  // namespace listener
