#include "rest/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "logging/logging.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/raw_client.h"

namespace {

using namespace std::chrono_literals;

using testsupport::RawClient;

// Holds one server for one test. The locals of a test body are gone before TearDown stops the
// server, so a handler that captures them by reference must have finished by the time the body
// returns.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::ResetForTesting();
        // The callback drops every log line the server writes during the test.
        logging::SetOutput([](std::string_view) {});
    }
    // Shutdown has to come before the wait, because ListenAndServe returns only once the server is
    // stopped or fails. Both checks are needed: a test that does not call Start has no server, and
    // one that has already taken the result with get() leaves serving_ invalid. In that last case
    // Shutdown is called a second time on a stopped server.
    void TearDown() override {
        if (server_) server_->Shutdown();
        if (serving_.valid()) serving_.wait();
        logging::ResetForTesting();
    }
    void Start(rest::Handler handler, rest::ServerOptions options = {}) {
        // These two settings replace whatever the caller passed. A test that needs a given port or
        // another thread count must build its own rest::Server, as PortInUseIsReported does.
        options.port = 0;
        options.handlerThreads = 8;
        server_ = std::make_unique<rest::Server>(std::move(handler), options);
        // ListenAndServe blocks for as long as the server runs, so it gets its own thread, and the
        // future keeps its error for a test to read. With port 0 the number is known only once the
        // socket is bound, hence WaitReady before Port.
        serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
        server_->WaitReady();
        // A failed ASSERT in a helper returns from the helper only; the test body that called
        // Start still goes on.
        ASSERT_NE(server_->Port(), 0);
    }
    // Sends the request's body back with its method in a header. The header is set before
    // WriteHeader, which fixes the status and headers of the answer. No content type is set here,
    // so the one that ServesKeptAliveRequests expects comes from the server.
    static rest::Handler Echo() {
        return [](rest::ResponseWriter& w, rest::Request& r) {
            w.Headers().set("X-Method", r.method);
            w.WriteHeader(200);
            w.Write(r.body);
        };
    }

    // The order of these two matters. Members are destroyed in reverse, so serving_ goes first,
    // and the destructor of a future from std::async waits for its thread, which still uses
    // server_.
    std::unique_ptr<rest::Server> server_;
    std::future<errs::Error> serving_;
};

TEST_F(ServerTest, ServesKeptAliveRequests) {
    Start(Echo());
    testsupport::HttpConnection conn(server_->Port());
    // The bodies differ (body0, body1, body2), so an answer left over from the previous round on
    // the same connection would not pass for the current one.
    for (int i = 0; i < 3; ++i) {
        const auto reply = conn.Request("POST", "/echo", "body" + std::to_string(i));
        ASSERT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(reply.body, "body" + std::to_string(i));
        EXPECT_EQ(reply.Header("x-method"), "POST");
        EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(reply.Header("date").empty());
    }
}

