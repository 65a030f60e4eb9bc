// Against the local ZooKeeper of the stack (TLS with client certificates, digest credential from
// ZK_USER and ZK_PASSWORD). The tests run in the collector's run directory, where the certificate
// files sit at their relative paths.

#include "zkstore/zkstore.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zookeeper.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "metrics/metrics.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "zkstore/client_log.h"

namespace {

using namespace std::chrono_literals;

// ZooKeeper ends a session as soon as any holder of its id and password closes it: a second handle
// takes the session over and closes it, and the first handle then hears on reconnecting that its
// session has expired. The first handle, cut off by the takeover, reconnects at once and may take
// the session back before the close arrives, so the takeover is repeated until ZooKeeper tells a
// handle presenting the session that it has expired.
void ExpireSession(const zkstore::SessionIdentity& session) {
    clientid_t id{};
    id.client_id = session.id;
    std::memcpy(id.passwd, session.password.data(), std::min(sizeof(id.passwd), session.password.size()));
    struct Answer {
        std::mutex mu;
        std::condition_variable cv;
        int state = 0;
    };
    auto onEvent = [](zhandle_t*, int type, int state, const char*, void* ctx) {
        if (type != ZOO_SESSION_EVENT || (state != ZOO_CONNECTED_STATE && state != ZOO_EXPIRED_SESSION_STATE))
            return;
        auto* a = static_cast<Answer*>(ctx);
        std::lock_guard lock(a->mu);
        a->state = state;
        a->cv.notify_all();
    };
    const std::string certs = "certs/rootCAs/SSCert.pem,certs/servercert.pem,certs/serverkey.pem,";
    for (int attempt = 0; attempt < 10; ++attempt) {
        Answer answer;
        zhandle_t* other =
            zookeeper_init_ssl(std::getenv("ZK_URI"), certs.c_str(), onEvent, 4000, &id, &answer, 0);
        ASSERT_NE(other, nullptr);
        int state = 0;
        {
            std::unique_lock lock(answer.mu);
            answer.cv.wait_for(lock, 20s, [&] { return answer.state != 0; });
            state = answer.state;
        }
        if (state == ZOO_CONNECTED_STATE) {
            EXPECT_EQ(zoo_client_id(other)->client_id, session.id);
        }
        zookeeper_close(other);
        if (state == ZOO_EXPIRED_SESSION_STATE) return;
        ASSERT_EQ(state, ZOO_CONNECTED_STATE) << "ZooKeeper did not answer the takeover";
    }
    FAIL() << "the session did not expire";
}

// The id of the session the store uses once it has replaced `expired`, or `expired` when it has not
// done so in time. The store learns of the expiry only when its client reconnects.
int64_t ReplacedSession(zkstore::Store& store, int64_t expired) {
    int64_t now = expired;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         now == expired && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        auto [session, err] = store.SessionId();
        if (!err) now = session.id;
    }
    return now;
}

// The next level the watch delivers, or nothing when none comes in time: a lost watch must fail
// the test rather than hang it.
std::optional<std::string> NextLevel(const std::shared_ptr<logging::LevelUpdates>& updates) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::string> level;
    };
    auto slot = std::make_shared<Slot>();
    std::thread([updates, slot] {
        std::string level;
        updates->Next(level);
        std::lock_guard lock(slot->mu);
        slot->level = level;
        slot->cv.notify_all();
    }).detach();  // left blocked on a watch that never delivers
    std::unique_lock lock(slot->mu);
    slot->cv.wait_for(lock, 30s, [&] { return slot->level.has_value(); });
    return slot->level;
}

class ZkStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
        if (runDir == nullptr || std::getenv("ZK_URI") == nullptr)
            GTEST_SKIP() << "the local stack is not up";
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(runDir);
        settings_ = config::Load(config::ProcessEnv()).settings.zk;
        store_ = std::make_unique<zkstore::Store>(zkstore::StoreOptions{settings_, {}});
    }
    void TearDown() override {
        // A level watch outlives the store; closing the session is what makes it set itself again.
        if (store_) store_->Close();
        store_.reset();
        if (!saved_.empty()) std::filesystem::current_path(saved_);
    }
    std::filesystem::path saved_;
    config::ZkSettings settings_;
    std::unique_ptr<zkstore::Store> store_;
};

