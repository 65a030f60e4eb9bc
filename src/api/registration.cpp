/*
 * Registers the agent described in a request's JSON body with the listener's registry, after
 * refusing an undecodable body or an empty name.
 */
#include "api/registration.h"

#include "api/decode.h"
#include "logging/logging.h"
#include "model/records.h"

namespace api {

namespace {
const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};
}  // namespace

errs::Error RegisterScannerHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::ServerMetadataJSON agent;
    if (errs::Error err = DecodeOrAnswer(r, agent, errs::ErrInitDBFailed)) return err;
    // A body can decode well and still carry an empty name, so this is tested separately and
    // answered 400 before the registry is called.
    if (agent.Name.empty()) {
        errs::Error coded =
            errs::New(errs::ErrAddingAgentFailed,
                      gofmt::Sprintf("Received empty agent name for registration: %v", agent));
        kHandler.WithStatus(coded).Errorf("%v", coded);
        return rest::PlainText(400, "Agent name can't be empty", coded);
    }
    // The registry's error becomes the cause of the coded one, which goes to the log, while the
    // plain text for the client stays fixed. The status is 500 here, as the input has already
    // passed its checks.
    if (errs::Error err = registry_.RegisterAgent(agent)) {
        errs::Error coded =
            errs::New(errs::ErrAddingAgentFailed,
                      gofmt::Sprintf("Scanner Registeration failed for agent: %v", agent), err);
        kHandler.WithStatus(coded).Debugf("%v", coded);
        return rest::PlainText(500, "Scanner registration failed ", coded);
    }
    kHandler.Debug("Registerd scanner : %+v\n", agent);
    w.WriteHeader(200);
    return {};
}

}  // namespace api
