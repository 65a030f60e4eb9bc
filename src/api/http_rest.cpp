#include "api/http_rest.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "api/file_metadata.h"
#include "logging/logging.h"
#include "mq/producer.h"
#include "tokencheck/tokencheck.h"

namespace api {

namespace {

const logging::LogFields kInit{"COLLECTOR-REST", "INIT", {}};

std::mutex gMu;
std::shared_ptr<HTTPRest> gServer;
std::shared_ptr<cal::CAL> gCAL;

}  // namespace

uint16_t PortFromEnv() {
    const char* text = std::getenv("COLLECTOR_PORT");
    if (text == nullptr || *text == '\0') return 8080;
    unsigned v = 0;
    const std::string_view s(text);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 65535) {
        kInit.Warnf("COLLECTOR_PORT=%s is not a port number, using 8080", text);
        return 8080;
    }
    return static_cast<uint16_t>(v);
}

namespace {

// A whole number in [min, max] from the environment; unset or empty gives the default, anything
// else unusable the default with a warning.
uint64_t NumberFromEnv(const char* name, uint64_t def, uint64_t min, uint64_t max) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return def;
    uint64_t v = 0;
    const std::string_view s(text);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < min || v > max) {
        kInit.Warnf("%s=%s is not a whole number from %d to %d, using %d", name, text, min, max, def);
        return def;
    }
    return v;
}

}  // namespace

uint64_t MaxBodyBytesFromEnv() { return NumberFromEnv("COLLECTOR_MAX_BODY_MB", 64, 1, 1024) << 20; }

ChunkLimits ChunkLimitsFromEnv() {
    ChunkLimits limits;
    limits.maxRecords =
        NumberFromEnv("COLLECTOR_MAX_CHUNK_RECORDS", ChunkLimits::kDefaultMaxRecords, 1, 10000000);
    return limits;
}

errs::Error CollectorHealthHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& /*r*/) {
    w.WriteHeader(200);
    return {};
}

HTTPRest::HTTPRest(std::shared_ptr<cal::CAL> cal, ChunkLimits limits)
    : CALSession(cal), IsCollectorAlive(std::make_shared<CollectorHealthHandler>(cal)) {
    // Paths are wire names, letter for letter ("scnregsiter", "getallagentscantatus").
    routes_ = {
        {"VolumeSummaryV1", "/api/v1/collector/volumesummary", nullptr, true},
        {"DetailedDataV1", "/api/v1/collector/detaileddata",
         std::make_shared<FileMetadataV1Handler>(cal, limits), true},
        {"StatusSummaryV1", "/api/v1/collector/volstatus", nullptr, true},
        {"UpdateStatusSummaryV1", "/api/v1/collector/updatestatus", nullptr, true},
        {"IsCollectorAlive", "/api/v2/collector/isalive", IsCollectorAlive, false},
        {"SkipVolume", "/api/v2/collector/skipvolume", nullptr, true},
        {"VolumeSummary", "/api/v2/collector/volumesummary", nullptr, true},
        {"DetailedData", "/api/v2/collector/detaileddata", std::make_shared<FileMetadataHandler>(cal, limits),
         true},
        {"StatusSummary", "/api/v2/collector/volstatus", nullptr, true},
        {"UpdateStatusSummary", "/api/v2/collector/updatestatus", nullptr, true},
        {"SetEpochHandler", "/api/v2/collector/setepoch", nullptr, true},
        {"RemoveEpochHandler", "/api/v1/collector/removeepoch", nullptr, true},
        {"RegisterScanner", "/api/v2/collector/scnregsiter", nullptr, true},
        {"UpdateScannerRun", "/api/v2/collector/updatescannerrun", nullptr, true},
        {"StartScannerRun", "/api/v1/collector/scnrstart", nullptr, true},
        {"StopScannerRun", "/api/v1/collector/scnrstop", nullptr, true},
        {"GetScannerRunStatus", "/api/v1/collector/getscannerrunstatus", nullptr, true},
        {"GetAllAgentScanStatus", "/api/v1/collector/getallagentscantatus", nullptr, true},
        {"GetDefaultScannerSettings", "/api/v1/collector/getdefscncfg", nullptr, true},
        {"SetDefaultScannerSettings", "/api/v1/collector/setdefscncfg", nullptr, true},
        {"GetAllScannerConfig", "/api/v1/collector/getallscncfg", nullptr, true},
        {"SetAgentScannerSettings", "/api/v1/collector/setagtscncfg", nullptr, true},
        {"GetAgentScannerSettings", "/api/v1/collector/getagtscncfg", nullptr, true},
        {"DeleteAgentScannerSettings", "/api/v1/collector/delagtscncfg", nullptr, true},
    };
}

std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<cal::CAL> cal, ChunkLimits limits) {
    kInit.Debugf("NewHTTPRest for Data called");
    auto s = std::make_shared<HTTPRest>(std::move(cal), limits);
    std::lock_guard lock(gMu);
    if (!gServer) gServer = s;
    return s;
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
        if (spec.token) adapters.push_back(tokencheck::ValidateAuthToken());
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
    return [guarded = std::move(guarded)](rest::ResponseWriter& w, rest::Request& r) {
        // Anything else is answered by the router as usual once the body is in.
        if (r.method != "POST" || guarded.count(r.path) == 0 || tokencheck::TokenMayBeInBody(r)) return;
        if (errs::Error refusal = tokencheck::CheckRequest(r)) rest::SetHTTPErrorResponse(w, refusal);
    };
}

errs::Error HTTPRest::Do(mq::Producer* producer) {
    kInit.Debugf("httprest.Do() called");
    kInit.Debugf("def: %p\n", Instance().get());
    auto router = rest::NewRouter(BuildRoutes());
    logging::Infof("Starting OLTA collector");
    rest::ServerOptions options;
    options.port = PortFromEnv();
    options.handlerThreads = rest::HandlerThreadsFromEnv();
    options.maxBodyBytes = MaxBodyBytesFromEnv();
    options.beforeBody = BeforeBody();
    // The health check only answers 200; it must stay quick however busy the handler pool is.
    options.inlinePaths = {"/api/v2/collector/isalive"};
    server_ = std::make_unique<rest::Server>(
        [router](rest::ResponseWriter& w, rest::Request& r) { router->Serve(w, r); }, options);
    CALSession->AggProd = producer;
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

std::shared_ptr<HTTPRest> Instance() {
    std::lock_guard lock(gMu);
    return gServer;
}

errs::Error Init(mq::Producer* producer) {
    auto c = cal::NewCAL();
    {
        std::lock_guard lock(gMu);
        gCAL = c;
    }
    return NewHTTPRest(c, ChunkLimitsFromEnv())->Do(producer);
}

void Shutdown() {
    std::shared_ptr<HTTPRest> server;
    std::shared_ptr<cal::CAL> c;
    {
        std::lock_guard lock(gMu);
        server = gServer;
        c = gCAL;
    }
    // The server stops first, so that no chunk is accepted that the pool would then refuse; the
    // pool then applies what is pending, for at most the drain time.
    if (server) server->StopServing();
    if (c) c->Stop();
    // Last, so that the chunks applied while draining are still forwarded.
    if (mq::Producer* producer = c ? c->AggProd.load() : nullptr) {
        if (errs::Error err = producer->Close()) {
            logging::LogFields{"COLLECTOR-REST", "SHUTDOWN", err}.Errorf(
                "Error while closing the producer: %v", err);
        }
    }
}

}  // namespace api
