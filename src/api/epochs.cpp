#include "api/epochs.h"

#include "api/decode.h"
#include "db/epochs.h"
#include "listener/epochs.h"
#include "logging/logging.h"
#include "model/records.h"
#include "mq/producer.h"

namespace api {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};
constexpr char kKeyEpoch[] = "epoch";

}  // namespace

errs::Error SetEpochHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::EpochReq req;
    if (errs::Error err = DecodeOrAnswer(r, req, errs::ErrUnmarshallingFailed)) return err;
    const errs::Error err = req.Epoch.Active.empty() && req.Epoch.Inactive.empty()
                                ? listener::RemoveEpoch(*store_, req.VolID)
                                : listener::UpdateEpochInVolSummaryTable(*store_, req.Epoch.Active,
                                                                         req.Epoch.Inactive, req.VolID);
    if (err) {
        kHandler.WithStatus(err).Errorf("Error while updating epoch: %v", err);
        return rest::PlainText(500, "Error updating epoch ", err);
    }
    kHandler.Debug("Setting Epoch to : %+v\n", req);
    // The aggregator gets the body as the agent sent it.
    if (errs::Error sendErr = producer_->Send({kKeyEpoch, r.body, mq::kInsightsTopic, 0})) {
        kHandler.WithStatus(sendErr).Errorf("Error while sending volume summary to aggregator: %v", sendErr);
        return rest::PlainText(500, "Error while sending volume summary to aggregator", sendErr);
    }
    w.WriteHeader(200);
    return {};
}

errs::Error RemoveEpochHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::EpochReq req;
    if (errs::Error err = DecodeOrAnswer(r, req, errs::ErrUnmarshallingFailed)) return err;
    if (errs::Error err = listener::RemoveEpoch(*store_, req.VolID)) {
        kHandler.WithStatus(err).Errorf("Error while trying to remove epoch: %v", err);
        return rest::PlainText(500, "Error removing epoch ", err);
    }
    kHandler.Debug("Removing Epoch from : %+v\n", req);
    w.WriteHeader(200);
    return {};
}

}  // namespace api