// The client's "Connection: close" ends the connection after the answer, not at the read deadline.
TEST_F(ServerTest, ConnectionCloseIsHonoured) {
    rest::ServerOptions options;
    // Must be longer than the 5 s given to ReadAll. If the server held the connection until its
    // read deadline, the client would give up first and closed would stay false.
    options.readTimeout = 10s;
    Start(Echo(), options);
    RawClient client(server_->Port());
    client.Send("POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi");
    bool closed = false;
    const std::string got = client.ReadAll(5s, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

TEST_F(ServerTest, BodyThatNeverCompletesIsCutAtTheReadDeadline) {
    rest::ServerOptions options;
    // Far below the 5 s the client waits, so the close it sees is the server's doing.
    options.readTimeout = 300ms;
    bool handled = false;
    Start(
        [&](rest::ResponseWriter& w, rest::Request&) {
            handled = true;
            w.WriteHeader(200);
        },
        options);
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Connected());
    // Announces 100 bytes and sends 10, then stays silent. At the deadline the server closes
    // without writing a single byte, not even an error status, and the handler is not run on the
    // partial body.
    client.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789");
    bool closed = false;
    const std::string got = client.ReadAll(5s, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_FALSE(handled);
}

TEST_F(ServerTest, IdleKeptAliveConnectionClosesAtTheReadDeadline) {
    rest::ServerOptions options;
    options.readTimeout = 300ms;
    Start(Echo(), options);
    RawClient client(server_->Port());
    // Nothing here asks for a close, so after the 200 the server keeps the connection and waits
    // for another request. None comes, and 300 ms later the read deadline ends it; ReadAll returns
    // with the one answer and closed set.
    client.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
    bool closed = false;
    const std::string got = client.ReadAll(5s, closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
}

// A handler that takes longer than the write timeout (a start against a slow agent) has done its
// work: its answer is still written, the write's own time running from when the answer is ready.
TEST_F(ServerTest, AHandlerSlowerThanTheWriteTimeoutStillAnswers) {
    rest::ServerOptions options;
    options.writeTimeout = 200ms;
    Start(
        [](rest::ResponseWriter& w, rest::Request&) {
            std::this_thread::sleep_for(500ms);
            w.WriteHeader(201);
        },
        options);
    RawClient client(server_->Port());
    client.Send("POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    bool closed = false;
    const std::string got = client.ReadAll(5s, closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 201 Created", 0), 0u) << got;
}

TEST_F(ServerTest, OversizedHeadersAreRefused) {
    rest::ServerOptions options;
    options.maxHeaderBytes = 4096;
    Start(Echo(), options);
    RawClient client(server_->Port());
    // The single field of 8000 bytes is already past the limit of 4096, so the request is refused
    // on its header block, and the connection is closed after the 431.
    client.Send("POST /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n");
    bool closed = false;
    const std::string got = client.ReadAll(5s, closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large", 0), 0u) << got;
    EXPECT_TRUE(closed);
}

// Fields of any length up to the header limit: the header container holds at most 65,533 bytes a
// field, and a longer one must be refused, not thrown out of the I/O thread (which ended the
// process).
TEST_F(ServerTest, OverlongFieldsAreRefusedAndTheServerGoesOn) {
    // Longer than the 65,533 bytes a field may have. The same string serves as a value, as a name
    // and as a trailer, since each of these ends up as a field.
    const std::string big(70000, 'a');
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"header value", "POST /x HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n"},
        {"authorization value", "POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                    std::string(800000, 'a') + "\r\nContent-Length: 0\r\n\r\n"},
        {"header name", "POST /x HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\nContent-Length: 0\r\n\r\n"},
        {"chunked trailer",
         "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nT: " + big +
             "\r\n\r\n"},
    };
    // In the trailer case the headers and the two-byte chunk are in order and the bad field comes
    // last. That the flag is still false after that case shows that the handler waits for the
    // whole request, trailers included.
    bool handled = false;
    Start([&](rest::ResponseWriter& w, rest::Request&) {
        handled = true;
        w.WriteHeader(200);
    });
    // Each case opens a new connection, because the refusal closes the one it came on. All of them
    // go to the same server, so a case that brought it down would fail those after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server_->Port());
        ASSERT_TRUE(client.Connected());
        client.Send(c.request);
        bool closed = false;
        const std::string got = client.ReadAll(5s, closed);
        EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large", 0), 0u) << got.substr(0, 200);
        EXPECT_TRUE(closed);
    }
    // Has to be checked here: the request below that fits does reach the handler and sets the
    // flag.
    EXPECT_FALSE(handled);
    // A field just within the container's limit is an ordinary request.
    testsupport::HttpConnection conn(server_->Port());
    const auto reply = conn.Request("POST", "/x", "", {{"X-Fits", std::string(60000, 'a')}});
    EXPECT_EQ(reply.status, 200) << reply.error;
}

TEST_F(ServerTest, BodyOverTheLimitIsRefusedWith413) {
    rest::ServerOptions options;
    options.maxBodyBytes = 1000;
    bool handled = false;
    Start(
        [&](rest::ResponseWriter& w, rest::Request&) {
            handled = true;
            w.WriteHeader(200);
        },
        options);
    // Both bodies are one byte over the limit of 1000. The chunked one declares no total, so the
    // server can only find out while reading: its chunk size 3e9 is hexadecimal, 3 * 256 + 14 * 16
    // + 9 = 1001.
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        // Refused on its Content-Length, before any of the body is sent.
        {"declared length", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n"},
        {"chunked", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
                        std::string(1001, 'a') + "\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server_->Port());
        client.Send(c.request);
        bool closed = false;
        const std::string got = client.ReadAll(5s, closed);
        EXPECT_EQ(got.rfind("HTTP/1.1 413 Payload Too Large", 0), 0u) << got;
        EXPECT_NE(got.find("the body is over the limit of 1000 bytes"), std::string::npos) << got;
        EXPECT_TRUE(closed);
    }
    EXPECT_FALSE(handled);
    // The limit is inclusive: a body of exactly 1000 bytes is served.
    EXPECT_EQ(testsupport::HttpRequest(server_->Port(), "POST", "/x", std::string(1000, 'a')).status, 200);
}

// A request refused on its headers is answered without its body being read: the client gets the
// answer although it never sends the body it announced.
TEST_F(ServerTest, RequestRefusedOnItsHeadersIsAnsweredBeforeItsBody) {
    rest::ServerOptions options;
    std::atomic<int> checks{0};
    // Called when the headers are in and the body is not, so r.body is still empty. Writing an
    // answer here refuses the request; leaving the writer untouched lets it go on to the handler.
    options.beforeBody = [&](rest::ResponseWriter& w, rest::Request& r) {
        ++checks;
        EXPECT_TRUE(r.body.empty());
        if (r.path == "/guarded" && r.header["X-Key"] != "open") {
            w.WriteHeader(401);
            w.Write("no");
        }
    };
    std::atomic<int> handled{0};
    Start(
        [&](rest::ResponseWriter& w, rest::Request& r) {
            ++handled;
            w.WriteHeader(200);
            w.Write(std::to_string(r.body.size()));
        },
        options);
    RawClient refused(server_->Port());
    // Announces 50,000,000 bytes and sends 1000. A server that waited for the rest before
    // answering would leave the client without a reply. Since the unread body would be taken for
    // the next request, the connection cannot be used again, and the answer says so with
    // "Connection: close".
    refused.Send("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" +
                 std::string(1000, 'a'));
    bool closed = false;
    const std::string got = refused.ReadAll(5s, closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(closed);
    EXPECT_EQ(handled, 0);

    // Admitted on its headers: the body is read and served as usual.
    const auto reply = testsupport::HttpConnection(server_->Port())
                           .Request("POST", "/guarded", std::string(20000, 'b'), {{"X-Key", "open"}});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, "20000");
    EXPECT_EQ(handled, 1);
    // The hook ran once for each of the two requests, but the handler only for the admitted one.
    EXPECT_EQ(checks, 2);
}

TEST_F(ServerTest, HandlerThatThrowsEndsOnlyItsConnection) {
    Start([](rest::ResponseWriter& w, rest::Request& r) {
        if (r.path == "/throw") throw std::runtime_error("boom");
        // A header the container cannot hold: the answer cannot be built.
        if (r.path == "/bad-answer") w.Headers().set("X-Big", std::string(70000, 'a'));
        w.WriteHeader(200);
    });
    // Both failures look the same to the client: the connection closes with no bytes sent, not
    // with a 500. The request after the loop shows that the server still serves others.
    for (const char* path : {"/throw", "/bad-answer"}) {
        SCOPED_TRACE(path);
        RawClient client(server_->Port());
        client.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        bool closed = false;
        EXPECT_EQ(client.ReadAll(5s, closed), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(testsupport::HttpRequest(server_->Port(), "POST", "/fine").status, 200);
}

TEST_F(ServerTest, MalformedRequestIsRefused) {
    testsupport::LogCapture log;  // before the server's threads, which log
    Start(Echo());
    {
        RawClient client(server_->Port());
        client.Send("NOT HTTP AT ALL\r\n\r\n");
        bool closed = false;
        const std::string got = client.ReadAll(5s, closed);
        EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << got;
    }
    // Whole headers and a body that cannot be read: the routes' own answer, and an error line.
    RawClient client(server_->Port());
    client.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    bool closed = false;
    const std::string got = client.ReadAll(5s, closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\nError Reading Request \n"), std::string::npos) << got;
    server_->Shutdown();
    serving_.wait();
    EXPECT_NE(log.Text().find("level=\"error\" msg=\"Error while trying to read request body: "),
              std::string::npos)
        << log.Text();
}

TEST_F(ServerTest, GracefulShutdownAnswersTheRequestInFlight) {
    // The handler fulfils entered to tell the test that it is running, then holds its request open
    // until the test fulfils release. A promise can be fulfilled only once, so just one request
    // may reach this handler.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Start([&](rest::ResponseWriter& w, rest::Request&) {
        entered.set_value();
        released.wait();
        w.WriteHeader(200);
        w.Write("done");
    });
    // Kept in a local because it is still needed after the server has stopped.
    const uint16_t port = server_->Port();
    // Connected before the stop and without a request so far, so it stands for a client that
    // merely keeps its connection open.
    testsupport::HttpConnection idle(port, 5s);
    ASSERT_TRUE(idle.Connected());
    auto inFlight =
        std::async(std::launch::async, [port] { return testsupport::HttpRequest(port, "POST", "/work"); });
    // Without this wait the stop could come before the request had reached the server, and it
    // would be refused rather than finished.
    entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [this] { server_->Shutdown(); });
    // Shutdown waits for the request in progress.
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
    release.set_value();
    const auto reply = inFlight.get();
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, "done");
    EXPECT_EQ(reply.Header("connection"), "close");
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
    // get() takes the error out and leaves serving_ invalid, which is why TearDown tests valid()
    // before it waits.
    EXPECT_EQ(serving_.get().Text(), "http: Server closed");
    // The idle connection was closed and new ones are refused (not left hanging).
    const auto late = idle.Request("POST", "/x");
    EXPECT_EQ(late.status, 0);
    // A status of 0 alone would also fit a connection left hanging until the client's 5 s ran out;
    // the error text tells the two apart.
    EXPECT_NE(late.error, "timeout");
    EXPECT_EQ(testsupport::HttpRequest(port, "POST", "/x").error, "connection refused");
}

// The router sees the unescaped path: an escaped spelling of a route's path reaches that route, and
// a broken escape is a path like any other, not a malformed request.
TEST_F(ServerTest, EscapedPathsReachTheRouteTheyName) {
    auto router = rest::NewRouter(
        {{"Alive", "POST", "/api/v2/collector/isalive", [](rest::ResponseWriter& w, rest::Request& r) {
              w.WriteHeader(200);
              // Shows the handler's view of both parts: the path is decoded, while the query
              // arrives as it was sent. Without a query the body ends in the space, as in the
              // first case below.
              w.Write(r.path + " " + r.rawQuery);
          }}});
    Start([router](rest::ResponseWriter& w, rest::Request& r) { router->Serve(w, r); });
    // %69 is "i" and %61 is "a", so the first two targets spell the route's own path. In the
    // fourth, the decoded %2F is a trailing slash, and the router redirects to the path without
    // it. A broken escape such as %zz stays in the path, which then matches no route and gives a
    // 404.
    const struct {
        const char* target;
        int status;
        const char* body;
        const char* location;
    } cases[] = {
        {"/api/v2/collector/%69salive", 200, "/api/v2/collector/isalive ", ""},
        {"/api/v2/collector/%69s%61live?x=%41+b", 200, "/api/v2/collector/isalive x=%41+b", ""},
        {"/api%2Fv2%2fcollector%2Fisalive", 200, "/api/v2/collector/isalive ", ""},
        {"/api/v2/collector/isalive%2F", 301, "", "/api/v2/collector/isalive"},
        {"/api/v2/collector/%zzsalive", 404, "404 page not found\n", ""},
        {"/api/v2/collector/isalive%", 404, "404 page not found\n", ""},
    };
    for (const auto& c : cases) {
        const auto reply = testsupport::HttpRequest(server_->Port(), "POST", c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.error;
        EXPECT_EQ(reply.body, c.body) << c.target;
        EXPECT_EQ(reply.Header("location"), c.location) << c.target;
    }
}

TEST_F(ServerTest, PortInUseIsReported) {
    Start(Echo());
    rest::ServerOptions options;
    options.port = server_->Port();
    rest::Server second(Echo(), options);
    // Called on the test's own thread because it is expected to return at once with the bind
    // error. Had the bind succeeded, the call would block here.
    const errs::Error err = second.ListenAndServe();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("bind"), std::string::npos) << err.Text();
}

TEST_F(ServerTest, SlowHandlersDoNotHoldUpOthers) {
    std::promise<void> release;
    auto released = release.get_future().share();
    Start([&](rest::ResponseWriter& w, rest::Request& r) {
        if (r.path == "/slow") released.wait();
        w.WriteHeader(200);
    });
    const uint16_t port = server_->Port();
    std::vector<std::future<testsupport::HttpReply>> slow;
    // Four blocked requests take half of the eight handler threads that Start sets, which leaves
    // threads free for /fast.
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::async(std::launch::async,
                                  [port] { return testsupport::HttpRequest(port, "POST", "/slow"); }));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testsupport::HttpRequest(port, "POST", "/fast").status, 200);
    // Must come before the get() calls below, since the slow handlers do not answer until then.
    // One shared future wakes all four.
    release.set_value();
    for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

}  // namespace

TEST_F(ServerTest, InlinePathAnswersWhileEveryHandlerThreadIsBlocked) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> blocked{0};
    rest::ServerOptions options;
    options.inlinePaths = {"/alive"};
    Start(
        [&](rest::ResponseWriter& w, rest::Request& r) {
            if (r.path == "/slow") {
                // Counted before the wait, so a count of 8 means that all eight handler threads
                // are inside the handler and none can take more work.
                ++blocked;
                released.wait();
            }
            w.WriteHeader(200);
            w.Write(r.path);
        },
        options);
    const uint16_t port = server_->Port();
    std::vector<std::future<testsupport::HttpReply>> slow;
    for (int i = 0; i < 8; ++i) {  // every handler thread
        slow.push_back(std::async(std::launch::async,
                                  [port] { return testsupport::HttpRequest(port, "POST", "/slow"); }));
    }
    // Polls for up to 500 * 10 ms = 5 s and goes on as soon as all are blocked. The check for
    // /alive proves nothing while a handler thread is still free.
    for (int i = 0; i < 500 && blocked.load() < 8; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(blocked.load(), 8);
    // The query is there on purpose: inlinePaths holds "/alive", and the match is made on the path
    // without it.
    const auto alive = testsupport::HttpRequest(port, "POST", "/alive?x=1");
    EXPECT_EQ(alive.status, 200) << alive.error;
    EXPECT_EQ(alive.body, "/alive");
    release.set_value();
    for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

// The process's threads whose nice value is the one given.
int ThreadsAtNice(int nice) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        errno = 0;
        const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename())));
        if (errno == 0 && value == nice) ++n;
    }
    return n;
}

