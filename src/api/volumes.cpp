#include "api/volumes.h"

#include <chrono>

#include "api/decode.h"
#include "api/statuses.h"
#include "db/db.h"
#include "ingest/pipeline.h"
#include "logging/logging.h"
#include "model/records.h"
#include "mq/producer.h"

namespace api {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};
constexpr char kKeyVolumeSummary[] = "volumeSummary";

// The summary's forward; the answer on failure is `failureStatus`.
errs::Error Forward(mq::Producer* producer, const model::VolMetadataJSON& summary, int failureStatus) {
    if (errs::Error err =
            producer->Send({kKeyVolumeSummary, json::Marshal(summary), mq::kInsightsTopic, 0})) {
        kHandler.WithStatus(err).Errorf("Error while sending volume summary to aggregator: %v", err);
        return rest::PlainText(failureStatus, "Error while sending volume summary to aggregator", err);
    }
    return {};
}

errs::Error DecodeSummary(const rest::Request& r, model::VolMetadataJSON& summary) {
    if (errs::Error err = DecodeOrAnswer(r, summary, errs::ErrInitDBFailed, LogLevel::Error)) {
        logging::StandardErrorLine("Invalid JSON Format");
        return err;
    }
    kHandler.Infof("Handling the Volume Summary for %s", summary.VolumeName);
    return {};
}

// How long a summary waits for the volume's chunks answered before it and then its reset to be
// applied. A wait that ends first fails the summary; the reset stays queued in its place.
constexpr std::chrono::seconds kResetWait{60};

}  // namespace

errs::Error VolumeSummaryHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::VolMetadataJSON summary;
    if (errs::Error err = DecodeSummary(r, summary)) return err;
    logging::LogFields{"COLLECTOR", "CREATE", {}}.Infof("Trying to update volume summary %v", summary);
    listener::TableReset reset;
    if (chunks_ != nullptr) {
        reset = [this](std::string_view volumeID) {
            return chunks_->SubmitAndAwait(ingest::ChunkKind::Reset, volumeID, volumeID, kResetWait);
        };
    }
    auto [checkpoint, err] = listener::UpdateVolSummaryAndGetCheckpoint(*store_, summary, reset);
    summary.IsIncr = checkpoint.incremental;
    if (err) {
        kHandler.WithStatus(err).Errorf("Error while trying to get Checkpoint: %v", err);
        return rest::PlainText(500, "Error Getting Checkpoint ", err);
    }
    summary.RunID = checkpoint.info.RunID;
    // Marshal escapes "<", ">" and "&" as \u003c, \u003e and \u0026.
    const std::string body = json::Marshal(checkpoint.info) + "\n";
    if (errs::Error sendErr = Forward(producer_, summary, 500)) return sendErr;
    w.Headers().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(200);
    w.Write(body);
    return {};
}

errs::Error VolumeSummaryV1Handler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::VolMetadataJSON posted;
    if (errs::Error err = DecodeSummary(r, posted)) return err;
    auto [summary, err] = listener::UpdateVolSummaryV1(*store_, agentID_, std::move(posted));
    if (err) {
        kHandler.WithStatus(err).Errorf("Error while inserting volumesummary and getting scannerrunid: %v",
                                        err);
        return rest::PlainText(400, "Error while inserting volumesummary and getting scannerrunid", err);
    }
    if (errs::Error sendErr = Forward(producer_, summary, 400)) return sendErr;
    w.WriteHeader(200);
    return {};
}

errs::Error SkipVolumeHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
    model::SkipVolume request;
    if (errs::Error err = DecodeOrAnswer(r, request, errs::ErrInitDBFailed, LogLevel::Error)) {
        logging::StandardErrorLine("Invalid JSON Format");
        return err;
    }
    kHandler.Infof("Handling the Volume to be skipped for %s", request.VolScanStatus.VolumeName);
    if (errs::Error err = listener::SkipVolumeForScan(*store_, request)) {
        errs::Error failure = errs::New(errs::ErrInitDBFailed, "Error while trying to skip volume", err);
        kHandler.WithStatus(failure).Errorf("%v", failure);
        logging::StandardErrorLine("Error inserting in volume scan summary");
        return rest::PlainText(500, "Could not skip volume ", failure);
    }
    if (errs::Error sendErr = Forward(producer_, request.VolumeMetaData, 500)) return sendErr;
    w.WriteHeader(200);
    return {};
}

}  // namespace api
