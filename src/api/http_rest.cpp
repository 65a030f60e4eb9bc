/*
 * Builds the REST server's route table, the token check that covers it, and the HTTP server that
 * answers from both. The constructor makes the handlers from the context and then derives the
 * access table from the same rows, so that paths and role groups cannot drift apart. Do refuses a
 * table with gaps, wraps the handlers in their adapters and starts the listening thread;
 * StopServing ends that thread, and the destructor calls it too. A request to a guarded path can
 * meet the token check twice: in BeforeBody on its headers, and again in the adapter on its route.
 */
#include "api/http_rest.h"

#include <set>
#include <type_traits>

#include "api/epochs.h"
#include "api/file_metadata.h"
#include "api/registration.h"
#include "api/runs.h"
#include "api/scan_runs.h"
#include "api/scanner_settings.h"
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

// Reads nothing from the request and touches no shared state, which is what lets Do list its path
// among the inline ones.
errs::Error CollectorHealthHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& /*r*/) {
    w.WriteHeader(200);
    return {};
}

// Takes the context apart: the session and the key are moved out, the metrics registry is kept by
// reference. Nothing is served yet; a row whose service is absent simply keeps a null handler,
// which Do later refuses.
HTTPRest::HTTPRest(Context context)
    : CALSession(std::move(context.cal)), settings_(context.settings), metrics_(context.metrics) {
    logging::LogFields{"COLLECTOR-REST", "INIT", {}}.Debugf("NewHTTPRest for Data called");
    ChunkLimits limits;
    limits.maxRecords = settings_.maxChunkRecords;
    limits.logFiles = settings_.logChunkFiles;
    // One gate is shared by both detaileddata routes, so the bound holds for their chunk bodies
    // together and not per route. With chunkChecks at 0 the pointer stays null and there is no
    // gate.
    const auto checks = context.chunkChecks > 0
                            ? std::make_shared<CheckGate>(context.chunkChecks, settings_.checkMemoryBytes)
                            : nullptr;
    // context.cal was moved from in the initializer list and is empty by now, so everything below
    // must go through the member.
    const auto& cal = CALSession;
    // The chunk path's rows, and the others on its store and producer, when the server has them.
    const auto onCal = [&cal](auto make) -> std::shared_ptr<rest::RestHandler> {
        return cal ? make() : nullptr;
    };
    // Raw pointers read from the session, null without one. CALSession is declared ahead of
    // routes_ and server_, so it is destroyed after the handlers and the server that use them.
    db::SqlDb* store = cal ? cal->Store : nullptr;
    db::ScanStore* scans = store != nullptr ? &store->Scans() : nullptr;
    db::EpochStore* epochs = store != nullptr ? &store->Epochs() : nullptr;
    mq::Producer* producer = cal ? cal->AggProd : nullptr;
    const Services& services = context.services;
    // A row's handler, or none when the service it is made from was not given.
    const auto with = [](auto* service, auto make) -> std::shared_ptr<rest::RestHandler> {
        return service != nullptr ? make(*service) : nullptr;
    };
    // These rows need two things at once, the session and the agent lookup; with either absent the
    // row stays empty.
    const auto lookup = [&](auto make) -> std::shared_ptr<rest::RestHandler> {
        return cal && services.agentID ? make(services.agentID) : nullptr;
    };
    const auto& settings = services.scannerSettings;
    // The tag carries the handler's type into the lambda without constructing one:
    // std::type_identity<X>{} yields Handler = X. All the handlers made here share one settings
    // object.
    const auto settingsRoute = [&settings](auto tag) -> std::shared_ptr<rest::RestHandler> {
        using Handler = typename decltype(tag)::type;
        return settings ? std::make_shared<Handler>(settings) : nullptr;
    };
    // Paths are wire names, letter for letter ("scnregsiter", "getallagentscantatus").
    routes_ = {
        {"VolumeSummaryV1", "/api/v1/collector/volumesummary", lookup([&](const listener::AgentIDLookup& id) {
             return std::make_shared<VolumeSummaryV1Handler>(store, producer, id);
         }),
         true, "server"},
        {"DetailedDataV1", "/api/v1/collector/detaileddata",
         onCal([&] { return std::make_shared<FileMetadataV1Handler>(cal, limits, checks); }), true, "server"},
        {"StatusSummaryV1", "/api/v1/collector/volstatus", lookup([&](const listener::AgentIDLookup& id) {
             return std::make_shared<StatusSummaryV1>(store, producer, id);
         }),
         true, "server"},
        {"UpdateStatusSummaryV1", "/api/v1/collector/updatestatus",
         onCal([&] { return std::make_shared<UpdateStatusSummaryV1>(store, producer); }), true, "server"},
        {"IsCollectorAlive", "/api/v2/collector/isalive", std::make_shared<CollectorHealthHandler>(), false,
         "readadmin"},
        {"SkipVolume", "/api/v2/collector/skipvolume",
         onCal([&] { return std::make_shared<SkipVolumeHandler>(store, producer); }), true, "server"},
        {"VolumeSummary", "/api/v2/collector/volumesummary",
         onCal([&] { return std::make_shared<VolumeSummaryHandler>(store, producer, cal->Chunks.get()); }),
         true, "server"},
        {"DetailedData", "/api/v2/collector/detaileddata",
         onCal([&] { return std::make_shared<FileMetadataHandler>(cal, limits, checks); }), true, "server"},
        {"StatusSummary", "/api/v2/collector/volstatus",
         onCal([&] { return std::make_shared<StatusSummaryHandler>(store, producer); }), true, "server"},
        {"UpdateStatusSummary", "/api/v2/collector/updatestatus",
         onCal([&] { return std::make_shared<UpdateStatusSummaryHandler>(store, producer); }), true,
         "server"},
        {"SetEpochHandler", "/api/v2/collector/setepoch",
         onCal([&] { return std::make_shared<SetEpochHandler>(epochs, producer); }), true, "server"},
        {"RemoveEpochHandler", "/api/v1/collector/removeepoch",
         onCal([&] { return std::make_shared<RemoveEpochHandler>(epochs); }), true, "server"},
        {"RegisterScanner", "/api/v2/collector/scnregsiter",
         with(services.registry,
              [](listener::Registry& r) { return std::make_shared<RegisterScannerHandler>(r); }),
         true, "server"},
        {"UpdateScannerRun", "/api/v2/collector/updatescannerrun",
         onCal([&] { return std::make_shared<UpdateScannerRun>(scans); }), true, "server"},
        {"StartScannerRun", "/api/v1/collector/scnrstart",
         with(services.runs,
              [](listener::ScanRuns& r) { return std::make_shared<StartScannerRunHandler>(r); }),
         true, "executeadmin"},
        {"StopScannerRun", "/api/v1/collector/scnrstop",
         with(services.runs,
              [](listener::ScanRuns& r) { return std::make_shared<StopScannerRunHandler>(r); }),
         true, "executeadmin"},
        {"GetScannerRunStatus", "/api/v1/collector/getscannerrunstatus",
         onCal([&] { return std::make_shared<GetScannerRunStatus>(scans); }), true, "readadmin"},
        {"GetAllAgentScanStatus", "/api/v1/collector/getallagentscantatus",
         onCal([&] { return std::make_shared<GetAllAgentScanStatus>(scans); }), true, "readadmin"},
        {"GetDefaultScannerSettings", "/api/v1/collector/getdefscncfg",
         settingsRoute(std::type_identity<GetDefaultScannerSettingsHandler>{}), true, "readadmin"},
        {"SetDefaultScannerSettings", "/api/v1/collector/setdefscncfg",
         settingsRoute(std::type_identity<SetDefaultScannerSettingsHandler>{}), true, "rootadmin"},
        {"GetAllScannerConfig", "/api/v1/collector/getallscncfg",
         settingsRoute(std::type_identity<GetAllScannerConfigHandler>{}), true, "readadmin"},
        {"SetAgentScannerSettings", "/api/v1/collector/setagtscncfg",
         settingsRoute(std::type_identity<SetAgentScannerSettingsHandler>{}), true, "rootadmin"},
        {"GetAgentScannerSettings", "/api/v1/collector/getagtscncfg",
         settingsRoute(std::type_identity<GetAgentScannerSettingsHandler>{}), true, "readadmin"},
        {"DeleteAgentScannerSettings", "/api/v1/collector/delagtscncfg",
         settingsRoute(std::type_identity<DeleteAgentScannerSettingsHandler>{}), true, "rootadmin"},
    };
    if (context.standIn) {
        for (auto& row : routes_) {
            if (!row.handler) row.handler = context.standIn(row);
        }
    }
    // Must come after routes_ is filled, since the access table is read from it. The check is
    // const and shared: the adapters, the closure from BeforeBody and this object hold the same
    // one.
    check_ = std::make_shared<const tokencheck::TokenCheck>(std::move(context.key), AccessTableOf(routes_));
}