// Handler threads give way to the I/O thread under a full CPU, from before their first request;
// an inline path is answered on the I/O thread itself, which keeps the process's priority.
TEST_F(ServerTest, HandlerThreadsRunBelowThePriorityOfTheIOThread) {
    const auto niceOfThisThread = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
    const int base = niceOfThisThread();
    const int lowered = std::min(19, base + 3);
    ASSERT_EQ(ThreadsAtNice(lowered), 0)
        << "a thread of the test process already runs at the handlers' nice value";
    std::mutex mu;
    std::map<std::string, std::set<int>> seen;
    rest::ServerOptions options;
    options.inlinePaths = {"/alive"};
    options.handlerNice = 3;
    Start(
        [&](rest::ResponseWriter& w, rest::Request& r) {
            {
                std::lock_guard lock(mu);
                seen[r.path].insert(niceOfThisThread());
            }
            w.WriteHeader(200);
        },
        options);
    // Every thread of the pool is lowered before it is handed a request: one still at the process's
    // priority would check its first chunk as the I/O thread's equal.
    constexpr int kPoolThreads = 8;  // what Start gives the pool
    for (int i = 0; i < 500 && ThreadsAtNice(lowered) < kPoolThreads; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ThreadsAtNice(lowered), kPoolThreads);
    // Enough requests at once to reach several of the pool's threads.
    std::vector<std::future<testsupport::HttpReply>> replies;
    for (int i = 0; i < 16; ++i) {
        replies.push_back(std::async(std::launch::async, [port = server_->Port(), i] {
            return testsupport::HttpRequest(port, "POST", i % 4 == 0 ? "/alive" : "/work");
        }));
    }
    for (auto& f : replies) EXPECT_EQ(f.get().status, 200);
    EXPECT_EQ(seen["/work"], std::set<int>{lowered});
    EXPECT_EQ(seen["/alive"], std::set<int>{base});
    EXPECT_EQ(niceOfThisThread(), base);
}

TEST_F(ServerTest, ShutdownRacingTheStartIsOrderly) {
    // A stop signal can come while the server is still opening its listening socket; whichever
    // comes first, the serve ends with "closed" and nothing touches the socket from two threads.
    // The delays sweep across the time the socket takes to open, so that some stops land just
    // as the server decides whether to serve.
    for (int i = 0; i < 200; ++i) {
        rest::ServerOptions options;
        options.port = 0;
        options.handlerThreads = 1;
        // Built without Start, whose WaitReady would let the socket open first and so remove the
        // race.
        rest::Server server(Echo(), options);
        auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
        // Even rounds stop at once, possibly before ListenAndServe has begun. Odd rounds wait 2 *
        // i microseconds, from 2 in round 1 to 398 in round 199.
        if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(2 * i));
        server.Shutdown();
        ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(serving.get().Text(), "http: Server closed");
    }
}
