#pragma once
// A raw TCP client on a loopback port, for what a well-behaved HTTP client would not send.

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

class RawClient {
  public:
    explicit RawClient(uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }
    // Sends all of `data`; false when the peer stopped taking it.
    bool Send(const std::string& data);
    // Everything the server sends until it closes the connection or the timeout passes; `closed`
    // tells which.
    std::string ReadAll(std::chrono::milliseconds timeout, bool& closed);

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// Sends raw bytes on a new connection and returns what the server answers before it closes or
// the timeout passes. Sending stops early when the server stops reading, and the answer is still
// read: a server may refuse a request before its end.
std::string Exchange(uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
