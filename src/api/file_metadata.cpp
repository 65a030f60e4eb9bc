// The two routes on which scanner agents post chunks of file records. The handler only checks the
// chunk and queues it; a worker applies and forwards it.

#include "api/file_metadata.h"

#include "json/json.h"
#include "listener/metadata.h"
#include "logging/logging.h"

namespace api {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};

}  // namespace

errs::Error FileMetadataBase::Serve(rest::ResponseWriter& w, rest::Request& r, listener::APIVersion version) {
    // The body has been read whole by the server, which answers a body it cannot read itself.
    model::FilesBulkDataJSON chunk;
    if (errs::Error err = json::Unmarshal(r.body, chunk)) {
        rest::PlainTextError(w, "Invalid JSON ", 400);
        kHandler.WithStatus(err).Errorf("Error while trying to parse JSON . Invalid JSON ");
        return {};
    }
    kHandler.Infof("Adding file info for %v", chunk);
    auto task =
        std::make_shared<listener::MetadataTask>(version, std::move(chunk), CALSession->AggProd.load());
    if (errs::Error err = CALSession->CollectorBrokers->AddTask(task)) {
        // The chunk was not taken: the agent must send it again rather than believe it applied.
        rest::PlainTextError(w, "Service is shutting down, chunk not accepted ", 503);
        return {};
    }
    w.WriteHeader(200);
    return {};
}

}  // namespace api
