#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace testsupport {

namespace {

// The first port the kernel hands out for outgoing connections and bind(0). A port taken from that
// range can be taken again, before the test's server binds it, by any connection on the machine
// (the stack's, or the server's own to its store), so free ports are looked for below it.
uint16_t EphemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    if (!(in >> low) || low <= 11000 || low > 65535) return 32768;
    return static_cast<uint16_t>(low);
}

bool Bindable(uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

uint16_t FreePort() {
    static std::mutex mu;
    static std::set<uint16_t> given;  // never the same port twice in one program
    static std::mt19937 random(std::random_device{}());
    const uint16_t low = 10000;
    const uint16_t high = EphemeralLow();
    std::lock_guard lock(mu);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port =
            static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(low, high - 1)(random));
        if (given.count(port) != 0 || !Bindable(port)) continue;
        given.insert(port);
        return port;
    }
    return 0;
}

HoldPort::HoldPort() {
    // The IPv6 wildcard also covers IPv4 (dual stack), as the service's own listeners do, so the
    // port is taken whichever family the service binds.
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin6_port);
    }
}

HoldPort::~HoldPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport
