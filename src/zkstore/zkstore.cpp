#include "zkstore/zkstore.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zookeeper.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "tlsfiles/tlsfiles.h"
#include "zkstore/client_log.h"

namespace zkstore {

namespace {

using namespace std::chrono_literals;

constexpr int kSessionTimeoutMs = 1000;
constexpr int kConnectAttempts = 3;
// Each attempt has this long to connect, and a failed one waits out the rest of it. The client
// retries a refused server on its own and reports nothing until a server answers, so the wait for a
// connection is the pause between attempts: with every server down the attempts end 9 s after they
// began.
constexpr auto kAttemptTime = 3s;
constexpr auto kLevelRetryPause = 2s;

const std::string kCreateFailed = "Error while creating object %s";

// ---- Connection ------------------------------------------------------------------------------

// The session of the one connection; replaced when ZooKeeper expires it.
struct Session {
    // Closed by its last user, never under an operation still running on it.
    ~Session() {
        if (zh != nullptr) zookeeper_close(zh);
    }
    zhandle_t* zh = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    int state = 0;
    bool expired = false;
    // While this is the store's session, the gauge that shows whether it is connected, and the
    // count of the times it became connected.
    std::atomic<int64_t>* shownIn = nullptr;
    std::atomic<int64_t>* connectsIn = nullptr;
};

// Under the session's lock, like the state it is made from.
void ShowState(Session& s) {
    if (s.shownIn == nullptr) return;
    const int64_t now = s.state == ZOO_CONNECTED_STATE && !s.expired ? 1 : 0;
    if (s.shownIn->exchange(now) == 0 && now == 1 && s.connectsIn != nullptr) s.connectsIn->fetch_add(1);
}

// The client's threads and the level watcher are never stopped: they end with the process, and may
// still open, use and close sessions while it exits. So nothing they use is torn down at exit, and
// OpenSSL must not clean itself up in its exit handler either: a client thread that connects after
// that gets no SSL_CTX. The option counts only in OpenSSL's first initialisation, hence its place
// among the static initialisers.
[[maybe_unused]] const bool gOpenSslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Server address -> the host part it was given by, for the certificate check. Global because the
// client's host callback has no context argument; never destroyed, as a client thread may connect
// while the process exits.
std::mutex gHostsMu;
std::map<std::string, std::string>& gHostByAddr = *new std::map<std::string, std::string>();

std::string AddrKey(const sockaddr* addr) {
    char buf[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
        port = ntohs(in->sin_port);
    } else if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
        port = ntohs(in6->sin6_port);
    }
    return std::string(buf) + "#" + std::to_string(port);
}

extern "C" int ExpectedHost(const sockaddr* addr, char* buf, size_t len) {
    std::lock_guard lock(gHostsMu);
    const auto it = gHostByAddr.find(AddrKey(addr));
    if (it == gHostByAddr.end() || it->second.size() + 1 > len) return -1;
    std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
    return 0;
}

// Records which host name every address of the server list stands for.
void LearnHosts(const std::vector<std::string>& servers) {
    std::lock_guard lock(gHostsMu);
    for (const auto& server : servers) {
        const auto colon = server.rfind(':');
        if (colon == std::string::npos) continue;
        std::string host = server.substr(0, colon);
        const std::string port = server.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) continue;
        for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) gHostByAddr[AddrKey(ai->ai_addr)] = host;
        freeaddrinfo(res);
    }
}

void OnSessionEvent(zhandle_t* /*zh*/, int type, int state, const char* /*path*/, void* ctx) {
    if (type != ZOO_SESSION_EVENT) return;
    auto* s = static_cast<Session*>(ctx);
    std::lock_guard lock(s->mu);
    s->state = state;
    if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) s->expired = true;
    ShowState(*s);
    s->cv.notify_all();
}

errs::Error ClientError(int rc) { return errs::NewText(std::string("zk: ") + zerror(rc)); }

// A path counts as missing only when a status query says it does not exist.
struct Credential {
    std::string user;
    std::string password;
};

