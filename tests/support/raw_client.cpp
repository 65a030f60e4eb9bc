/*
 * Holds one TCP connection to a loopback port for each client object. The constructor connects,
 * Send and ReadAll then work on that descriptor, and the destructor closes it; Exchange runs the
 * whole sequence for a single request and its answer.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

RawClient::RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
        // A single send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a write
        // to a closed peer return an error instead of raising SIGPIPE.
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string RawClient::ReadAll(std::chrono::milliseconds timeout, bool& closed) {
    std::string out;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Worked out anew each round, so that a peer sending in small pieces cannot stretch the
        // wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return out;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return out;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        // Zero is an orderly close, a negative result an error such as a reset.
        if (n <= 0) {
            closed = true;
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string Exchange(uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
    RawClient client(port);
    if (!client.Connected()) return "";
    (void)client.Send(request);
    bool closed = false;
    return client.ReadAll(timeout, closed);
}

}  // namespace testsupport
