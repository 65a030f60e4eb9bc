#pragma once
// The HTTP/1.1 server under the REST API. Connections are served asynchronously on one I/O
// thread; handlers, which block on the store, ZooKeeper, Kafka and peers, run on a pool of their
// own so that a slow one never holds up another connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "errs/errs.h"
#include "rest/rest.h"

namespace rest {

struct ServerOptions {
    uint16_t port = 8080;
    // The IPv4 or IPv6 address to listen on; empty: every interface, both families.
    std::string address;
    // The whole request, headers and body, must arrive within this time of the read starting; an
    // idle kept-alive connection is closed when it passes.
    std::chrono::milliseconds readTimeout{30000};
    // From the end of the request headers to the end of writing the answer.
    std::chrono::milliseconds writeTimeout{60000};
    size_t maxHeaderBytes = 1 << 20;
    // A larger body is answered 413 without being read.
    uint64_t maxBodyBytes = uint64_t{64} << 20;
    int handlerThreads = 64;
    // How far below the process's priority the handler threads run (a nice increment, 0 for
    // none): under a full CPU the I/O thread then still reads, writes and answers inline paths
    // at once.
    int handlerNice = 0;
    // Paths whose handlers never block: they are answered on the I/O thread, which spares them
    // the two thread switches of the handler pool.
    std::set<std::string, std::less<>> inlinePaths;
    // Looks at a request whose body has not been read yet (the request carries the headers, path
    // and query, and an empty body). An answer written here is sent at once and the connection
    // then ends, so a refused request's body is never read into memory.
    Handler beforeBody;
    // Told of every answer the server makes, on whichever thread makes it: the request's URL path
    // (empty when the request could not be read that far), the status, and the time from the end of
    // the request's headers (or, for one unreadable before them, from the start of its read) to
    // the answer being made.
    std::function<void(std::string_view path, int status, std::chrono::steady_clock::duration took)> answered;
};

class Server {
  public:
    Server(Handler handler, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until Shutdown; returns why serving ended: a failed bind, or "http: Server closed".
    errs::Error ListenAndServe();
    // Stops accepting, closes idle connections, waits for the requests in progress to be answered.
    void Shutdown();
    void WaitReady();
    uint16_t Port() const { return port_.load(); }

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<uint16_t> port_{0};
};

// One request as raw bytes through the server's own parsing and serving path, without a socket:
// the status the server would answer with, or 0 where it would end the connection without an
// answer. For fuzzing the path from bytes to handlers.
int ServeBytes(std::string_view bytes, const Handler& handler, const ServerOptions& options);

}  // namespace rest