// The digest ACL id: user ":" base64(SHA-1(user ":" password)).
std::string DigestId(const Credential& c) {
    const std::string text = c.user + ":" + c.password;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    return c.user + ":" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

struct AuthWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
};

void OnAuth(int rc, const void* data) {
    auto* w = static_cast<AuthWait*>(const_cast<void*>(data));
    std::lock_guard lock(w->mu);
    w->done = true;
    w->rc = rc;
    w->cv.notify_all();
}

ACL_vector StoreAcl(ACL& entry, const std::string& digestId) {
    entry.perms = ZOO_PERM_ALL;
    entry.id.scheme = const_cast<char*>("digest");
    entry.id.id = const_cast<char*>(digestId.c_str());
    return ACL_vector{1, &entry};
}

}  // namespace

// What the store's operations and its level watcher share. The watcher holds it too, so it lives
// as long as either.
struct Store::Impl {
    explicit Impl(StoreOptions o)
        : options(std::move(o)), digestId(DigestId({options.zk.user, options.zk.password})) {}
    ~Impl() { SetSession(nullptr); }

    errs::Result<std::shared_ptr<Session>> Conn();
    // Every attempt at `hosts`, without the lock; the session of the first that succeeds.
    errs::Result<std::shared_ptr<Session>> Connect(const std::string& hosts) const;
    errs::Result<std::shared_ptr<Session>> Open(const std::string& hosts,
                                                std::chrono::steady_clock::time_point connectBy) const;
    // Replaces the session, and with it the one whose state the gauge shows; the caller holds openMu
    // (or is the last owner).
    void SetSession(std::shared_ptr<Session> s);

    const StoreOptions options;
    // Fixed for the life of the store, so that creating nodes never races with opening sessions.
    const std::string digestId;
    // 1 while the session is connected, else 0. Shared with the metrics registry, which may outlive
    // the store.
    const std::shared_ptr<std::atomic<int64_t>> connected = std::make_shared<std::atomic<int64_t>>(0);
    // The times a session became connected, the first one included; shared like `connected`.
    const std::shared_ptr<std::atomic<int64_t>> connects = std::make_shared<std::atomic<int64_t>>(0);
    // Guards the session and the state of the connect under way. It is never held while
    // connecting, so a caller that only looks at the session (the level watcher, Close, the
    // gauge) never waits for ZooKeeper.
    std::mutex openMu;
    std::shared_ptr<Session> session;
    // Callers that need a session while one is being opened wait for that connect's outcome
    // instead of starting their own after it: none waits longer than one round of attempts.
    std::condition_variable connectEnded;
    bool connecting = false;
    uint64_t connectsEnded = 0;
    errs::Error lastConnectErr;
    // Counts Close calls, so that a connect that began before one does not install its session.
    uint64_t closes = 0;
};

void Store::Impl::SetSession(std::shared_ptr<Session> s) {
    if (session) {
        std::lock_guard lock(session->mu);
        session->shownIn = nullptr;
        session->connectsIn = nullptr;
    }
    connected->store(0);
    if (s) {
        std::lock_guard lock(s->mu);
        s->shownIn = connected.get();
        s->connectsIn = connects.get();
        ShowState(*s);
    }
    session = std::move(s);
}

namespace {

int CreateRaw(zhandle_t* zh, const std::string& path, std::string_view data, const std::string& digestId) {
    ACL entry{};
    ACL_vector acl = StoreAcl(entry, digestId);
    return zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()), &acl, 0, nullptr, 0);
}

// Creates the node with `data` unless it exists.
errs::Error InitzNode(zhandle_t* zh, const std::string& path, std::string_view data,
                      const std::string& digestId) {
    Stat stat{};
    const int rc = zoo_exists(zh, path.c_str(), 0, &stat);
    if (rc == ZOK) return {};
    if (rc != ZNONODE) return ClientError(rc);
    const int crc = CreateRaw(zh, path, data, digestId);
    if (crc != ZOK && crc != ZNODEEXISTS) return ClientError(crc);
    return {};
}

}  // namespace

