// The settings routes answer as the product's UI expects: some failures as plain text with the
// error still returned (the framework then adds nothing), others as the framework's JSON error.

#include "api/scanner_settings.h"

#include "api/decode.h"
#include "api/http_rest.h"
#include "json/json.h"
#include "logging/logging.h"

namespace api {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};
const logging::LogFields kAgentInfo{"CONFIG", "AGENTINFO", {}};

constexpr char kDefaultFailed[] = "Error getting Default Schedule response ";
constexpr char kScheduleFailed[] = "Updating agent schedule failed ";

// Sends a complete 200 answer, so it must be the last step of a handler, after every check that
// could still fail. The body ends with a newline.
void WriteJSON(rest::ResponseWriter& w, const std::string& body) {
    w.Headers().set(boost::beast::http::field::content_type, "application/json");
    w.WriteHeader(200);
    w.Write(body + "\n");
}

// The body as settings; an undecodable one fails with the answer for it.
errs::Error DecodeSettings(const rest::Request& r, model::AgtScanInfo& info) {
    return DecodeOrAnswer(r, info, errs::ErrInitDBFailed);
}

// Decodes directly, without DecodeOrAnswer, so that each route can give its own message. The parse
// error is kept as the cause and its status goes to the log, while the caller gets
// ErrInvalidInputFormat.
errs::Error DecodeAgent(const rest::Request& r, model::AgentFdnInfo& agent, const char* message) {
    errs::Error err = json::Unmarshal(r.body, agent);
    if (!err) return {};
    const errs::Error failure = errs::New(errs::ErrInvalidInputFormat, message, err);
    kAgentInfo.WithStatus(err).Errorf("%s", message);
    return failure;
}

// Searches the error and then its causes, depth first, and stops at the first match. For an
// ErrInvalidSchedule whose cause is ErrUnknownClTier, a search for the latter fails on the outer
// code, descends into the cause and returns true. An error that is not an ErrorT ends its branch
// with false.
bool HasCode(const errs::Error& err, const errs::ErrorCodeT& code) {
    const auto* coded = err.As<errs::ErrorT>();
    if (coded == nullptr) return false;
    if (coded->Code() == code) return true;
    for (const auto& cause : coded->OrigErrs()) {
        if (HasCode(cause, code)) return true;
    }
    return false;
}

}  // namespace

// Answers the default settings as JSON but, unlike the routes that use WriteJSON, sets no content
// type itself.
errs::Error GetDefaultScannerSettingsHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& /*r*/) {
    auto [def, err] = settings_->GetDefaultScannerSettings();
    if (err) {
        kHandler.WithStatus(err).Errorf("Error getting Default Schedule response : %v", err);
        return rest::PlainText(500, kDefaultFailed, err);
    }
    w.WriteHeader(200);
    w.Write(json::Marshal(def) + "\n");
    return {};
}

// Two kinds of failure are answered differently: an undecodable body with the decoder's own error,
// a failed update with plain text and status 500.
errs::Error SetDefaultScannerSettingsHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::AgtScanInfo info;
    if (errs::Error err = DecodeSettings(r, info)) return err;
    if (errs::Error err = settings_->SetDefaultScannerSettings(info)) {
        kHandler.WithStatus(err).Errorf("Error while trying to  set global settings: %v", err);
        return rest::PlainText(500, "Error setting global settings ", err);
    }
    kHandler.Debugf("Setting Scehdule to : %+v\n", info);
    w.WriteHeader(200);
    return {};
}

// A failed read is returned unwrapped, so the framework answers it by its code.
errs::Error GetAllScannerConfigHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& /*r*/) {
    auto [all, err] = settings_->Zk().GetAllAgtScanSettings();
    if (err) {
        kAgentInfo.WithStatus(err).Errorf("Error while getting all scan configuration from config store");
        return err;
    }
    WriteJSON(w, json::Marshal(all));
    return {};
}

// Works in a fixed order: check the key, check the schedule, store the settings, find the agent's
// resource id, move its schedule. Storing comes before the lookup so that settings for a host not
// yet registered are kept; a failure after that point leaves them stored.
errs::Error SetAgentScannerSettingsHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::AgtScanInfo info;
    if (errs::Error err = DecodeSettings(r, info)) return err;
    // The record names the node it goes to: the default and paths outside the agent's own node
    // are not for this route.
    if (errs::Error err = zkstore::CheckAgentKey(info.Fdn)) {
        kAgentInfo.WithStatus(err).Errorf("%v", err);
        return err;
    }
    // One error variable carries both steps: if the schedule does not pass, SetScanConfig is
    // skipped and nothing is written. Either failure gets the same 500 answer, with the first
    // error as its cause.
    errs::Error err = listener::CheckStorableSchedule(info.Fdn, info.Schedule);
    if (!err) err = settings_->Zk().SetScanConfig(info.Fdn, info);
    if (err) {
        const errs::Error failure = errs::New(
            errs::ErrInternalError, gofmt::Sprintf("Updating agent settings failed: %v", info), err);
        kHandler.WithStatus(err).Debugf("%v", failure);
        return rest::PlainText(500, "Updating agent setting failed ", failure);
    }
    // The Fdn that names the record in the config store is also the host name looked up here.
    auto [resid, lookupErr] = settings_->ResIdByHost(info.Fdn);
    if (lookupErr) {
        // Kept for an agent that registers later.
        if (listener::IsUnregisteredHost(lookupErr)) {
            w.WriteHeader(200);
            return {};
        }
        // The settings are stored but the agent's schedule could not be moved: the caller is told.
        const errs::Error failure = errs::New(
            errs::ErrInvalidSchedule, gofmt::Sprintf("Updating agent schedule failed: %v", info), lookupErr);
        kHandler.WithStatus(lookupErr).Errorf("%v", failure);
        return rest::PlainText(500, "Getting resource id failed ", failure);
    }
    err = settings_->UpdateAgentScanSchedule(resid, info.Schedule);
    // ErrUnknownClTier is tolerated wherever it sits in the chain of causes: the settings are
    // already stored, and the request still ends in 200. Other errors are answered with 500.
    if (err && !HasCode(err, errs::ErrUnknownClTier)) {
        const errs::Error failure = errs::New(
            errs::ErrInvalidSchedule, gofmt::Sprintf("Updating agent schedule failed: %v", info), err);
        kHandler.WithStatus(err).Debugf("%v", failure);
        return rest::PlainText(500, kScheduleFailed, failure);
    }
    kHandler.Debugf("Setting Schedule to : %+v\n", info);
    w.WriteHeader(200);
    return {};
}

