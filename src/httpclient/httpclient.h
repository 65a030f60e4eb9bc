#pragma once
// Outbound HTTP on libcurl: one object per peer kind, built at start-up, safe for concurrent use.
// Every libcurl default that this service must not have is set here: answers never go to standard
// output (the log stream), TLS trusts only the given CA, no redirects, no signals, no
// "Expect: 100-continue", bounded time and answer size, and calls can be abandoned at shutdown.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.h"
#include "metrics/metrics.h"

namespace httpclient {

// Once per process, before any thread starts.
errs::Error GlobalInit();

// The TLS material of a client that speaks only HTTPS with mutual certificates: PEM texts read once
// at start-up.
struct TLSIdentity {
    std::string caPem;    // the only trusted certificates; the system store is not used
    std::string certPem;  // presented to the server
    std::string keyPem;
};

struct Options {
    // Set: HTTPS only, TLS 1.2 to 1.3, peer and host name verified, no proxy. Unset: HTTP or HTTPS
    // with libcurl's own defaults, proxies taken from the environment.
    std::optional<TLSIdentity> tls;
    // The whole call: connecting, sending and reading the answer.
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    // Connecting alone, inside the whole call's limit: peers are called one after another, and one
    // that drops packets must not hold the others for the whole limit.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // A longer answer body fails the call while it is read.
    size_t maxAnswerBytes = size_t{1} << 20;
    // Where each call's outcome is counted, under the peer's name (collector_peer_calls_total);
    // it must outlive the client. None: not counted.
    metrics::Registry* metrics = nullptr;
    std::string peer;
};

// The outcome of a call as counted: the answer's status class ("2xx" to "5xx", "other"), "failed"
// without an answer (or with one cut short), "cancelled" when abandoned at shutdown.
std::string_view OutcomeOf(long status, bool failed, bool cancelled);

struct Response {
    // 0 until a status line has arrived, so a failed call with a status failed while reading the
    // answer's body, and one without failed before any answer.
    long status = 0;
    std::string body;
};

class Client {
  public:
    // Checks the TLS material (the certificate and key must load and belong together), so a bad
    // pair fails here at start-up and not at the first call.
    static errs::Result<std::unique_ptr<Client>> New(Options options);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // POSTs the body with the given "Content-Type" and any further header lines ("Name: value").
    // With readBody false the answer's body is discarded as it arrives.
    errs::Result<Response> Post(const std::string& url, std::string_view contentType, std::string_view body,
                                bool readBody, const std::vector<std::string>& extraHeaders = {}) const;

    // Abandons the calls in flight (each notices within about a second) and fails every later one.
    void Cancel() { cancelled_.store(true); }
    bool Cancelled() const { return cancelled_.load(); }

    bool Secure() const { return options_.tls.has_value(); }

  private:
    explicit Client(Options options);
    errs::Result<Response> PostOnce(const std::string& url, std::string_view contentType,
                                    std::string_view body, bool readBody,
                                    const std::vector<std::string>& extraHeaders, bool& cancelled) const;

    Options options_;
    // By outcome, in the order of kOutcomes; null without a registry.
    std::vector<metrics::Counter*> outcomes_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace httpclient