// One attempt: a new handle, connected, authenticated, with the base tree in place.
errs::Result<std::shared_ptr<Session>> Store::Impl::Open(
    const std::string& hosts, std::chrono::steady_clock::time_point connectBy) const {
    const auto [ca, cert, key] = tlsfiles::ServiceTLSFiles();
    for (const auto& f : {ca, cert, key}) {
        if (::access(f.c_str(), R_OK) != 0)
            return {nullptr, errs::Errorf("open %s: %s", f, std::strerror(errno))};
    }
    auto s = std::make_shared<Session>();
    const std::string certSpec = ca + "," + cert + "," + key + ",";
    s->zh = zookeeper_init_ssl(hosts.c_str(), certSpec.c_str(), OnSessionEvent, kSessionTimeoutMs, nullptr,
                               s.get(), 0);
    if (s->zh == nullptr) return {nullptr, errs::Errorf("zk: %s", std::strerror(errno))};
    auto fail = [&](errs::Error err) {
        zookeeper_close(s->zh);
        s->zh = nullptr;
        return errs::Result<std::shared_ptr<Session>>{nullptr, std::move(err)};
    };
    {
        std::unique_lock lock(s->mu);
        if (!s->cv.wait_until(lock, connectBy,
                              [&] { return s->state == ZOO_CONNECTED_STATE || s->expired; }) ||
            s->state != ZOO_CONNECTED_STATE) {
            lock.unlock();
            return fail(errs::NewText("zk: could not connect to a server"));
        }
    }
    const std::string auth = options.zk.user + ":" + options.zk.password;
    AuthWait wait;
    int rc = zoo_add_auth(s->zh, "digest", auth.data(), static_cast<int>(auth.size()), OnAuth, &wait);
    if (rc == ZOK) {
        std::unique_lock lock(wait.mu);
        if (!wait.cv.wait_for(lock, 10s, [&] { return wait.done; })) rc = ZOPERATIONTIMEOUT;
        if (wait.done) rc = wait.rc;
    }
    if (rc != ZOK) return fail(ClientError(rc));
    const std::pair<std::string, std::string_view> base[] = {
        {"/veltrano", ""},
        {"/veltrano/olta", ""},
        {"/veltrano/olta/config", ""},
        {"/veltrano/olta/config/loglevel", "error"},
        {"/veltrano/olta/config/recovery", ""},
        {"/veltrano/olta/config/mediavolume", ""},
        {"/veltrano/olta/config/mediavolume/mediavolpath", ""},
        {"/veltrano/olta/config/mediavolume/servername", ""},
    };
    if (!options.readOnly) {
        for (const auto& [path, data] : base) {
            if (auto err = InitzNode(s->zh, path, data, digestId)) return fail(err);
        }
    }
    return {s, {}};
}

errs::Result<std::shared_ptr<Session>> Store::Impl::Connect(const std::string& hosts) const {
    errs::Error last;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        const auto slotEnd = std::chrono::steady_clock::now() + kAttemptTime;
        auto [s, err] = Open(hosts, slotEnd);
        if (!err) return {s, {}};
        last = err;
        std::this_thread::sleep_until(slotEnd);
    }
    return {nullptr, last};
}

