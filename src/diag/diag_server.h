#pragma once
// The diagnostics listener: profiling endpoints under /debug/pprof/, apart from the service, with
// no authentication and no timeouts.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "errs/errs.h"

namespace diag {

class DiagServer {
  public:
    // Listens on all interfaces at `port`; 0 picks a free port (see Port()).
    explicit DiagServer(uint16_t port);
    ~DiagServer();
    DiagServer(const DiagServer&) = delete;
    DiagServer& operator=(const DiagServer&) = delete;

    // Serves until Shutdown; returns why serving ended (a failed bind, or the shutdown).
    errs::Error ListenAndServe();
    // Stops accepting, closes idle connections and waits for requests in progress to finish.
    errs::Error Shutdown();
    // The bound port once listening, otherwise 0.
    uint16_t Port() const { return boundPort_.load(); }
    // Blocks until the listener is bound or has failed to bind.
    void WaitReady();

  private:
    struct Conn;
    void Serve(std::shared_ptr<Conn> conn);
    void ServeRequests(const std::shared_ptr<Conn>& conn);

    uint16_t port_;
    std::atomic<uint16_t> boundPort_{0};
    int listenFd_ = -1;
    std::atomic<bool> closing_{false};

    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool serving_ = false;
    std::set<std::shared_ptr<Conn>> conns_;
};

// The answer to one diagnostics request; exposed for tests.
struct Reply {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string location;     // for redirects
    std::string disposition;  // Content-Disposition
};
Reply Handle(const std::string& method, const std::string& target, const std::string& body);

}  // namespace diag
