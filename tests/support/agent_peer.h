#pragma once
// A stand-in scanner agent: an HTTP/1.1 server on a loopback port, over TLS that requires a client
// certificate from the test's CA, or plain. It records every request and answers as scripted per
// path; answers can be late or missing, to exercise a client's timeouts and error paths.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/pki.h"

namespace testsupport {

struct AgentAnswer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // waited after the request has been read, before answering
    bool drop = false;                   // close the connection without answering (after any delay)
    std::string contentType = "application/json";
    bool headOnly = false;  // send the status line and headers, announcing the body, then close without it
    std::map<std::string, std::string> headers{};  // sent besides the usual ones (a redirect's Location)
};

struct AgentRequest {
    std::string method;
    std::string path;  // the request target as sent, query included
    std::string contentType, body;
    // Every request header, names in lower case; a repeated header's values joined by ", ".
    std::map<std::string, std::string> headers;
    // The verified client certificate's subject as X509_NAME_oneline writes it; "" in plain mode.
    std::string clientSubject;
};

struct AgentPeerOptions {
    bool tls = true;
    std::string caPem;       // the CA that client certificates must chain to; one is required when tls
    PemPair serverIdentity;  // the peer's own certificate and key, when tls
    // When set, answers every request in place of the scripts; called on the peer's own thread.
    std::function<AgentAnswer(const AgentRequest&)> responder;
};

class AgentPeer {
  public:
    // Listens on 127.0.0.1, on a port the kernel picks, and serves on a thread of its own.
    explicit AgentPeer(AgentPeerOptions options);
    // Returns promptly even while answers are delayed or connections are open: they are closed.
    ~AgentPeer();
    AgentPeer(const AgentPeer&) = delete;
    AgentPeer& operator=(const AgentPeer&) = delete;

    uint16_t Port() const;
    std::string Address() const;  // "127.0.0.1:<port>"
    // How requests for `path` are answered from now on: a script for the whole target wins over one
    // for the target without its query. Paths never scripted get 200 with an empty body.
    void Script(const std::string& path, AgentAnswer answer);
    // Every request read in full so far, in the order they were read.
    std::vector<AgentRequest> Requests() const;
    // TLS handshakes that failed: the client refused our certificate, or gave none or a bad one. A
    // connection closed or idle before its handshake finished counts too.
    int FailedHandshakes() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