// The open connection, opening it first when needed.
errs::Result<std::shared_ptr<Session>> Store::Impl::Conn() {
    std::unique_lock lock(openMu);
    const auto live = [&]() -> std::shared_ptr<Session> {
        if (!session) return nullptr;
        std::lock_guard slock(session->mu);
        return session->expired ? nullptr : session;
    };
    if (auto s = live()) return {s, {}};
    if (connecting) {
        const uint64_t ended = connectsEnded;
        connectEnded.wait(lock, [&] { return connectsEnded != ended; });
        if (auto s = live()) return {s, {}};
        return {nullptr, lastConnectErr};
    }
    // An expired session cannot come back; a new one replaces it. Threads still using the old
    // handle keep it open until they are done with it.
    SetSession(nullptr);
    const std::string all = options.zk.uri;
    if (all.empty()) return {nullptr, errs::New(errs::ErrConfigReadFailed, "Invalid ZK details")};
    std::vector<std::string> servers;
    size_t start = 0;
    while (start <= all.size()) {
        const auto comma = all.find(',', start);
        servers.push_back(all.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    LearnHosts(servers);
    zoo_set_ssl_host_fn(ExpectedHost);
    RouteClientLog();
    connecting = true;
    const uint64_t closesBefore = closes;
    lock.unlock();
    auto [s, err] = Connect(all);
    lock.lock();
    connecting = false;
    ++connectsEnded;
    lastConnectErr = err;
    // A store closed meanwhile keeps no session; the caller still gets this one for its operation.
    if (!err && closes == closesBefore) SetSession(s);
    connectEnded.notify_all();
    return {s, err};
}

namespace {

errs::Result<std::string> GetRaw(zhandle_t* zh, const std::string& path, watcher_fn watcher, void* ctx,
                                 Stat* statOut = nullptr) {
    std::string buf(1 << 20, '\0');
    int len = static_cast<int>(buf.size());
    Stat stat{};
    const int rc = watcher != nullptr ? zoo_wget(zh, path.c_str(), watcher, ctx, buf.data(), &len, &stat)
                                      : zoo_get(zh, path.c_str(), 0, buf.data(), &len, &stat);
    if (rc != ZOK) return {"", ClientError(rc)};
    buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
    if (statOut != nullptr) *statOut = stat;
    return {buf, {}};
}

errs::Error InitConfigParam(zhandle_t* zh, const ParamLookup& p, const std::string& digestId) {
    return InitzNode(zh, std::string(kConfigPath) + "/" + p.name, p.defVal, digestId);
}

errs::Error ReadOnlyError(std::string_view path) {
    return errs::New(
        errs::ErrConfigWriteFailed,
        gofmt::Sprintf("The configuration store is open for reading only; %s is not written", path));
}

// ---- Log-level watch ---------------------------------------------------------------------

// An unbuffered hand-off: Push waits until Next has taken the value.
class LevelQueue : public logging::LevelUpdates {
  public:
    bool Next(std::string& level) override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return value_.has_value(); });
        level = std::move(*value_);
        value_.reset();
        cv_.notify_all();
        return true;
    }
    void Push(std::string level) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !value_.has_value(); });
        value_ = std::move(level);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !value_.has_value(); });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> value_;
};

// Watch events, handed from the client's thread to the watcher task.
struct WatchEvents {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
};

void OnLevelEvent(zhandle_t* /*zh*/, int type, int state, const char* /*path*/, void* ctx) {
    // Of the session events only the end of the session matters: it takes the watch with it.
    if (type == ZOO_SESSION_EVENT && state != ZOO_EXPIRED_SESSION_STATE && state != ZOO_AUTH_FAILED_STATE)
        return;
    auto* w = static_cast<WatchEvents*>(ctx);
    std::lock_guard lock(w->mu);
    ++w->pending;
    w->cv.notify_all();
}

// Reads the level and sets the watch; `watched` learns the session the watch now sits on.
errs::Result<std::string> ReadLevelWithWatch(Store::Impl& impl, WatchEvents* events,
                                             std::weak_ptr<Session>& watched) {
    auto [s, err] = impl.Conn();
    if (err) return {"", err};
    watched = s;
    return GetRaw(s->zh, std::string(kLogLevelPath), OnLevelEvent, events);
}

// Whether the watch still sits on the open session. Any operation may have replaced an expired
// session before the watcher looked, so an unexpired current session is not enough.
bool WatchIsLive(Store::Impl& impl, const std::weak_ptr<Session>& watched) {
    std::shared_ptr<Session> current;
    {
        std::lock_guard lock(impl.openMu);
        current = impl.session;
    }
    if (current == nullptr || current != watched.lock()) return false;
    std::lock_guard lock(current->mu);
    return !current->expired;
}

