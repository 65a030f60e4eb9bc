// Raw bytes as one request through the server's own parsing and serving path (the request parser
// with its limits, the check before the body, the router and the service's route table with its
// stages) without a socket. The first byte is an option: when odd, a valid token is put on the
// line after the request line, so that the bytes also reach the handlers behind the token check.
// The chunk routes' pipeline is stopped, so a chunk is decoded and measured but never journaled. The store
// is real but its connection pool is closed, as when the database is down: the routes that write
// run up to the store and take their failure path.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/http_rest.h"
#include "cal/cal.h"
#include "db/db.h"
#include "db/odbc.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "rest/server.h"
#include "tokencheck/tokencheck.h"

namespace {

const std::string kKey = "fuzz-product-key";

struct Service {
    metrics::Registry metrics;
    std::unique_ptr<db::SqlDb> store;
    std::shared_ptr<cal::CAL> cal;
    std::shared_ptr<api::HTTPRest> rest;
    rest::Handler handler;
    rest::ServerOptions options;
    std::string authorization;

    Service() {
        logging::SetOutput([](std::string_view) {});
        auto pool = std::make_unique<db::Pool>("DRIVER=none", db::PoolLimits{});
        pool->Close();
        store = std::make_unique<db::SqlDb>(db::DatastoreType::MySQL, std::move(pool));
        // Chunks are refused as at shutdown: nothing is journaled or applied.
        char dir[] = "/tmp/collector-fuzz-XXXXXX";
        if (::mkdtemp(dir) != nullptr) {
            config::PoolSettings chunks{1, std::chrono::seconds(0)};
            chunks.journalDir = dir;
            cal = cal::NewCAL(chunks, nullptr, store.get()).value;
            if (cal) cal->Stop();
            std::filesystem::remove_all(dir);
        }
        if (!cal) {
            std::fprintf(stderr, "fuzz: no chunk journal could be made under /tmp\n");
            std::abort();
        }
        config::RestSettings settings;
        settings.maxChunkRecords = 1000;
        rest = std::make_shared<api::HTTPRest>(api::Context{cal, [] { return kKey; }, settings, metrics});
        auto router = rest::NewRouter(rest->BuildRoutes());
        handler = [router](rest::ResponseWriter& w, rest::Request& r) { router->Serve(w, r); };
        options.maxHeaderBytes = 1 << 20;
        options.maxBodyBytes = 1 << 20;
        options.beforeBody = rest->BeforeBody();
        const std::string claims = R"({"type":"sauth","roles":"server","exp":)" +
                                   std::to_string(std::time(nullptr) + 10 * 365 * 24 * 3600) + "}";
        authorization = "Authorization: Bearer " + tokencheck::MintHS256(claims, kKey) + "\r\n";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Service* service = new Service();  // lives to the end, like the service's own objects
    if (size == 0) return 0;
    const bool withToken = (data[0] & 1) != 0;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (withToken) {
        const size_t line = bytes.find("\r\n");
        if (line != std::string::npos) bytes.insert(line + 2, service->authorization);
    }
    const int status = rest::ServeBytes(bytes, service->handler, service->options);
    // Every answer the path can give; anything else is a fault in how an answer is chosen.
    switch (status) {
        case 0:
        case 200:
        case 301:
        case 400:
        case 401:
        case 403:
        case 404:
        case 405:
        case 413:
        case 431:
        case 500:
        case 503:
            break;
        default:
            std::abort();
    }
    return 0;
}
