/*
 * Starts and stops an agent's run on an operator's request. Both handlers decode the host name
 * from the body, pass it to the shared ScanRuns object and answer 200 with no body, or return the
 * error as it came.
 */
#include "api/scan_runs.h"

#include "api/decode.h"
#include "logging/logging.h"
#include "model/records.h"

namespace api {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};

// Shared by both handlers, so a bad body leaves the same line on standard error whichever route it
// came to; the decoding error itself is returned unchanged.
errs::Error DecodeAgentReq(const rest::Request& r, model::AgentReq& req) {
    if (errs::Error err = DecodeOrAnswer(r, req, errs::ErrInitDBFailed)) {
        logging::StandardErrorLine("Invalid JSON Format");
        return err;
    }
    return {};
}

}  // namespace

// A failure is answered by the framework, with the status of its code.
errs::Error StartScannerRunHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::AgentReq req;
    if (errs::Error err = DecodeAgentReq(r, req)) return err;
    // The error is logged with the request but not wrapped, because its own code decides the
    // status of the answer.
    if (errs::Error err = runs_.StartRunByHostName(req.HostName, false)) {
        kHandler.WithStatus(err).Errorf("Start request failed for agent : %v", req);
        return err;
    }
    kHandler.Debug("Started scanner : %+v\n", req);
    w.WriteHeader(200);
    return {};
}

errs::Error StopScannerRunHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::AgentReq req;
    if (errs::Error err = DecodeAgentReq(r, req)) return err;
    kHandler.Debug("Received scan stop status %v", req.HostName);
    // The time passed is a default-constructed one, not the current time; the request supplies
    // nothing but the host name.
    if (errs::Error err = runs_.StopRunByHostName(req.HostName, timeutil::Time(), false)) {
        kHandler.WithStatus(err).Errorf("Stopping scanner failed for agent: %v", req);
        return err;
    }
    kHandler.Debug("Stopped scanner : %+v\n", req);
    w.WriteHeader(200);
    return {};
}

}  // namespace api
