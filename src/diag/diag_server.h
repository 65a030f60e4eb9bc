#pragma once
// The diagnostics listener: profiling endpoints under /debug/pprof/, the service's metrics at
// /metrics, and liveness (/healthz) and readiness (/readyz) for probes that can only send GET, apart
// from the service, with no authentication, on the service's HTTP server.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "diag/readiness.h"
#include "errs/errs.h"
#include "metrics/metrics.h"

namespace rest {
class Server;
}

namespace diag {

// The longest CPU profile a request may ask for; the listener's answer deadline allows for it.
constexpr int kMaxProfileSeconds = 3600;

class DiagServer {
  public:
    // Listens at `address` (empty: every interface) and `port`; 0 picks a free port (see Port()).
    // `metrics`, and `readiness` when given, must outlive the server.
    DiagServer(uint16_t port, const metrics::Registry& metrics, const Readiness* readiness = nullptr,
               std::string address = {});
    ~DiagServer();
    DiagServer(const DiagServer&) = delete;
    DiagServer& operator=(const DiagServer&) = delete;

    // Serves until Shutdown; returns why serving ended (a failed bind, or the shutdown).
    errs::Error ListenAndServe();
    // Stops accepting, closes idle connections and waits for requests in progress to finish.
    errs::Error Shutdown();
    // The bound port once listening, otherwise 0.
    uint16_t Port() const;
    // Blocks until the listener is bound or has failed to bind.
    void WaitReady();

  private:
    std::unique_ptr<rest::Server> server_;
};

// The answer to one diagnostics request; exposed for tests.
struct Reply {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string location;     // for redirects
    std::string disposition;  // Content-Disposition
};
// Without a readiness, /readyz has nothing to wait for and answers ready.
Reply Handle(const metrics::Registry& metrics, const std::string& method, const std::string& target,
             const std::string& body, const Readiness* readiness = nullptr);

// The Content-Type of the metrics page: the Prometheus text format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The duration a profile request's query asks for: its "seconds" parameter when that is a whole
// number from 1 to kMaxProfileSeconds, otherwise 30.
int ProfileSeconds(std::string_view query);

}  // namespace diag