// Stopping here is required: the serving thread uses server_ through this object, and destroying a
// std::thread that is still joinable terminates the process.
HTTPRest::~HTTPRest() { StopServing(); }

// The table is keyed by path, so a second row with the same path would replace the first, and the
// unrouted rows, written last, win over a route of the same path. Rows that skip the token check
// are entered too: isalive gets its "readadmin" entry although its route asks for no token.
tokencheck::AccessTable AccessTableOf(const std::vector<RouteSpec>& routes) {
    tokencheck::AccessTable table;
    for (const auto& spec : routes) table[spec.path] = {"f", spec.group};
    for (const auto& spec : kUnroutedAccessRows) table[spec.path] = {"f", spec.group};
    return table;
}

// Turns the rows into routes the router can take, every one of them for POST, the health check
// included. A row with a token gets four adapters and one without gets three; the order in which
// they are pushed is part of the behaviour, with the token check first.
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

// The returned closure owns its set of paths and a share of the check, so it does not reach back
// into this object. The set is built once here and only read per request.
rest::Handler HTTPRest::BeforeBody() const {
    std::set<std::string, std::less<>> guarded;
    for (const auto& spec : routes_) {
        if (spec.handler && spec.token) guarded.insert(spec.path);
    }
    return [guarded = std::move(guarded), check = check_](rest::ResponseWriter& w, rest::Request& r) {
        // Anything else is answered by the router as usual once the body is in.
        if (r.method != "POST" || guarded.count(r.path) == 0 || tokencheck::TokenMayBeInBody(r)) return;
        // A refusal is written as the response at this point; a request that passes leaves the
        // writer untouched and goes on to have its body read.
        if (errs::Error refusal = check->CheckRequest(r)) rest::SetHTTPErrorResponse(w, refusal);
    };
}