void WatchLevel(std::shared_ptr<Store::Impl> impl, std::shared_ptr<LevelQueue> queue, WatchEvents* events,
                std::weak_ptr<Session> watched) {
    for (;;) {
        {
            std::unique_lock lock(events->mu);
            // The end of a session is an event of the watch; waking up now and then is the fallback
            // for a session closed without one.
            events->cv.wait_for(lock, 10s, [&] { return events->pending > 0; });
            if (events->pending == 0) {
                lock.unlock();
                if (WatchIsLive(*impl, watched)) continue;
            } else {
                events->pending = 0;
            }
        }
        for (;;) {
            auto [level, err] = ReadLevelWithWatch(*impl, events, watched);
            if (!err) {
                queue->Push(level);
                break;
            }
            std::this_thread::sleep_for(kLevelRetryPause);
        }
    }
}

}  // namespace

const std::vector<ConfParamT>& ConfParams() {
    static const std::vector<ConfParamT> params = {
        {"loglevel", "error"},
        {"throttleenabled", "false"},
        {"throttleduration", "60"},
        {"throttlefilelimit", "100"},
        {"dbuser", ""},
        {"dburi", ""},
        {"dbsecure", "no"},
        {"dbclientca", ""},
        {"dbclientcert", ""},
        {"dbclientkey", ""},
        {"dbconnparam", ""},
        {"esuri", ""},
        {"essecuremode", "yes"},
        {"zkuri", ""},
        {"kafkauri", ""},
        {"kafkasecuremode", "yes"},
        {"clusterenabled", "no"},
        {"cbvprefix", "_CBV"},
        {"oltakey", ""},
        {"ldapadmin", ""},
        {"ldapserverctx", ""},
        {"ldaphost", ""},
        {"db_cred", ""},
        {"domainnames", ""},
        {"hostaddress", ""},
        {"rsa", ""},
    };
    return params;
}

ParamLookup IsValidParamName(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& p : ConfParams()) {
        if (p.name == lower) return {std::string(p.name), std::string(p.defVal), true};
    }
    return {};
}

Store::Store(StoreOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    if (impl_->options.metrics != nullptr) {
        impl_->options.metrics->AddCallback("collector_zookeeper_session_state",
                                            "Whether the ZooKeeper session is connected: 1 connected, 0 not.",
                                            metrics::Type::kGauge,
                                            [connected = impl_->connected] { return connected->load(); });
        impl_->options.metrics->AddCallback(
            "collector_zookeeper_reconnects_total",
            "Times the ZooKeeper session became connected again after the first connect: a session "
            "that came back or a new one after an expiry.",
            metrics::Type::kCounter, [connects = impl_->connects] {
                return static_cast<double>(std::max<int64_t>(0, connects->load() - 1));
            });
    }
}

bool Store::Connected() const { return impl_->connected->load() == 1; }

Store::~Store() = default;

errs::Error Store::InitZK() { return impl_->Conn().err; }

errs::Error Store::CreateNode(const std::string& path, std::string_view data) {
    if (impl_->options.readOnly) return ReadOnlyError(path);
    auto [s, err] = impl_->Conn();
    if (err) return err;
    const int rc = CreateRaw(s->zh, path, data, impl_->digestId);
    if (rc != ZOK)
        return errs::New(errs::ErrConfigWriteFailed, gofmt::Sprintf(kCreateFailed, path), ClientError(rc));
    return {};
}

errs::Error Store::SanityCheck() {
    auto [s, err] = impl_->Conn();
    if (err) return err;
    // Nothing is made: an absent node is then listed as having no children, as it would once made.
    if (impl_->options.readOnly) return {};
    const std::string path(kAgentConfigPath);
    Stat stat{};
    const int rc = zoo_exists(s->zh, path.c_str(), 0, &stat);
    if (rc == ZOK) return {};
    if (rc != ZNONODE)
        return errs::New(errs::ErrCreateFailed, "Error while creating root agent config object",
                         ClientError(rc));
    const int crc = CreateRaw(s->zh, path, "", impl_->digestId);
    if (crc != ZOK && crc != ZNODEEXISTS) {
        return errs::New(errs::ErrCreateFailed, "Error while creating root agent config object",
                         ClientError(crc));
    }
    return {};
}

