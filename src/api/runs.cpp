/*
 * Serves the run routes by decoding the request, where one is needed, and handing the work to
 * listener functions over the scan store. The update route writes a run's end and answers with a
 * bare 200. The two read routes share AnswerStatus, which turns a result into either a JSON body
 * or a plain 500.
 */
#include "api/runs.h"

#include <string>

#include "api/decode.h"
#include "db/scans.h"
#include "listener/jobs.h"
#include "logging/logging.h"
#include "model/records.h"

namespace api {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};

// The read routes answer JSON (with "<", ">" and "&" escaped) and a newline, typed as the text it
// has always been served as.
template <class T>
errs::Error AnswerStatus(rest::ResponseWriter& w, const errs::Result<T>& result) {
    // The error is tested before the value is touched, so a failed read sends no partial JSON.
    if (result.err) {
        kHandler.WithStatus(result.err).Errorf("Error getting scanner run status : %v", result.err);
        return rest::PlainText(500, "Error getting scanner run status ", result.err);
    }
    const std::string body = json::Marshal(result.value) + "\n";
    w.Headers().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(200);
    w.Write(body);
    return {};
}

}  // namespace

errs::Error UpdateScannerRun::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    kHandler.Debugf("Received scanner update run request");
    model::ScannerRun run;
    if (errs::Error err = DecodeOrAnswer(r, run, errs::ErrInitDBFailed)) return err;
    // Four fields of the decoded run are passed on: its id, end time, status and description. On
    // failure an excerpt of the body goes into the coded error for the log, and the client gets
    // just the short text.
    if (errs::Error err = listener::UpdateScannerRunStatus(*store_, run.ScannerRunID, run.EndTime, run.Status,
                                                           run.Description)) {
        errs::Error failure =
            errs::New(errs::ErrInitDBFailed, "Error updating run in db. " + BodyExcerpt(r.body), err);
        kHandler.WithStatus(failure).Debugf("%v", failure);
        return rest::PlainText(500, "Database error ", failure);
    }
    w.WriteHeader(200);
    return {};
}

// An undecodable body is coded as an input error here, unlike in the update route, which uses
// ErrInitDBFailed.
errs::Error GetScannerRunStatus::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::ScannerRunStatusReq request;
    if (errs::Error err = DecodeOrAnswer(r, request, errs::ErrInputError)) return err;
    return AnswerStatus(w, listener::GetScannerRunStatus(*store_, request.ScannerRunID));
}

// The request is not looked at, so a body of any shape gets the same answer.
errs::Error GetAllAgentScanStatus::ServeHTTP(rest::ResponseWriter& w, rest::Request& /*r*/) {
    return AnswerStatus(w, listener::GetAgentsScanStatus(*store_));
}

}  // namespace api