errs::Error HTTPRest::Do() {
    kInit.Debugf("httprest.Do() called");
    kInit.Debugf("def: %p\n", this);
    // Checked before anything is created, so after a refusal server_ is still null, Port() gives 0
    // and StopServing has nothing to do.
    for (const auto& spec : routes_) {
        if (!spec.handler) return errs::Errorf("route %s (%s) has no handler", spec.name, spec.path);
    }
    rest::Routes routes = BuildRoutes();
    // The patterns are copied out before the routes are moved into the router; afterwards the
    // vector must not be read. The set later tells known paths from unknown ones in the metrics.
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
    // The registry is captured by reference and must outlive the server; the set of paths moves
    // into the closure, as it would otherwise end with this call.
    options.answered = [&metrics = metrics_, routed = std::move(routed)](
                           std::string_view path, int status, std::chrono::steady_clock::duration took) {
        // Only the path decides the label, not the method or the status: a GET on
        // /api/v2/collector/isalive is counted under that path, while /foo is counted under
        // "unmatched".
        const std::string_view route = routed.count(path) != 0 ? path : kUnmatchedRoute;
        metrics
            .GetCounter("collector_http_requests_total",
                        "Requests answered by the REST API, by route and status.",
                        {{"route", std::string(route)}, {"status", std::to_string(status)}})
            .Add();
        // The histogram is split by route alone, without the status. The duration is converted to
        // seconds, so 250 ms is observed as 0.25.
        metrics
            .GetHistogram("collector_http_request_duration_seconds",
                          "Time from the end of a request's headers to its answer, by route.",
                          metrics::DurationBuckets(), {{"route", std::string(route)}})
            .Observe(std::chrono::duration<double>(took).count());
    };
    // server_ must be set before the thread below starts, because the thread dereferences it at
    // once. The handler closure holds its own copy of the router pointer, which outlasts the local
    // variable.
    server_ = std::make_unique<rest::Server>(
        [router](rest::ResponseWriter& w, rest::Request& r) { router->Serve(w, r); }, options);
    serving_ = std::thread([this] {
        const errs::Error err = server_->ListenAndServe();
        logging::LogFields{"COLLECTOR-REST", "INIT", err}.Warnf(
            "Error initializing HTTP web server, exiting, err: %v", err);
    });
    return {};
}

// Shutdown has to come before join, since the thread ends only when ListenAndServe returns. Both
// steps are guarded, so a call before Do does nothing, and the destructor can call this again
// after an explicit stop: the thread is no longer joinable then.
void HTTPRest::StopServing() {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
}

}  // namespace api