errs::Error Store::DatascaleInitCheck() {
    auto [s, err] = impl_->Conn();
    if (err) return err;
    if (impl_->options.readOnly) return {};
    for (const char* path :
         {"/veltrano/olta/config/datascale", "/veltrano/olta/config/datascale/dataservers",
          "/veltrano/olta/config/datascale/datagateways", "/veltrano/olta/config/datascale/serverkey"}) {
        Stat stat{};
        const int rc = zoo_exists(s->zh, path, 0, &stat);
        if (rc == ZOK) continue;
        if (rc != ZNONODE)
            return errs::New(errs::ErrCreateFailed, "Error while creating root datascale node");
        const int crc = CreateRaw(s->zh, path, "", impl_->digestId);
        if (crc != ZOK && crc != ZNODEEXISTS) return errs::New(errs::ErrCreateFailed, "", ClientError(crc));
    }
    return {};
}

errs::Result<std::string> Store::GetConfigParam(std::string_view name) {
    const ParamLookup p = IsValidParamName(name);
    if (!p.found) return {"", errs::NewText("Invalid config parameter")};
    auto [s, err] = impl_->Conn();
    if (err) return {"", err};
    const std::string path = std::string(kConfigPath) + "/" + p.name;
    if (impl_->options.readOnly) {
        Stat stat{};
        const int rc = zoo_exists(s->zh, path.c_str(), 0, &stat);
        if (rc == ZNONODE) return {p.defVal, {}};
        if (rc != ZOK) return {"", ClientError(rc)};
    } else if (auto ierr = InitConfigParam(s->zh, p, impl_->digestId)) {
        return {"", ierr};
    }
    return GetRaw(s->zh, path, nullptr, nullptr);
}

errs::Error Store::SetConfigParam(std::string_view name, std::string_view value) {
    const ParamLookup p = IsValidParamName(name);
    if (!p.found) return errs::NewText("Invalid config parameter");
    if (impl_->options.readOnly) return ReadOnlyError(std::string(kConfigPath) + "/" + p.name);
    auto [s, err] = impl_->Conn();
    if (err) return err;
    if (auto ierr = InitConfigParam(s->zh, p, impl_->digestId)) return ierr;
    const std::string path = std::string(kConfigPath) + "/" + p.name;
    Stat stat{};
    auto [current, gerr] = GetRaw(s->zh, path, nullptr, nullptr, &stat);
    if (gerr) return gerr;
    if (impl_->options.betweenReadAndWrite) impl_->options.betweenReadAndWrite();
    const int rc = zoo_set(s->zh, path.c_str(), value.data(), static_cast<int>(value.size()), stat.version);
    return rc == ZOK ? errs::Error() : ClientError(rc);
}

errs::Result<MediaVolume> Store::GetMediaVolume() {
    auto [s, err] = impl_->Conn();
    if (err) return {{}, err};
    auto [path, perr] = GetRaw(s->zh, "/veltrano/olta/config/mediavolume/mediavolpath", nullptr, nullptr);
    if (perr) return {{}, perr};
    auto [server, serr] = GetRaw(s->zh, "/veltrano/olta/config/mediavolume/servername", nullptr, nullptr);
    if (serr) return {{path, ""}, serr};
    return {{path, server}, {}};
}

errs::Result<ServerKey> Store::GetServerKeyConfig(std::string_view name) {
    if (auto err = DatascaleInitCheck()) return {{}, err};
    auto [s, err] = impl_->Conn();
    if (err) return {{}, err};
    const std::string path = std::string(kServerKeyPath) + "/" + std::string(name);
    Stat stat{};
    const int rc = zoo_exists(s->zh, path.c_str(), 0, &stat);
    if (rc == ZNONODE) return {{}, {}};
    if (rc != ZOK) {
        return {{},
                errs::New(errs::ErrConfigWriteFailed, gofmt::Sprintf("Error while checking object %s", name),
                          ClientError(rc))};
    }
    auto [data, gerr] = GetRaw(s->zh, path, nullptr, nullptr, &stat);
    if (gerr) return {{}, gerr};
    return {{true, data, {stat.version, stat.mtime, stat.dataLength}}, {}};
}

