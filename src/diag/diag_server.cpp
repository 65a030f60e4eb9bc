#include "diag/diag_server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "rest/server.h"
#include "rest/url.h"

namespace diag {

namespace {

constexpr int kDefaultProfileSeconds = 30;

// The links are relative, so they resolve only when the page is reached with the trailing slash;
// Handle redirects the bare path for that reason.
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

// The kernel ends each argument with a NUL byte. Only the last one is removed, so
// "collector\0-v\0" is sent as "collector\0-v". If the file cannot be read, the body is empty.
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
    const int seconds = ProfileSeconds(query);
    // Tries the lock without waiting, so a second request is refused at once instead of tying up a
    // thread for as long as the running profile takes.
    std::unique_lock lock(gProfileMu, std::try_to_lock);
    if (!lock.owns_lock()) {
        return Reply{500, "text/plain; charset=utf-8",
                     "Could not enable CPU profiling: cpu profiling already in use\n", "", ""};
    }
    char path[] = "/tmp/collector-cpu-XXXXXX";
    // The profiler wants a file name, not a descriptor. mkstemp creates a file with a unique name
    // and writes that name into path, after which the descriptor is no longer needed.
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return Reply{500, "text/plain; charset=utf-8",
                     std::string("Could not enable CPU profiling: ") + std::strerror(errno) + "\n", "", ""};
    }
    ::close(fd);
    // ProfilerStart returns 0 when it fails, so the temporary file is removed before the error is
    // sent.
    if (ProfilerStart(path) == 0) {
        ::unlink(path);
        return Reply{500, "text/plain; charset=utf-8",
                     "Could not enable CPU profiling: profiler refused to start\n", "", ""};
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Must come before the read: stopping writes out the remaining samples and closes the file.
    ProfilerStop();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    ::unlink(path);
    return Reply{200, "application/octet-stream", body.str(), "", "attachment; filename=\"profile\""};
}

// Answers "0x<addr> <name>" for every address it can name, like the pprof symbol service.
Reply Symbol(const std::string& method, const std::string& query, const std::string& body) {
    // The pprof tool asks this first to learn whether symbols can be looked up; a count above zero
    // means yes, and the exact number does not matter.
    if (method != "POST" && query.empty())
        return Reply{200, "text/plain; charset=utf-8", "num_symbols: 1\n", "", ""};
    const std::string words = method == "POST" ? body : query;
    std::string out;
    std::istringstream in(words);
    std::string word;
    while (std::getline(in, word, '+')) {
        uintptr_t addr = 0;
        // The 0x prefix is optional. Words that do not parse are skipped, so "0x401000+zz" yields
        // at most one line.
        if (std::sscanf(word.c_str(), "%lx", &addr) != 1) continue;
        Dl_info info{};
        // dladdr returns 0 when no loaded object holds the address, and a null name when it finds
        // the object but no matching symbol.
        if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
        int status = 0;
        // The demangler allocates its result with malloc, hence the free. It fails for plain C
        // names, and the raw symbol name is printed instead.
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

int ProfileSeconds(std::string_view query) {
    const std::string v = rest::QueryValue(query, "seconds").value_or("");
    try {
        size_t used = 0;
        const long parsed = v.empty() ? 0 : std::stol(v, &used);
        // The used count rejects trailing text: "5s" parses as 5 but uses one of two characters,
        // so the default applies. An empty value became 0 and fails the lower bound, and 7200
        // falls back to 30 instead of being cut to 3600.
        if (used == v.size() && parsed > 0 && parsed <= kMaxProfileSeconds) return static_cast<int>(parsed);
    } catch (const std::exception&) {
        // not a number: the default duration
    }
    return kDefaultProfileSeconds;
}

Reply Handle(const metrics::Registry& metrics, const std::string& method, const std::string& target,
             const std::string& body, const Readiness* readiness) {
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    if (path == "/metrics") return Reply{200, std::string(kMetricsContentType), metrics.Render(), "", ""};
    // Answered by the listener itself: that it answers is all a liveness probe asks.
    if (path == "/healthz") return Reply{200, "text/plain; charset=utf-8", "ok\n", "", ""};
    if (path == "/readyz") {
        const Readiness::Report report =
            readiness != nullptr ? readiness->Current() : Readiness::Report{true, {}};
        return Reply{report.ready ? 200 : 503, "application/json", ReadinessJSON(report) + "\n", "", ""};
    }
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

namespace {

void Serve(const metrics::Registry& metrics, const Readiness* readiness, rest::ResponseWriter& w,
           rest::Request& r) {
    // The raw target: profile names are matched as sent, without unescaping.
    const Reply reply = Handle(metrics, r.method, r.target, r.body, readiness);
    auto& header = w.Headers();
    header.set(boost::beast::http::field::content_type, reply.contentType);
    header.set("X-Content-Type-Options", "nosniff");
    if (!reply.location.empty()) header.set(boost::beast::http::field::location, reply.location);
    if (!reply.disposition.empty())
        header.set(boost::beast::http::field::content_disposition, reply.disposition);
    w.WriteHeader(reply.status);
    w.Write(reply.body);
}

rest::ServerOptions Options(uint16_t port, std::string address) {
    rest::ServerOptions options;
    options.port = port;
    options.address = std::move(address);
    // Requests are small and rare: one profile at a time, besides which the other pages are quick.
    options.handlerThreads = 4;
    options.readTimeout = std::chrono::seconds(60);
    // A profile answers only after the seconds it was asked for.
    options.writeTimeout = std::chrono::seconds(kMaxProfileSeconds + 60);
    // The request limits this listener has always had (Beast's defaults): its requests are a
    // line of query, or at most a list of addresses to name.
    options.maxHeaderBytes = 8 << 10;
    options.maxBodyBytes = 1 << 20;
    return options;
}

}  // namespace

DiagServer::DiagServer(uint16_t port, const metrics::Registry& metrics, const Readiness* readiness,
                       std::string address)
    : server_(std::make_unique<rest::Server>(
          [&metrics, readiness](rest::ResponseWriter& w, rest::Request& r) {
              Serve(metrics, readiness, w, r);
          },
          Options(port, std::move(address)))) {}

// Defined here because the header only declares rest::Server, and unique_ptr needs the full type
// to delete it.
DiagServer::~DiagServer() = default;

errs::Error DiagServer::ListenAndServe() { return server_->ListenAndServe(); }

// The empty error means just that the server's Shutdown call has returned.
errs::Error DiagServer::Shutdown() {
    server_->Shutdown();
    return {};
}

uint16_t DiagServer::Port() const { return server_->Port(); }

void DiagServer::WaitReady() { server_->WaitReady(); }

}  // namespace diag
