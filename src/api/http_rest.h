#pragma once
// The collector's REST API: the server object with its handlers, the route table, and the order
// in which the API starts and stops.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/file_metadata.h"
#include "cal/cal.h"
#include "config/config.h"
#include "errs/errs.h"
#include "listener/volumes.h"
#include "metrics/metrics.h"
#include "rest/rest.h"
#include "rest/server.h"
#include "tokencheck/tokencheck.h"

namespace listener {
class Registry;
class ScanRuns;
class ScannerSettings;
}  // namespace listener

namespace api {

// One row of the route table, with the handler built for it from the server's context.
struct RouteSpec {
    std::string name;
    std::string path;
    std::shared_ptr<rest::RestHandler> handler;
    bool token;         // the token check applies
    std::string group;  // the role group the access table admits on the path
};

class CollectorHealthHandler : public rest::RestHandler {
  public:
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
};

// The service objects behind the routes other than the chunk path; each must outlive the server.
struct Services {
    listener::Registry* registry = nullptr;  // agent registration
    listener::ScanRuns* runs = nullptr;      // scan runs started and stopped by hand
    // How the routes of the first API generation find an agent by its name.
    listener::AgentIDLookup agentID;
    std::shared_ptr<listener::ScannerSettings> scannerSettings;
};

// The handler a test puts on a row whose service it did not give the server; nullptr for none.
using StandIn = std::function<std::shared_ptr<rest::RestHandler>(const RouteSpec& row)>;

// What the server is built from; `cal` carries the pool, the store and the producer. The server
// counts its answers in `metrics`, which must outlive it.
struct Context {
    std::shared_ptr<cal::CAL> cal;
    tokencheck::KeySource key;
    config::RestSettings settings;
    metrics::Registry& metrics;
    // Chunk bodies checked at once across the chunk routes, within the settings' memory for them; 0
    // for no bound on either.
    int chunkChecks = 0;
    Services services{};
    // Only for tests that serve some of the routes; the service gives every row its handler.
    StandIn standIn{};
};

// The chunk checks allowed at once when the process may use `cores` CPUs: half of them, at least
// one, so that a burst of agents leaves the other half to the workers, the I/O thread and a database
// on the same host.
inline int ChunkChecksFor(int cores) { return std::max(1, cores / 2); }

// The route label of a request's answers: the path when a route serves it, else one label for every
// other path, so that what clients send cannot make new series.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

class HTTPRest {
  public:
    explicit HTTPRest(Context context);
    ~HTTPRest();
    HTTPRest(const HTTPRest&) = delete;
    HTTPRest& operator=(const HTTPRest&) = delete;

    // Starts serving in a thread of its own; a port that cannot be bound is logged, not fatal. A
    // row without a handler (its service was not given) is refused before anything is served: it
    // would answer 404 while its access row stood.
    errs::Error Do();

    // The route table, all 24 rows in registration order.
    const std::vector<RouteSpec>& RouteTable() const { return routes_; }
    rest::Routes BuildRoutes() const;
    // The check the server makes before it reads a body: a request to a route that needs a token,
    // carrying it in a header or the query, is refused on its headers alone.
    rest::Handler BeforeBody() const;
    const tokencheck::TokenCheck& TokenCheck() const { return *check_; }
    uint16_t Port() const { return server_ ? server_->Port() : 0; }
    void WaitReady() {
        if (server_) server_->WaitReady();
    }
    // Graceful stop of the HTTP side: no new connections, requests in progress answered.
    void StopServing();

    const std::shared_ptr<cal::CAL> CALSession;

  private:
    config::RestSettings settings_;
    metrics::Registry& metrics_;
    std::vector<RouteSpec> routes_;
    std::shared_ptr<const tokencheck::TokenCheck> check_;
    std::unique_ptr<rest::Server> server_;
    std::thread serving_;
};

// The access table of a route table: a row for every route's path with its group, and the rows the
// product's table has always carried that no route serves.
tokencheck::AccessTable AccessTableOf(const std::vector<RouteSpec>& routes);

}  // namespace api