errs::Result<std::vector<std::string>> Store::TListChildrens(const std::string& path) {
    if (auto err = SanityCheck()) return {{}, err};
    auto [s, err] = impl_->Conn();
    if (err) return {{}, err};
    Stat stat{};
    const int rc = zoo_exists(s->zh, path.c_str(), 0, &stat);
    if (rc == ZNONODE) return {{}, {}};
    if (rc != ZOK) {
        return {{},
                errs::New(errs::ErrConfigWriteFailed, gofmt::Sprintf("Error while checking object %s", path),
                          ClientError(rc))};
    }
    String_vector children{};
    const int lrc = zoo_get_children(s->zh, path.c_str(), 0, &children);
    if (lrc != ZOK) {
        return {{},
                errs::New(errs::ErrConfigWriteFailed,
                          gofmt::Sprintf("Error while listing childrens %s", path), ClientError(lrc))};
    }
    std::vector<std::string> names;
    for (int i = 0; i < children.count; ++i) names.emplace_back(children.data[i]);
    deallocate_String_vector(&children);
    return {names, {}};
}

errs::Result<logging::LevelWatch> Store::GetLogLevelW() {
    auto* events = new WatchEvents();  // lives as long as the watcher task, the life of the process
    std::weak_ptr<Session> watched;
    auto [level, err] = ReadLevelWithWatch(*impl_, events, watched);
    if (err) {
        delete events;
        return {{}, err};
    }
    auto queue = std::make_shared<LevelQueue>();
    std::thread(WatchLevel, impl_, queue, events, watched).detach();
    return {{level, queue}, {}};
}

errs::Result<std::string> Store::GetNode(const std::string& path) {
    auto [s, err] = impl_->Conn();
    if (err) return {"", err};
    return GetRaw(s->zh, path, nullptr, nullptr);
}

errs::Error Store::SetNode(const std::string& path, std::string_view data, int32_t version) {
    if (impl_->options.readOnly) return ReadOnlyError(path);
    auto [s, err] = impl_->Conn();
    if (err) return err;
    const int rc = zoo_set(s->zh, path.c_str(), data.data(), static_cast<int>(data.size()), version);
    return rc == ZOK ? errs::Error() : ClientError(rc);
}

errs::Error Store::DeleteNode(const std::string& path, int32_t version) {
    if (impl_->options.readOnly) return ReadOnlyError(path);
    auto [s, err] = impl_->Conn();
    if (err) return err;
    const int rc = zoo_delete(s->zh, path.c_str(), version);
    return rc == ZOK ? errs::Error() : ClientError(rc);
}

errs::Result<bool> Store::Exists(const std::string& path) {
    auto [s, err] = impl_->Conn();
    if (err) return {false, err};
    Stat stat{};
    const int rc = zoo_exists(s->zh, path.c_str(), 0, &stat);
    if (rc == ZOK) return {true, {}};
    if (rc == ZNONODE) return {false, {}};
    return {false, ClientError(rc)};
}

errs::Result<NodeRead> Store::ReadNode(const std::string& path) {
    auto [s, err] = impl_->Conn();
    if (err) return {{}, err};
    std::string buf(1 << 20, '\0');
    int len = static_cast<int>(buf.size());
    Stat stat{};
    const int rc = zoo_get(s->zh, path.c_str(), 0, buf.data(), &len, &stat);
    if (rc == ZNONODE) return {{}, {}};
    if (rc != ZOK) return {{}, ClientError(rc)};
    buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
    return {{true, std::move(buf), {stat.version, stat.mtime, stat.dataLength}}, {}};
}

errs::Result<SessionIdentity> Store::SessionId() {
    auto [s, err] = impl_->Conn();
    if (err) return {{}, err};
    const clientid_t* id = zoo_client_id(s->zh);
    return {{id->client_id, std::string(id->passwd, sizeof(id->passwd))}, {}};
}

void Store::Close() {
    std::lock_guard lock(impl_->openMu);
    ++impl_->closes;
    impl_->SetSession(nullptr);
}

}  // namespace zkstore
