#pragma once
// The collector's REST API: the server object with its handlers, the route table, and the order
// in which the API starts and stops.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/file_metadata.h"
#include "cal/cal.h"
#include "errs/errs.h"
#include "rest/rest.h"
#include "rest/server.h"

namespace api {

// One row of the route table. A row whose handler does not exist yet is kept out of the router.
struct RouteSpec {
    std::string name;
    std::string path;
    std::shared_ptr<rest::RestHandler> handler;
    bool token;  // the token check applies
};

class CollectorHealthHandler : public rest::RestHandler {
  public:
    explicit CollectorHealthHandler(std::shared_ptr<cal::CAL> cal) : CALSession(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
    std::shared_ptr<cal::CAL> CALSession;
};

class HTTPRest {
  public:
    explicit HTTPRest(std::shared_ptr<cal::CAL> cal, ChunkLimits limits = {});

    // Starts serving in a thread of its own; a port that cannot be bound is logged, not fatal.
    errs::Error Do(mq::Producer* producer);
    // The route table, all 24 rows in registration order.
    const std::vector<RouteSpec>& RouteTable() const { return routes_; }
    // Gives the named row a handler, so that Do routes it; false when no row has that name. Rows
    // are read once, by Do: a handler set afterwards is not served.
    bool SetHandler(const std::string& name, std::shared_ptr<rest::RestHandler> handler);
    rest::Routes BuildRoutes() const;
    // The check the server makes before it reads a body: a request to a route that needs a token,
    // carrying it in a header or the query, is refused on its headers alone.
    rest::Handler BeforeBody() const;
    uint16_t Port() const { return server_ ? server_->Port() : 0; }
    void WaitReady() {
        if (server_) server_->WaitReady();
    }
    // Graceful stop of the HTTP side: no new connections, requests in progress answered.
    void StopServing();

    std::shared_ptr<cal::CAL> CALSession;
    std::shared_ptr<rest::RestHandler> IsCollectorAlive;

  private:
    std::vector<RouteSpec> routes_;
    std::unique_ptr<rest::Server> server_;
    std::thread serving_;
};

std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<cal::CAL> cal, ChunkLimits limits = {});

// Creates the access layer and the server object and starts serving.
errs::Error Init(mq::Producer* producer);
// On exit: the HTTP server stops (requests in progress finish), the pool drains for at most the
// drain time, then the producer is closed.
void Shutdown();

// The process-wide server object, once Init has made it.
std::shared_ptr<HTTPRest> Instance();

// The REST port: COLLECTOR_PORT, or 8080.
uint16_t PortFromEnv();
// The largest request body: COLLECTOR_MAX_BODY_MB megabytes, or 64.
uint64_t MaxBodyBytesFromEnv();
// The most records of one chunk: COLLECTOR_MAX_CHUNK_RECORDS, or 100,000.
ChunkLimits ChunkLimitsFromEnv();

}  // namespace api
