#include "diag/diag_server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/logging.h"

namespace diag {

namespace http = boost::beast::http;

namespace {

constexpr int kDefaultProfileSeconds = 30;
constexpr size_t kMaxConnections = 64;

const char kIndexPage[] = R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
Types of profiles available:
<table>
<thead><td>Count</td><td>Profile</td></thead>
<tr><td></td><td><a href='cmdline'>cmdline</a></td></tr>
<tr><td></td><td><a href='profile'>profile</a></td></tr>
<tr><td></td><td><a href='symbol'>symbol</a></td></tr>
<tr><td></td><td><a href='trace'>trace</a></td></tr>
</table>
<ul>
<li><div class=profile-name>cmdline: </div> The command line invocation of the current program</li>
<li><div class=profile-name>profile: </div> CPU profile (gperftools format, readable by pprof). You can specify the duration in the seconds GET parameter.</li>
<li><div class=profile-name>symbol: </div> Maps program counters to function names. POST hexadecimal addresses joined by '+'.</li>
<li><div class=profile-name>trace: </div> Execution traces are not available in this service.</li>
</ul>
</body>
</html>
)";

std::string QueryValue(const std::string& query, const std::string& key) {
    std::istringstream in(query);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    }
    return "";
}

Reply Cmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    std::string text = body.str();
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return Reply{200, "text/plain; charset=utf-8", text, "", ""};
}

std::mutex gProfileMu;  // one CPU profile at a time

Reply Profile(const std::string& query) {
    int seconds = kDefaultProfileSeconds;
    try {
        const std::string v = QueryValue(query, "seconds");
        size_t used = 0;
        const long parsed = v.empty() ? 0 : std::stol(v, &used);
        if (used == v.size() && parsed > 0 && parsed <= 3600) seconds = static_cast<int>(parsed);
    } catch (const std::exception&) {
        // not a number: the default duration
    }
    std::unique_lock lock(gProfileMu, std::try_to_lock);
    if (!lock.owns_lock()) {
        return Reply{500, "text/plain; charset=utf-8",
                     "Could not enable CPU profiling: cpu profiling already in use\n", "", ""};
    }
    char path[] = "/tmp/collector-cpu-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return Reply{500, "text/plain; charset=utf-8",
                     std::string("Could not enable CPU profiling: ") + std::strerror(errno) + "\n", "", ""};
    }
    ::close(fd);
    if (ProfilerStart(path) == 0) {
        ::unlink(path);
        return Reply{500, "text/plain; charset=utf-8",
                     "Could not enable CPU profiling: profiler refused to start\n", "", ""};
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProfilerStop();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    ::unlink(path);
    return Reply{200, "application/octet-stream", body.str(), "", "attachment; filename=\"profile\""};
}

// Answers "0x<addr> <name>" for every address it can name, like the pprof symbol service.
Reply Symbol(const std::string& method, const std::string& query, const std::string& body) {
    if (method != "POST" && query.empty())
        return Reply{200, "text/plain; charset=utf-8", "num_symbols: 1\n", "", ""};
    const std::string words = method == "POST" ? body : query;
    std::string out;
    std::istringstream in(words);
    std::string word;
    while (std::getline(in, word, '+')) {
        uintptr_t addr = 0;
        if (std::sscanf(word.c_str(), "%lx", &addr) != 1) continue;
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "%#lx ", static_cast<unsigned long>(addr));
        out += prefix;
        out += status == 0 && demangled ? demangled.get() : info.dli_sname;
        out += '\n';
    }
    return Reply{200, "text/plain; charset=utf-8", out, "", ""};
}

}  // namespace

Reply Handle(const std::string& method, const std::string& target, const std::string& body) {
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    const std::string prefix = "/debug/pprof/";
    if (path == "/debug/pprof") return Reply{301, "text/html; charset=utf-8", "", prefix, ""};
    if (path.rfind(prefix, 0) != 0)
        return Reply{404, "text/plain; charset=utf-8", "404 page not found\n", "", ""};
    const std::string name = path.substr(prefix.size());
    if (name.empty()) return Reply{200, "text/html; charset=utf-8", kIndexPage, "", ""};
    if (name == "cmdline") return Cmdline();
    if (name == "profile") return Profile(query);
    if (name == "symbol") return Symbol(method, query, body);
    if (name == "trace") {
        return Reply{501, "text/plain; charset=utf-8",
                     "Execution traces are not available in this service; use /debug/pprof/profile for a CPU "
                     "profile.\n",
                     "", ""};
    }
    return Reply{404, "text/plain; charset=utf-8", "Unknown profile\n", "", ""};
}

