#include "api/statuses.h"

#include <functional>
#include <optional>
#include <string>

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

// What the routes differ in. A step answers the record to forward, or none to forward the body as
// received.
struct Route {
    // An empty optional without an error is a success and selects the received body; a failure is
    // told only by the result's error.
    std::function<errs::Result<std::optional<model::VolumeScanStatus>>(const model::VolumeScanStatus&)> step;
    const char* dbMessage;
    bool withBody;           // the body follows the database message
    const char* stderrLine;  // written to standard error when the step fails
    int sendFailureStatus;
};

errs::Error Serve(const Route& route, mq::Producer* producer, rest::ResponseWriter& w, rest::Request& r) {
    model::VolumeScanStatus status;
    if (errs::Error err = DecodeOrAnswer(r, status, errs::ErrInitDBFailed)) {
        logging::StandardErrorLine("Invalid JSON Format");
        return err;
    }
    auto [completed, err] = route.step(status);
    if (err) {
        const std::string message = route.withBody ? route.dbMessage + BodyExcerpt(r.body) : route.dbMessage;
        errs::Error failure = errs::New(errs::ErrInitDBFailed, message, err);
        kHandler.WithStatus(failure).Debugf("%v", failure);
        logging::StandardErrorLine(route.stderrLine);
        return rest::PlainText(500, "Database error ", failure);
    }
    const std::string value = completed ? json::Marshal(*completed) : r.body;
    if (errs::Error sendErr = producer->Send({kKeyStatus, value, mq::kInsightsTopic, 0})) {
        kHandler.WithStatus(sendErr).Errorf("Error while sending volume summary to aggregator: %v", sendErr);
        return rest::PlainText(route.sendFailureStatus, "Error while sending volume summary to aggregator",
                               sendErr);
    }
    w.WriteHeader(200);
    return {};
}

using Forwarded = errs::Result<std::optional<model::VolumeScanStatus>>;

// The current routes forward the body as received.
auto AsReceived(errs::Error (*step)(db::SqlDb&, const model::VolumeScanStatus&), db::SqlDb& store) {
    // The function pointer is copied but the store is held by reference, so the step must not
    // outlive the store. The handlers keep to this by building the Route inside the call that uses
    // it, while their session is held.
    return [step, &store](const model::VolumeScanStatus& status) {
        return Forwarded{std::nullopt, step(store, status)};
    };
}

// The older routes forward the record completed with the run ids.
Forwarded Completed(errs::Result<model::VolumeScanStatus> result) {
    // On failure the value is dropped, so a partly filled record cannot be forwarded.
    if (result.err) return {std::nullopt, result.err};
    return {std::move(result.value), {}};
}

constexpr char kUpdateMessage[] = "Error while trying to update database .Status summary JSON ";

}  // namespace

errs::Error StatusSummaryHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    // A failed forward answers 400 although the row is stored; agents have always been told so.
    const Route route{AsReceived(listener::PopulateStatusSummaryTable, *store_), "Error updating run in db. ",
                      true, "Error updating run in database", 400};
    return Serve(route, producer_, w, r);
}

errs::Error UpdateStatusSummaryHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    const Route route{AsReceived(listener::UpdateStatusSummaryTable, *store_), kUpdateMessage, true,
                      "Error while trying to update database", 500};
    return Serve(route, producer_, w, r);
}

errs::Error StatusSummaryV1::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    const Route route{[this](const model::VolumeScanStatus& status) {
                          return Completed(listener::InsertStatusSummaryV1(*store_, agentID_, status));
                      },
                      kUpdateMessage, false, "Error while trying to update database", 400};
    return Serve(route, producer_, w, r);
}

errs::Error UpdateStatusSummaryV1::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    const Route route{[this](const model::VolumeScanStatus& status) {
                          return Completed(listener::UpdateStatusSummaryV1(*store_, status));
                      },
                      kUpdateMessage, true, "Error while trying to update database", 400};
    return Serve(route, producer_, w, r);
}

}  // namespace api
