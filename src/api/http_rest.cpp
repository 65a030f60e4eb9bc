#include "api/http_rest.h"

#include <set>

#include "api/epochs.h"
#include "api/file_metadata.h"
#include "api/runs.h"
#include "api/statuses.h"
#include "api/volumes.h"
#include "lifecycle/lifecycle.h"
#include "logging/logging.h"
#include "mq/producer.h"
#include "tokencheck/tokencheck.h"

namespace api {

namespace {

const logging::LogFields kInit{"COLLECTOR-REST", "INIT", {}};

// The product's table also names the remove-epoch route under v2, where nothing serves it.
const RouteSpec kUnroutedAccessRows[] = {
    {"", "/api/v2/collector/removeepoch", nullptr, true, "server"},
};

}  // namespace

errs::Error CollectorHealthHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& /*r*/) {
    w.WriteHeader(200);
    return {};
}

HTTPRest::HTTPRest(Context context)
    : CALSession(std::move(context.cal)), settings_(context.settings), metrics_(context.metrics) {
    logging::LogFields{"COLLECTOR-REST", "INIT", {}}.Debugf("NewHTTPRest for Data called");
    ChunkLimits limits;
    limits.maxRecords = settings_.maxChunkRecords;
    const auto checks = context.chunkChecks > 0
                            ? std::make_shared<CheckGate>(context.chunkChecks, settings_.checkMemoryBytes)
                            : nullptr;
    const auto& cal = CALSession;
    // Paths are wire names, letter for letter ("scnregsiter", "getallagentscantatus").
    routes_ = {
        {"VolumeSummaryV1", "/api/v1/collector/volumesummary", nullptr, true, "server"},
        {"DetailedDataV1", "/api/v1/collector/detaileddata",
         std::make_shared<FileMetadataV1Handler>(cal, limits, checks), true, "server"},
        {"StatusSummaryV1", "/api/v1/collector/volstatus", nullptr, true, "server"},
        {"UpdateStatusSummaryV1", "/api/v1/collector/updatestatus",
         std::make_shared<UpdateStatusSummaryV1>(cal), true, "server"},
        {"IsCollectorAlive", "/api/v2/collector/isalive", std::make_shared<CollectorHealthHandler>(), false,
         "readadmin"},
        {"SkipVolume", "/api/v2/collector/skipvolume", std::make_shared<SkipVolumeHandler>(cal), true,
         "server"},
        {"VolumeSummary", "/api/v2/collector/volumesummary", std::make_shared<VolumeSummaryHandler>(cal),
         true, "server"},
        {"DetailedData", "/api/v2/collector/detaileddata",
         std::make_shared<FileMetadataHandler>(cal, limits, checks), true, "server"},
        {"StatusSummary", "/api/v2/collector/volstatus", std::make_shared<StatusSummaryHandler>(cal), true,
         "server"},
        {"UpdateStatusSummary", "/api/v2/collector/updatestatus",
         std::make_shared<UpdateStatusSummaryHandler>(cal), true, "server"},
        {"SetEpochHandler", "/api/v2/collector/setepoch", std::make_shared<SetEpochHandler>(cal), true,
         "server"},
        {"RemoveEpochHandler", "/api/v1/collector/removeepoch", std::make_shared<RemoveEpochHandler>(cal),
         true, "server"},
        {"RegisterScanner", "/api/v2/collector/scnregsiter", nullptr, true, "server"},
        {"UpdateScannerRun", "/api/v2/collector/updatescannerrun", std::make_shared<UpdateScannerRun>(cal),
         true, "server"},
        {"StartScannerRun", "/api/v1/collector/scnrstart", nullptr, true, "executeadmin"},
        {"StopScannerRun", "/api/v1/collector/scnrstop", nullptr, true, "executeadmin"},
        {"GetScannerRunStatus", "/api/v1/collector/getscannerrunstatus",
         std::make_shared<GetScannerRunStatus>(cal), true, "readadmin"},
        {"GetAllAgentScanStatus", "/api/v1/collector/getallagentscantatus",
         std::make_shared<GetAllAgentScanStatus>(cal), true, "readadmin"},
        {"GetDefaultScannerSettings", "/api/v1/collector/getdefscncfg", nullptr, true, "readadmin"},
        {"SetDefaultScannerSettings", "/api/v1/collector/setdefscncfg", nullptr, true, "rootadmin"},
        {"GetAllScannerConfig", "/api/v1/collector/getallscncfg", nullptr, true, "readadmin"},
        {"SetAgentScannerSettings", "/api/v1/collector/setagtscncfg", nullptr, true, "rootadmin"},
        {"GetAgentScannerSettings", "/api/v1/collector/getagtscncfg", nullptr, true, "readadmin"},
        {"DeleteAgentScannerSettings", "/api/v1/collector/delagtscncfg", nullptr, true, "rootadmin"},
    };
    check_ = std::make_shared<const tokencheck::TokenCheck>(std::move(context.key), AccessTableOf(routes_));
}

