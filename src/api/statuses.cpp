#include "api/statuses.h"

#include <functional>

#include "api/decode.h"
#include "db/db.h"
#include "listener/statuses.h"
#include "logging/logging.h"
#include "model/records.h"
#include "mq/producer.h"

namespace api {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};
constexpr char kKeyStatus[] = "status";

// What the two routes differ in.
struct Route {
    std::function<errs::Error(db::SqlDb&, const model::VolumeScanStatus&)> step;
    const char* dbMessage;   // the body follows it
    const char* stderrLine;  // written to standard error when the step fails
    int sendFailureStatus;
};

errs::Error Serve(const Route& route, cal::CAL& cal, rest::ResponseWriter& w, rest::Request& r) {
    model::VolumeScanStatus status;
    if (errs::Error err = DecodeOrAnswer(w, r, status, errs::ErrInitDBFailed)) {
        logging::StandardErrorLine("Invalid JSON Format");
        return err;
    }
    if (errs::Error err = route.step(*cal.Store, status)) {
        rest::PlainTextError(w, "Database error ", 500);
        errs::Error failure = errs::New(errs::ErrInitDBFailed, route.dbMessage + BodyExcerpt(r.body), err);
        kHandler.WithStatus(failure).Debugf("%v", failure);
        logging::StandardErrorLine(route.stderrLine);
        return failure;
    }
    if (errs::Error sendErr = cal.AggProd->Send({kKeyStatus, r.body, mq::kInsightsTopic, 0})) {
        rest::PlainTextError(w, "Error while sending volume summary to aggregator", route.sendFailureStatus);
        kHandler.WithStatus(sendErr).Errorf("Error while sending volume summary to aggregator: %v", sendErr);
        return sendErr;
    }
    w.WriteHeader(200);
    return {};
}

}  // namespace

errs::Error StatusSummaryHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    // A failed forward answers 400 although the row is stored; agents have always been told so.
    static const Route route{listener::PopulateStatusSummaryTable, "Error updating run in db. ",
                             "Error updating run in database", 400};
    return Serve(route, *cal_, w, r);
}

errs::Error UpdateStatusSummaryHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    static const Route route{listener::UpdateStatusSummaryTable,
                             "Error while trying to update database .Status summary JSON ",
                             "Error while trying to update database", 500};
    return Serve(route, *cal_, w, r);
}

}  // namespace api