TEST_F(ZkStoreTest, NoServerListIsAConfigReadError) {
    zkstore::Store store(
        zkstore::StoreOptions{config::ZkSettings{"", settings_.user, settings_.password}, {}});
    const errs::Error err = store.InitZK();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "ErrConfigReadFailed: Invalid ZK details");
}

TEST_F(ZkStoreTest, TreeIsCreatedWithTheDigestAcl) {
    ASSERT_FALSE(store_->InitZK());
    for (const char* path :
         {"/veltrano", "/veltrano/olta", "/veltrano/olta/config", "/veltrano/olta/config/loglevel",
          "/veltrano/olta/config/recovery", "/veltrano/olta/config/mediavolume/mediavolpath",
          "/veltrano/olta/config/mediavolume/servername"}) {
        auto [exists, err] = store_->Exists(path);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_TRUE(exists) << path;
    }
    auto [media, merr] = store_->GetMediaVolume();
    EXPECT_FALSE(merr);
    // Nobody without the credential may read the tree: a fresh session without authentication.
    const std::string certs = "certs/rootCAs/SSCert.pem,certs/servercert.pem,certs/serverkey.pem,";
    zhandle_t* anon =
        zookeeper_init_ssl(std::getenv("ZK_URI"), certs.c_str(), nullptr, 4000, nullptr, nullptr, 0);
    ASSERT_NE(anon, nullptr);
    char buf[64];
    int len = sizeof(buf);
    int rc = ZCONNECTIONLOSS;
    for (int i = 0; i < 50 && (rc == ZCONNECTIONLOSS || rc == ZINVALIDSTATE); ++i) {
        std::this_thread::sleep_for(100ms);
        len = sizeof(buf);
        rc = zoo_get(anon, "/veltrano/olta/config/loglevel", 0, buf, &len, nullptr);
    }
    EXPECT_EQ(rc, ZNOAUTH);
    // With the credential, the ACL shows the digest of the store's user and every permission.
    const std::string auth = std::string(std::getenv("ZK_USER")) + ":" + std::getenv("ZK_PASSWORD");
    ASSERT_EQ(zoo_add_auth(anon, "digest", auth.data(), static_cast<int>(auth.size()), nullptr, nullptr),
              ZOK);
    rc = ZNOAUTH;
    for (int i = 0; i < 50 && rc != ZOK; ++i) {
        len = sizeof(buf);
        rc = zoo_get(anon, "/veltrano/olta/config/loglevel", 0, buf, &len, nullptr);
        if (rc != ZOK) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(rc, ZOK);
    ACL_vector acl{};
    Stat stat{};
    ASSERT_EQ(zoo_get_acl(anon, "/veltrano/olta/config/loglevel", &acl, &stat), ZOK);
    ASSERT_EQ(acl.count, 1);
    EXPECT_EQ(std::string(acl.data[0].id.scheme), "digest");
    EXPECT_EQ(std::string(acl.data[0].id.id).rfind(std::string(std::getenv("ZK_USER")) + ":", 0), 0u);
    EXPECT_EQ(acl.data[0].perms, ZOO_PERM_ALL);
    deallocate_ACL_vector(&acl);
    zookeeper_close(anon);
}

TEST_F(ZkStoreTest, ParametersByNameInAnyCaseWithDefaults) {
    // A parameter node that does not exist yet is created with its default on first read.
    (void)store_->DeleteNode("/veltrano/olta/config/dbsecure", -1);
    auto [secure, err] = store_->GetConfigParam("DBSecure");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(secure, "no");
    auto [exists, eerr] = store_->Exists("/veltrano/olta/config/dbsecure");
    EXPECT_TRUE(exists);

    (void)store_->DeleteNode("/veltrano/olta/config/dbconnparam", -1);
    ASSERT_FALSE(store_->SetConfigParam("dbconnparam", "Encrypt=yes"));
    auto [param, perr] = store_->GetConfigParam("DBCONNPARAM");
    EXPECT_EQ(param, "Encrypt=yes");

    auto [bad, berr] = store_->GetConfigParam("nosuchparam");
    ASSERT_TRUE(berr);
    EXPECT_EQ(berr.Text(), "Invalid config parameter");
    EXPECT_EQ(store_->SetConfigParam("nosuchparam", "x").Text(), "Invalid config parameter");
    auto [nosuch, nerr] = store_->Exists("/veltrano/olta/config/nosuchparam");
    EXPECT_FALSE(nosuch);

    EXPECT_EQ(zkstore::ConfParams().size(), 26u);
    EXPECT_EQ(zkstore::IsValidParamName("CbvPrefix").defVal, "_CBV");
}

// A read-only store, as the check before a start opens it, reads what the service reads and leaves
// the tree as it found it: an absent parameter reads as its default without its node being made,
// and every write is refused.
TEST_F(ZkStoreTest, ReadOnlyStoreCreatesAndWritesNothing) {
    const std::string secure = "/veltrano/olta/config/dbsecure";
    auto [saved, serr] = store_->ReadNode(secure);
    ASSERT_FALSE(serr) << serr.Text();
    (void)store_->DeleteNode(secure, -1);
    ASSERT_FALSE(store_->SetConfigParam("loglevel", "warn"));

    zkstore::StoreOptions options{settings_, {}};
    options.readOnly = true;
    zkstore::Store readOnly(options);
    ASSERT_FALSE(readOnly.InitZK());
    auto [value, verr] = readOnly.GetConfigParam("DBSecure");
    EXPECT_FALSE(verr) << verr.Text();
    EXPECT_EQ(value, "no");
    auto [level, lerr] = readOnly.GetConfigParam("loglevel");
    EXPECT_EQ(level, "warn");
    auto [key, kerr] = readOnly.GetServerKeyConfig("no-such-server");
    EXPECT_FALSE(kerr) << kerr.Text();
    EXPECT_FALSE(key.exists);

    const std::string loglevel(zkstore::kLogLevelPath);
    const errs::Error writes[] = {
        readOnly.SetConfigParam("loglevel", "debug"),
        readOnly.SetNode(loglevel, "debug", -1),
        readOnly.DeleteNode(loglevel, -1),
        readOnly.CreateNode(secure, "yes"),
    };
    for (const auto& err : writes) {
        ASSERT_TRUE(err);
        EXPECT_EQ(
            err.Text().rfind("ErrConfigWriteFailed: The configuration store is open for reading only; ", 0),
            0u)
            << err.Text();
    }
    auto [exists, eerr] = store_->Exists(secure);
    ASSERT_FALSE(eerr);
    EXPECT_FALSE(exists) << "the read made the node";
    auto [after, aerr] = store_->GetConfigParam("loglevel");
    EXPECT_EQ(after, "warn");
    readOnly.Close();

    ASSERT_FALSE(store_->SetConfigParam("loglevel", "error"));
    if (saved.exists) {
        ASSERT_FALSE(store_->CreateNode(secure, saved.data));
    }
}

TEST_F(ZkStoreTest, ServerKeysAndChildren) {
    auto [key, err] = store_->GetServerKeyConfig("no-such-server");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(key.exists);
    for (const char* path :
         {"/veltrano/olta/config/datascale", "/veltrano/olta/config/datascale/dataservers",
          "/veltrano/olta/config/datascale/datagateways", "/veltrano/olta/config/datascale/serverkey"}) {
        auto [exists, eerr] = store_->Exists(path);
        EXPECT_TRUE(exists) << path;
    }
    const std::string node = std::string(zkstore::kServerKeyPath) + "/test-server";
    (void)store_->DeleteNode(node, -1);
    ASSERT_FALSE(store_->CreateNode(node, std::string("\x01\x02\0\x03", 4)));
    auto [stored, serr] = store_->GetServerKeyConfig("test-server");
    ASSERT_FALSE(serr);
    EXPECT_TRUE(stored.exists);
    EXPECT_EQ(stored.data, std::string("\x01\x02\0\x03", 4));
    const errs::Error again = store_->CreateNode(node, "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again.Text().rfind("ErrConfigWriteFailed: Error while creating object " + node, 0), 0u)
        << again.Text();

    auto [children, cerr] = store_->TListChildrens(std::string(zkstore::kServerKeyPath));
    ASSERT_FALSE(cerr);
    EXPECT_NE(std::find(children.begin(), children.end(), "test-server"), children.end());
    auto [none, nerr] = store_->TListChildrens("/veltrano/olta/config/agentconfig/absent");
    EXPECT_FALSE(nerr);
    EXPECT_TRUE(none.empty());
}

TEST_F(ZkStoreTest, LogLevelWatchDeliversEveryChange) {
    ASSERT_FALSE(store_->SetConfigParam("loglevel", "error"));
    auto [watch, err] = store_->GetLogLevelW();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(watch.level, "error");
    std::string next;
    for (const char* level : {"debug", "warn"}) {
        ASSERT_FALSE(store_->SetConfigParam("loglevel", level));
        ASSERT_TRUE(watch.updates->Next(next));
        EXPECT_EQ(next, level);
    }
    // A deleted and re-created node delivers the re-created value.
    ASSERT_FALSE(store_->DeleteNode(std::string(zkstore::kLogLevelPath), -1));
    ASSERT_FALSE(store_->CreateNode(std::string(zkstore::kLogLevelPath), "info"));
    do {
        ASSERT_TRUE(watch.updates->Next(next));
    } while (next != "info");
    ASSERT_FALSE(store_->SetConfigParam("loglevel", "error"));
    ASSERT_TRUE(watch.updates->Next(next));
    EXPECT_EQ(next, "error");
}

// A server whose certificate, though signed by the trusted CA, names another host is refused: the
// client aborts the handshake with a "bad certificate" alert.
TEST_F(ZkStoreTest, ServerCertificateForAnotherHostIsRefused) {
    const std::string pki = std::string(std::getenv("STACK_DIR")) + "/pki";
    const auto dir = std::filesystem::temp_directory_path() / ("zk-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    const std::string make =
        "cd " + d +
        " && openssl req -new -newkey rsa:2048 -nodes -keyout other.key -subj /CN=otherhost -out other.csr"
        " >/dev/null 2>&1 && printf 'subjectAltName=DNS:otherhost\\nextendedKeyUsage=serverAuth\\n' >ext && "
        "openssl x509 -req -in other.csr -CA " +
        pki + "/ca.pem -CAkey " + pki +
        "/ca.key -CAcreateserial -days 1"
        " -extfile ext -out other.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    // A TLS server with that certificate in place of ZooKeeper, for long enough for every attempt.
    const std::string serve = "(sleep 30 | timeout 32 openssl s_server -accept 127.0.0.1:" + port +
                              " -cert " + d + "/other.pem -key " + d + "/other.key >" + d +
                              "/server.log 2>&1 &)";
    ASSERT_EQ(std::system(serve.c_str()), 0);
    std::this_thread::sleep_for(500ms);
    config::ZkSettings other = settings_;
    other.uri = "127.0.0.1:" + port;
    zkstore::Store store(zkstore::StoreOptions{other, {}});
    const errs::Error err = store.InitZK();
    EXPECT_TRUE(err);
    std::ifstream in(d + "/server.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("alert bad certificate"), std::string::npos) << log;
    std::filesystem::remove_all(dir);
}

// The client's own lines about a server that refuses connections reach the service's log in its
// format, at the client's level, rather than standard error in the client's format.
TEST_F(ZkStoreTest, ClientLinesGoThroughTheLogger) {
    testsupport::LogCapture capture;
    config::ZkSettings closed = settings_;
    closed.uri = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    zkstore::Store store(zkstore::StoreOptions{closed, {}});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(store.InitZK());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string log = capture.Text();
    const std::string refused =
        "level=\"error\" msg=\"zookeeper client: Socket " + closed.uri + " zk retcode=";
    std::istringstream lines(log);
    int refusals = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(testsupport::IsServiceLogLine(line)) << line;
        if (line.rfind(refused, 0) == 0) ++refusals;
    }
    // The client reports dozens of refusals a second; repeats are held back for a window each.
    EXPECT_GE(refusals, 1) << log;
    EXPECT_LE(refusals, elapsed / zkstore::RepeatFilter::kWindow + 1) << log;
}

// 1 only while the store has a connected session: none before the first use, none once closed.
TEST_F(ZkStoreTest, SessionStateGaugeFollowsTheSession) {
    metrics::Registry registry;
    zkstore::Store store(zkstore::StoreOptions{settings_, {}, &registry});
    const auto state = [&registry](int v) {
        return registry.Render().find("\ncollector_zookeeper_session_state " + std::to_string(v) + "\n") !=
               std::string::npos;
    };
    EXPECT_TRUE(state(0)) << registry.Render();
    ASSERT_FALSE(store.InitZK());
    EXPECT_TRUE(state(1)) << registry.Render();
    store.Close();
    EXPECT_TRUE(state(0)) << registry.Render();
    ASSERT_FALSE(store.InitZK());
    EXPECT_TRUE(state(1)) << registry.Render();
    store.Close();
}

TEST_F(ZkStoreTest, MissingClientCertificateFailsEveryAttempt) {
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    const auto start = std::chrono::steady_clock::now();
    const errs::Error err = store_->InitZK();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("SSCert.pem"), std::string::npos) << err.Text();
    // Three attempts, each followed by its pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

// With every server down, a caller gives up after the three attempts (about 9 s). A caller that
// comes while they run shares their outcome rather than queueing behind them for a round of its
// own, and closing the store does not wait for them.
TEST_F(ZkStoreTest, EveryServerDownFailsEveryCallerWithinOneRoundOfAttempts) {
    metrics::Registry registry;
    config::ZkSettings closed = settings_;
    closed.uri = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    zkstore::Store store(zkstore::StoreOptions{closed, {}, &registry});
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::atomic<bool> firstDone{false};
    Clock::time_point firstEnd;
    errs::Error firstErr;
    std::thread first([&] {
        firstErr = store.InitZK();
        firstEnd = Clock::now();
        firstDone = true;
    });
    std::this_thread::sleep_for(1s);
    Clock::time_point secondEnd;
    errs::Error secondErr;
    std::thread second([&] {
        secondErr = store.GetConfigParam("loglevel").err;
        secondEnd = Clock::now();
    });
    std::this_thread::sleep_for(500ms);
    store.Close();
    EXPECT_NE(registry.Render().find("\ncollector_zookeeper_session_state 0\n"), std::string::npos);
    EXPECT_FALSE(firstDone) << "Close waited for the connect under way";
    first.join();
    second.join();
    EXPECT_TRUE(firstErr);
    EXPECT_TRUE(secondErr);
    EXPECT_GE(firstEnd - start, 9s);
    // A second round of attempts, or pauses on top of the connect waits, would take 18 s or more.
    EXPECT_LT(firstEnd - start, 14s);
    EXPECT_LT(secondEnd - start, 14s);
}

TEST_F(ZkStoreTest, ExpiredSessionIsReplacedAndTheLevelWatchFollows) {
    ASSERT_FALSE(store_->SetConfigParam("loglevel", "error"));
    auto [watch, err] = store_->GetLogLevelW();
    ASSERT_FALSE(err) << err.Text();
    auto [before, berr] = store_->SessionId();
    ASSERT_FALSE(berr) << berr.Text();

    ASSERT_NO_FATAL_FAILURE(ExpireSession(before));
    const int64_t after = ReplacedSession(*store_, before.id);
    ASSERT_NE(after, before.id) << "the store still uses its expired session";

    ASSERT_FALSE(store_->SetConfigParam("dbconnparam", "after-expiry"));
    auto [param, perr] = store_->GetConfigParam("dbconnparam");
    ASSERT_FALSE(perr) << perr.Text();
    EXPECT_EQ(param, "after-expiry");
    EXPECT_EQ(store_->SessionId().value.id, after);

    // A change made after the expiry still arrives; the re-armed watch may first hand over the
    // level it found.
    ASSERT_FALSE(store_->SetConfigParam("loglevel", "debug"));
    std::optional<std::string> next;
    do {
        next = NextLevel(watch.updates);
    } while (next && *next != "debug");
    EXPECT_EQ(next.value_or("(nothing)"), "debug") << "the level watch was not set again on the new session";
    (void)store_->SetConfigParam("loglevel", "error");
}

// Registered before main, this runs after the exit handlers registered later: OpenSSL's, and the
// destructors of static objects built since. A test can hold the process there, on its way out,
// while the store's threads go on.
std::function<void()>* gAtExit = nullptr;
[[maybe_unused]] const int gAtExitRegistered = std::atexit([] {
    if (gAtExit != nullptr) (*gAtExit)();
});

// The level watcher and the client's threads are never stopped: while the process exits they may
// still replace a session and set the watch again. Held on its way out, the process waits for the
// watcher to do just that; a crash there fails the test as much as a watch that is not set again.
TEST_F(ZkStoreTest, TheLevelWatchIsSetAgainWhileTheProcessExits) {
    ASSERT_FALSE(store_->SetConfigParam("loglevel", "error"));
    auto [watch, err] = store_->GetLogLevelW();
    ASSERT_FALSE(err) << err.Text();
    for (int round = 0; round < 2; ++round) {
        auto [before, berr] = store_->SessionId();
        ASSERT_FALSE(berr) << berr.Text();
        ASSERT_NO_FATAL_FAILURE(ExpireSession(before));
        ASSERT_NE(ReplacedSession(*store_, before.id), before.id)
            << "the store still uses its expired session";
    }
    // Every level the watcher has found is taken, so that it has nothing left to hand over.
    for (const char* level : {"debug", "error"}) {
        ASSERT_FALSE(store_->SetConfigParam("loglevel", level));
        std::optional<std::string> next;
        do {
            next = NextLevel(watch.updates);
        } while (next && *next != level);
        ASSERT_EQ(next.value_or("(nothing)"), level);
    }
    // TearDown closes the session the watch sits on. The watcher notices within its fallback period,
    // after the exit handlers have run, and opens a new session, with the certificate files found
    // from the run directory.
    gAtExit = new std::function<void()>([updates = watch.updates, runDir = std::filesystem::current_path()] {
        std::error_code ec;
        std::filesystem::current_path(runDir, ec);
        if (ec || !NextLevel(updates)) {
            std::fputs("the level watch was not set again while the process exited\n", stderr);
            std::_Exit(1);
        }
    });
}

// Two writers of one parameter: the one whose read is overtaken by the other's write fails with the
// store's error instead of overwriting, and the other's value stays.
TEST_F(ZkStoreTest, StaleVersionLosesToTheNewerWrite) {
    const std::string path = std::string(zkstore::kConfigPath) + "/dbconnparam";
    ASSERT_FALSE(store_->SetConfigParam("dbconnparam", "first"));
    zkstore::Store overtaken(
        zkstore::StoreOptions{settings_, [&] { EXPECT_FALSE(store_->SetNode(path, "newer", -1)); }});
    const errs::Error err = overtaken.SetConfigParam("dbconnparam", "stale");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "zk: bad version");
    auto [param, perr] = store_->GetConfigParam("dbconnparam");
    EXPECT_EQ(param, "newer");

    // The node operations take the version a reader was given, and refuse a stale one alike.
    const std::string node = std::string(zkstore::kServerKeyPath) + "/version-test";
    (void)store_->DeleteNode(node, -1);
    ASSERT_FALSE(store_->CreateNode(node, "v0"));
    auto [read, rerr] = store_->GetServerKeyConfig("version-test");
    ASSERT_FALSE(rerr) << rerr.Text();
    ASSERT_FALSE(store_->SetNode(node, "a", read.stat.version));
    EXPECT_EQ(store_->SetNode(node, "b", read.stat.version).Text(), "zk: bad version");
    EXPECT_EQ(store_->DeleteNode(node, read.stat.version).Text(), "zk: bad version");
    auto [kept, kerr] = store_->GetServerKeyConfig("version-test");
    ASSERT_FALSE(kerr) << kerr.Text();
    EXPECT_EQ(kept.data, "a");
    EXPECT_EQ(kept.stat.version, read.stat.version + 1);
    EXPECT_FALSE(store_->DeleteNode(node, kept.stat.version));
}

}  // namespace