HTTPRest::~HTTPRest() { StopServing(); }

tokencheck::AccessTable AccessTableOf(const std::vector<RouteSpec>& routes) {
    tokencheck::AccessTable table;
    for (const auto& spec : routes) table[spec.path] = {"f", spec.group};
    for (const auto& spec : kUnroutedAccessRows) table[spec.path] = {"f", spec.group};
    return table;
}

bool HTTPRest::SetHandler(const std::string& name, std::shared_ptr<rest::RestHandler> handler) {
    for (auto& spec : routes_) {
        if (spec.name != name) continue;
        spec.handler = std::move(handler);
        return true;
    }
    return false;
}

rest::Routes HTTPRest::BuildRoutes() const {
    rest::Routes routes;
    for (const auto& spec : routes_) {
        if (!spec.handler) continue;
        std::vector<rest::Adapter> adapters;
        if (spec.token) adapters.push_back(tokencheck::ValidateAuthToken(check_));
        adapters.push_back(rest::ContextErrorAdapter());
        adapters.push_back(rest::Logger(spec.name + ":"));
        adapters.push_back(rest::WithContext());
        routes.push_back(
            {spec.name, "POST", spec.path, rest::Adapt(rest::ErrorHandler(spec.handler), adapters)});
    }
    return routes;
}

rest::Handler HTTPRest::BeforeBody() const {
    std::set<std::string, std::less<>> guarded;
    for (const auto& spec : routes_) {
        if (spec.handler && spec.token) guarded.insert(spec.path);
    }
    return [guarded = std::move(guarded), check = check_](rest::ResponseWriter& w, rest::Request& r) {
        // Anything else is answered by the router as usual once the body is in.
        if (r.method != "POST" || guarded.count(r.path) == 0 || tokencheck::TokenMayBeInBody(r)) return;
        if (errs::Error refusal = check->CheckRequest(r)) rest::SetHTTPErrorResponse(w, refusal);
    };
}

errs::Error HTTPRest::Do() {
    kInit.Debugf("httprest.Do() called");
    kInit.Debugf("def: %p\n", this);
    rest::Routes routes = BuildRoutes();
    std::set<std::string, std::less<>> routed;
    for (const auto& route : routes) routed.insert(route.Pattern);
    auto router = rest::NewRouter(std::move(routes));
    logging::Infof("Starting OLTA collector");
    rest::ServerOptions options;
    options.port = settings_.port;
    options.handlerThreads = settings_.handlerThreads;
    options.handlerNice = lifecycle::kBackgroundNice;
    options.maxBodyBytes = settings_.maxBodyBytes;
    options.beforeBody = BeforeBody();
    // The health check only answers 200; it must stay quick however busy the handler pool is.
    options.inlinePaths = {"/api/v2/collector/isalive"};
    options.answered = [&metrics = metrics_, routed = std::move(routed)](std::string_view path, int status) {
        const std::string_view route = routed.count(path) != 0 ? path : kUnmatchedRoute;
        metrics
            .GetCounter("collector_http_requests_total",
                        "Requests answered by the REST API, by route and status.",
                        {{"route", std::string(route)}, {"status", std::to_string(status)}})
            .Add();
    };
    server_ = std::make_unique<rest::Server>(
        [router](rest::ResponseWriter& w, rest::Request& r) { router->Serve(w, r); }, options);
    serving_ = std::thread([this] {
        const errs::Error err = server_->ListenAndServe();
        logging::LogFields{"COLLECTOR-REST", "INIT", err}.Warnf(
            "Error initializing HTTP web server, exiting, err: %v", err);
    });
    return {};
}

void HTTPRest::StopServing() {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
}

void HTTPRest::Shutdown() {
    // The server stops first, so that no chunk is accepted that the pool would then refuse; the
    // pool then applies what is pending, for at most the drain time.
    StopServing();
    if (CALSession) CALSession->Stop();
    // Last, so that the chunks applied while draining are still forwarded.
    if (mq::Producer* producer = CALSession ? CALSession->AggProd : nullptr) {
        if (errs::Error err = producer->Close()) {
            logging::LogFields{"COLLECTOR-REST", "SHUTDOWN", err}.Errorf(
                "Error while closing the producer: %v", err);
        }
    }
}

}  // namespace api