struct DiagServer::Conn {
    int fd = -1;
};

DiagServer::DiagServer(uint16_t port) : port_(port) {}

DiagServer::~DiagServer() {
    Shutdown();
    if (listenFd_ >= 0) ::close(listenFd_);
}

void DiagServer::WaitReady() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
}

errs::Error DiagServer::ListenAndServe() {
    auto fail = [&](const char* what) {
        const errs::Error err = errs::Errorf("listen tcp :%d: %s: %s", port_, what, std::strerror(errno));
        std::lock_guard lock(mu_);
        ready_ = true;
        cv_.notify_all();
        return err;
    };
    listenFd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail("socket");
    const int on = 1;
    const int off = 0;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port_);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind");
    if (::listen(listenFd_, 64) != 0) return fail("listen");
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort_ = ntohs(addr.sin6_port);
    {
        std::lock_guard lock(mu_);
        ready_ = true;
        serving_ = true;
        cv_.notify_all();
    }
    while (!closing_) {
        pollfd pfd{listenFd_, POLLIN, 0};
        // The poll timeout only bounds how long a shutdown waits to be noticed.
        if (::poll(&pfd, 1, 200) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        {
            std::lock_guard lock(mu_);
            if (conns_.size() >= kMaxConnections || closing_) {
                ::close(fd);
                continue;
            }
            conns_.insert(conn);
        }
        try {
            std::thread([this, conn] { Serve(conn); }).detach();
        } catch (const std::exception& e) {
            // No thread for it (the process is out of threads): this connection goes, the
            // listener stays.
            logging::Errorf("http: Accept error: %s", e.what());
            ::close(fd);
            std::lock_guard lock(mu_);
            conns_.erase(conn);
        }
    }
    ::close(listenFd_);
    listenFd_ = -1;
    std::lock_guard lock(mu_);
    serving_ = false;
    cv_.notify_all();
    return errs::NewText("http: Server closed");
}

void DiagServer::Serve(std::shared_ptr<Conn> conn) {
    // Nothing a request can make this connection's work throw may end the process: the
    // connection ends instead.
    try {
        ServeRequests(conn);
    } catch (const std::exception& e) {
        logging::Errorf("http: connection ended after an error: %s", e.what());
    } catch (...) {
        logging::Errorf("http: connection ended after an unknown error");
    }
    std::lock_guard lock(mu_);
    conns_.erase(conn);
    cv_.notify_all();
}

void DiagServer::ServeRequests(const std::shared_ptr<Conn>& conn) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    sock.assign(boost::asio::ip::tcp::v6(), conn->fd, ec);
    boost::beast::flat_buffer buffer;
    while (!ec && !closing_) {
        // Idle connections wait here, so that a shutdown can close them between requests.
        pollfd pfd{conn->fd, POLLIN, 0};
        if (buffer.size() == 0 && ::poll(&pfd, 1, 200) == 0) continue;
        http::request<http::string_body> req;
        http::read(sock, buffer, req, ec);
        if (ec) break;
        const Reply reply = Handle(std::string(req.method_string()), std::string(req.target()), req.body());
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        res.set(http::field::content_type, reply.contentType);
        res.set("X-Content-Type-Options", "nosniff");
        if (!reply.location.empty()) res.set(http::field::location, reply.location);
        if (!reply.disposition.empty()) res.set(http::field::content_disposition, reply.disposition);
        res.body() = reply.body;
        res.keep_alive(req.keep_alive() && !closing_);
        res.prepare_payload();
        http::write(sock, res, ec);
        if (!res.keep_alive()) break;
    }
    sock.close(ec);
}

errs::Error DiagServer::Shutdown() {
    closing_ = true;
    std::unique_lock lock(mu_);
    // Connections finish the request they are on; idle ones notice the flag at their next poll.
    cv_.wait(lock, [&] { return !serving_ && conns_.empty(); });
    return {};
}

}  // namespace diag