// Reads one agent's own settings. It does not fall back to the default: an agent without a record
// is an error here.
errs::Error GetAgentScannerSettingsHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::AgentFdnInfo agent;
    if (errs::Error err =
            DecodeAgent(r, agent, "Error while decoding the server's request to get agent scan information"))
        return err;
    auto [found, err] = settings_->Zk().GetAgtScanInfobyName(agent.AgtFdn);
    if (err) {
        kAgentInfo.WithStatus(err).Errorf("Error while getting agent configuration from config store");
        return err;
    }
    // A missing record is not a read error: the store reports it through the exists flag with err
    // empty. It therefore needs its own test and its own code, ErrNoSuchEntry.
    if (!found.exists) {
        const errs::Error missing = errs::New(
            errs::ErrNoSuchEntry, gofmt::Sprintf("Error configuration not found for %s", agent.AgtFdn));
        kAgentInfo.WithStatus(missing).Errorf("%v", missing);
        return missing;
    }
    WriteJSON(w, json::Marshal(found.info));
    return {};
}

// Removes an agent's own settings and moves its schedule to the default one. There are several
// early 200 answers: no record to remove, an agent that never registered, and a schedule that
// needs no change.
errs::Error DeleteAgentScannerSettingsHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    // Set before anything can return, so the successful answers, which have no body, carry it as
    // well.
    w.Headers().set(boost::beast::http::field::content_type, "application/json");
    model::AgentFdnInfo agent;
    if (errs::Error err = DecodeAgent(
            r, agent, "Error while decoding the server's request to delete agent scan information"))
        return err;
    kHandler.Debugf("Deleting Schedule of : %+v\n", agent);
    // The record is read before it is deleted because its schedule type is still needed further
    // down, to decide whether the schedule has to change.
    auto [removed, err] = settings_->Zk().GetAgtScanInfobyName(agent.AgtFdn);
    if (err) {
        kAgentInfo.WithStatus(err).Errorf("Error while getting agent scan configuration from config store");
        return err;
    }
    kHandler.Debugf("There is scan info of : %+v, %t\n", agent.AgtFdn, removed.exists);
    // Deleting what is not there counts as success, so repeating a finished delete gives 200
    // again.
    if (!removed.exists) {
        w.WriteHeader(200);
        return {};
    }
    // From here on the agent's record is gone; a later step that fails answers 500 but does not
    // put it back.
    if (errs::Error derr = settings_->Zk().DeleteScanConfig(agent.AgtFdn)) {
        kAgentInfo.WithStatus(derr).Errorf("Error while deleting agent scan configuration from config store");
        return derr;
    }
    // The default is fetched after the delete because it is what the agent falls back to; its
    // schedule is used in the comparison and the update below.
    auto [def, defErr] = settings_->GetDefaultScannerSettings();
    if (defErr) {
        kHandler.WithStatus(defErr).Errorf("Error getting Default Schedule response : %v", defErr);
        return rest::PlainText(500, kDefaultFailed, defErr);
    }
    kHandler.Debugf("Default Schedule is : %+v\n", def);
    auto [resid, lookupErr] = settings_->ResIdByHost(agent.AgtFdn);
    if (lookupErr) {
        // Settings of an agent that never registered: there is no schedule to move.
        if (listener::IsUnregisteredHost(lookupErr)) {
            w.WriteHeader(200);
            return {};
        }
        const errs::Error failure =
            errs::New(errs::ErrInvalidSchedule,
                      gofmt::Sprintf("Updating agent schedule failed: %v", def.Schedule), lookupErr);
        kHandler.WithStatus(lookupErr).Debugf("%v", failure);
        return rest::PlainText(500, "Getting resource id failed ", failure);
    }
    kHandler.Debugf("The resource id is %u\n", resid);
    // Skips the update only when both schedules have the type kFrequencyNone. If the removed one
    // had that type and the default has another, the update runs. It also runs when both share
    // some other type, since equal types do not show that the rest of the schedule is equal.
    if (removed.info.Schedule.Type == def.Schedule.Type && def.Schedule.Type == schedule::kFrequencyNone) {
        kHandler.Debugf("Schedule update unnecessary\n");
        w.WriteHeader(200);
        return {};
    }
    // Every error fails the request here, ErrUnknownClTier included, whereas the route that sets
    // an agent's settings lets that code pass.
    if (errs::Error uerr = settings_->UpdateAgentScanSchedule(resid, def.Schedule)) {
        const errs::Error failure =
            errs::New(errs::ErrInvalidSchedule,
                      gofmt::Sprintf("Updating agent schedule failed: %v", def.Schedule), uerr);
        kHandler.WithStatus(uerr).Debugf("%v", failure);
        return rest::PlainText(500, kScheduleFailed, failure);
    }
    kHandler.Debugf("Setting Schedule to : %+v\n", def.Schedule);
    w.WriteHeader(200);
    return {};
}

}  // namespace api
