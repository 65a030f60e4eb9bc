// The stand-in peers and the runtime PKI that the outbound client's tests rely on: if these lie,
// those tests prove nothing.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_peer.h"
#include "support/http_client.h"
#include "support/pki.h"
#include "support/policy_peer.h"
#include "support/random.h"
#include "support/raw_client.h"

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct Reply {
    int status = 0;  // 0 when no answer was read
    std::string body;
    std::string error;
    bool timedOut = false;
};

struct ClientConfig {
    std::string trustPem;             // the CA the client verifies the peer against
    std::optional<PemPair> identity;  // the client certificate it presents, if any
    int maxVersion = 0;               // e.g. TLS1_2_VERSION; 0 for the library's highest
};

// A Beast client over TLS, asynchronous underneath so that every step is bounded: a peer that
// never answers fails the test rather than hanging it.
class TlsClient {
  public:
    // The context is built first because the stream is constructed from it. A failed connect is
    // kept and reported by Handshake, since a constructor has no result to return.
    TlsClient(uint16_t port, const ClientConfig& config) : ctx_(MakeContext(config)), stream_(io_, ctx_) {
        SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
        SSL_set1_host(stream_.native_handle(), "localhost");
        error_code ec;
        beast::get_lowest_layer(stream_).socket().connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        connectError_ = ec;
    }

    error_code Handshake() {
        if (connectError_) return connectError_;
        return Run(10s, [&](auto done) { stream_.async_handshake(ssl::stream_base::client, done); });
    }

    // The request is taken by value because the host and length fields are added here. It also has
    // to stay alive until the write completes, which holds because Run does not return before the
    // handler has had its chance to run.
    error_code Send(http::request<http::string_body> req) {
        req.set(http::field::host, "localhost");
        req.prepare_payload();
        return Run(10s, [&](auto done) {
            http::async_write(stream_, req, [done](error_code ec, size_t) { done(ec); });
        });
    }

    Reply Receive(std::chrono::milliseconds timeout = 10s) {
        Reply reply;
        http::response_parser<http::string_body> parser;
        // Beast limits a response body to 8 MB by default; this allows larger ones.
        parser.body_limit(64 * 1024 * 1024);
        const error_code ec = Run(timeout, [&](auto done) {
            // Bytes read past the end of this answer stay in buffer_ for the next Receive.
            http::async_read(stream_, buffer_, parser, [done](error_code e, size_t) { done(e); });
        });
        if (ec) {
            reply.error = ec.message();
            reply.timedOut = ec == asio::error::timed_out;
            return reply;
        }
        reply.status = static_cast<int>(parser.get().result_int());
        reply.body = parser.get().body();
        return reply;
    }

    // Handshakes first if this connection has not yet.
    Reply Request(http::request<http::string_body> req) {
        // Only this method sets the flag. A test that calls Handshake itself goes on with Send and
        // Receive, not Request, which would start a second handshake.
        if (!handshaken_) {
            if (const error_code ec = Handshake()) return Reply{0, "", "handshake: " + ec.message(), false};
            handshaken_ = true;
        }
        if (const error_code ec = Send(std::move(req))) return Reply{0, "", "write: " + ec.message(), false};
        return Receive();
    }

  private:
    static ssl::context MakeContext(const ClientConfig& config) {
        ssl::context ctx(ssl::context::tls_client);
        // Capping the version at TLS 1.2 lets a test cover both handshake orders, as the two
        // versions differ in when the client learns that its certificate was refused.
        if (config.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.native_handle(), config.maxVersion);
        ctx.add_certificate_authority(asio::buffer(config.trustPem));
        ctx.set_verify_mode(ssl::verify_peer);
        // Without an identity the client still completes its own side but sends no certificate,
        // which is the case the refusal test needs.
        if (config.identity) {
            ctx.use_certificate_chain(asio::buffer(config.identity->cert));
            ctx.use_private_key(asio::buffer(config.identity->key), ssl::context::pem);
        }
        return ctx;
    }

    // Runs one asynchronous operation to its end or to the timeout. Start receives a completion
    // callback taking an error_code and must begin exactly one operation that calls it.
    template <class Start>
    error_code Run(std::chrono::milliseconds timeout, Start start) {
        // Empty means the operation has not completed; a held error_code without an error means it
        // succeeded. A plain error_code could not tell these apart.
        std::optional<error_code> result;
        start([&result](error_code ec) { result = ec; });
        io_.restart();
        io_.run_for(timeout);
        if (result) return *result;
        error_code ignored;
        // Closing the socket makes the pending operation complete with an error. The second run
        // delivers that completion while result and the caller's request or parser are still in
        // scope; otherwise the handler would later write to dead objects. The connection cannot be
        // used after a timeout.
        beast::get_lowest_layer(stream_).socket().close(ignored);
        io_.restart();
        io_.run_for(1s);
        return asio::error::timed_out;
    }

    // Order matters: the stream uses both io_ and ctx_, so they are declared before it and
    // destroyed after it.
    asio::io_context io_;
    ssl::context ctx_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    error_code connectError_;
    bool handshaken_ = false;
};

http::request<http::string_body> Request(http::verb verb, const std::string& target, std::string body = "",
                                         const std::string& contentType = "") {
    // 11 is how Beast writes HTTP/1.1, where connections stay open by default; the tests that send
    // several requests on one client depend on that.
    http::request<http::string_body> req(verb, target, 11);
    if (!contentType.empty()) req.set(http::field::content_type, contentType);
    req.body() = std::move(body);
    return req;
}

// The counter is bumped on the peer's thread, possibly after the client has already seen the alert.
int AwaitFailedHandshakes(const AgentPeer& peer, int expected) {
    // Returns the count as last seen, even if it is below or above what was expected, so the
    // caller's comparison reports the real number.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (peer.FailedHandshakes() < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return peer.FailedHandshakes();
}

class AgentPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AgentPeerOptions options;
        options.caPem = pki_.CaPem();
        // The DNS name is the one TlsClient verifies.
        options.serverIdentity = pki_.Issue("agent", {"DNS:localhost", "IP:127.0.0.1"});
        peer_ = std::make_unique<AgentPeer>(std::move(options));
    }

    // The matching case: the client trusts the CA that issued the peer's certificate and presents
    // one from the same CA. Zero leaves the TLS version uncapped.
    ClientConfig Trusted() const { return ClientConfig{pki_.CaPem(), client_, 0}; }

    TestPKI pki_;
    // The initializer calls pki_, so pki_ has to be declared above it.
    PemPair client_ = pki_.Issue("collector", {"DNS:collector.local"});
    std::unique_ptr<AgentPeer> peer_;
};

TEST_F(AgentPeerTest, RecordsEachRequestAsTheClientSentIt) {
    TlsClient client(peer_->Port(), Trusted());
    auto req = Request(http::verb::post, "/api/v1/scan?volume=v1", R"({"scan":true})", "application/json");
    req.set("X-Trace-Id", "t-42");
    // insert adds another field where set would replace the first, so two X-Repeated lines go out
    // and the peer has to join them as \"one, two\".
    req.insert("X-Repeated", "one");
    req.insert("X-Repeated", "two");
    const Reply reply = client.Request(req);
    // Nothing was scripted, so this also checks the default answer: 200 with an empty body.
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, "");

    const auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const AgentRequest& got = requests[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/api/v1/scan?volume=v1");
    EXPECT_EQ(got.contentType, "application/json");
    EXPECT_EQ(got.body, R"({"scan":true})");
    EXPECT_EQ(got.headers.at("x-trace-id"), "t-42");
    EXPECT_EQ(got.headers.at("x-repeated"), "one, two");
    EXPECT_EQ(got.headers.at("host"), "localhost");
    // {\"scan\":true} is 13 bytes: two braces, six for the quoted name, one colon and four for
    // true.
    EXPECT_EQ(got.headers.at("content-length"), "13");
    EXPECT_EQ(got.clientSubject, "/CN=collector");
    EXPECT_EQ(peer_->FailedHandshakes(), 0);
    EXPECT_EQ(peer_->Address(), "127.0.0.1:" + std::to_string(peer_->Port()));
}

TEST_F(AgentPeerTest, AnswersAsScriptedOverOneKeptAliveConnection) {
    // The two /status scripts overlap on purpose. verbose=1 matches the whole target, while
    // verbose=0 has no script of its own and falls back to the one without a query.
    peer_->Script("/busy", AgentAnswer{503, "scanner busy"});
    peer_->Script("/status", AgentAnswer{200, R"({"state":"idle"})"});
    peer_->Script("/status?verbose=1", AgentAnswer{200, R"({"state":"idle","jobs":[]})"});
    peer_->Script("/teapot", AgentAnswer{418, ""});
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/busy", 503, "scanner busy"},
        {"/status", 200, R"({"state":"idle"})"},
        {"/status?verbose=0", 200, R"({"state":"idle"})"},
        {"/status?verbose=1", 200, R"({"state":"idle","jobs":[]})"},
        {"/teapot", 418, ""},
        {"/never/scripted", 200, ""},
    };
    // One client serves the whole table, so only the first request handshakes. A peer that closed
    // the connection after an answer, a 503 for instance, would fail the next case.
    TlsClient client(peer_->Port(), Trusted());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = client.Request(Request(http::verb::get, c.target));
        EXPECT_EQ(reply.status, c.status) << reply.error;
        EXPECT_EQ(reply.body, c.body);
    }
    const auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i].path, cases[i].target);
}

TEST_F(AgentPeerTest, CarriesBodiesOfSeveralMiBBothWays) {
    // 3 MiB is more than the 1 MB that Beast accepts for a request body by default, so a peer
    // reading with that default would fail here.
    const std::string sent(3 * 1024 * 1024, 'q');
    // The tail makes a cut-off body visible: the full answer is 2097155 bytes, of which the last
    // three differ from the rest.
    const std::string answered = std::string(2 * 1024 * 1024, 'a') + "end";
    peer_->Script("/upload", AgentAnswer{200, answered});
    TlsClient client(peer_->Port(), Trusted());
    const Reply reply = client.Request(Request(http::verb::put, "/upload", sent, "application/octet-stream"));
    ASSERT_EQ(reply.status, 200) << reply.error;
    // Compared inside EXPECT_TRUE so that a failure prints the size rather than megabytes of text.
    EXPECT_TRUE(reply.body == answered) << reply.body.size();
    const auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].body == sent) << requests[0].body.size();
}

TEST_F(AgentPeerTest, DropClosesTheConnectionWithoutAnAnswer) {
    AgentAnswer drop;
    drop.drop = true;
    peer_->Script("/vanish", drop);
    {
        TlsClient client(peer_->Port(), Trusted());
        const Reply reply = client.Request(Request(http::verb::post, "/vanish", "payload", "text/plain"));
        EXPECT_EQ(reply.status, 0);
        EXPECT_FALSE(reply.error.empty());
        EXPECT_FALSE(reply.timedOut) << "the peer should close, not stall";
    }
    // The request was read and recorded before the connection was dropped, so a test can tell a
    // lost answer from a request that never arrived.
    ASSERT_EQ(peer_->Requests().size(), 1u);
    EXPECT_EQ(peer_->Requests()[0].body, "payload");

    // Dropping one connection must not stop the peer from accepting the next.
    TlsClient again(peer_->Port(), Trusted());
    EXPECT_EQ(again.Request(Request(http::verb::get, "/other")).status, 200);
}

TEST_F(AgentPeerTest, RefusesClientsWithoutACertificateOfItsCA) {
    TestPKI other("another CA");
    // The subject is the same as the accepted client's, so the refusal has to come from the issuer
    // and not from the name.
    const PemPair stranger = other.Issue("collector", {"DNS:localhost"});
    struct Case {
        std::string name;
        ClientConfig config;
    };
    // Each case is to add exactly one failed handshake. In the first four the peer rejects the
    // client; in the last the client rejects the peer, whose certificate it cannot trace to the CA
    // it trusts.
    const std::vector<Case> cases = {
        {"no certificate, TLS 1.2", {pki_.CaPem(), std::nullopt, TLS1_2_VERSION}},
        {"no certificate, TLS 1.3", {pki_.CaPem(), std::nullopt, 0}},
        {"another CA's certificate, TLS 1.2", {pki_.CaPem(), stranger, TLS1_2_VERSION}},
        {"another CA's certificate, TLS 1.3", {pki_.CaPem(), stranger, 0}},
        {"client does not trust the peer", {other.CaPem(), client_, 0}},
    };
    int expectedFailures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client(peer_->Port(), c.config);
        // Under TLS 1.3 the client finishes its half of the handshake before the server has judged its
        // certificate, so the refusal may only show when the answer is read.
        const Reply reply = client.Request(Request(http::verb::get, "/status"));
        EXPECT_EQ(reply.status, 0);
        EXPECT_FALSE(reply.error.empty());
        EXPECT_FALSE(reply.timedOut) << "the peer should refuse, not stall";
        ++expectedFailures;
        // Checked after each case, so that a miscount is reported under the case that caused it.
        EXPECT_EQ(AwaitFailedHandshakes(*peer_, expectedFailures), expectedFailures);
    }
    EXPECT_TRUE(peer_->Requests().empty());

    // Refusals leave the peer serving, and a good handshake does not move the counter: it stays at
    // five.
    TlsClient trusted(peer_->Port(), Trusted());
    EXPECT_EQ(trusted.Request(Request(http::verb::get, "/status")).status, 200);
    EXPECT_EQ(peer_->FailedHandshakes(), expectedFailures);
}

TEST_F(AgentPeerTest, DelayedAnswerHoldsNeitherOtherConnectionsNorTheDestructor) {
    peer_->Script("/slow", AgentAnswer{200, "late", 30s});
    TlsClient slow(peer_->Port(), Trusted());
    // An error_code converts to true when it holds an error, so ASSERT_FALSE means the step
    // succeeded. Handshake and Send are called separately because Request would wait for the
    // answer that is being held back.
    ASSERT_FALSE(slow.Handshake());
    ASSERT_FALSE(slow.Send(Request(http::verb::get, "/slow")));

    // Far shorter than the delay: a peer that served connections one at a time would miss it.
    TlsClient fast(peer_->Port(), Trusted());
    ASSERT_FALSE(fast.Handshake());
    ASSERT_FALSE(fast.Send(Request(http::verb::get, "/fast")));
    const Reply quick = fast.Receive(5s);
    EXPECT_EQ(quick.status, 200) << quick.error;

    // /slow is listed although its answer is still pending, as requests are recorded when read,
    // not when answered.
    const auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/slow");

    // The answer is still many seconds away, so the destructor must cut the delay short. The
    // client then sees its read fail well inside 5 s; a timeout would mean the connection had been
    // left open.
    peer_.reset();
    const Reply late = slow.Receive(5s);
    EXPECT_EQ(late.status, 0);
    EXPECT_FALSE(late.timedOut) << "the destructor should have closed the connection";
}

class PlainAgentPeerTest : public ::testing::Test {
  protected:
    // Static, so that it can be called in the initializer of peer_. With TLS off, no CA or
    // identity has to be filled in.
    static AgentPeerOptions Plain() {
        AgentPeerOptions options;
        options.tls = false;
        return options;
    }

    AgentPeer peer_{Plain()};
};

TEST_F(PlainAgentPeerTest, ServesAndRecordsWithoutTLS) {
    peer_.Script("/api/v2/isalive", AgentAnswer{200, R"({"alive":true})"});
    AgentAnswer plainText{200, "alive"};
    plainText.contentType = "text/plain";
    peer_.Script("/text", plainText);
    // All three requests share this connection, which checks keep-alive in plain mode as well.
    HttpConnection conn(peer_.Port(), 10s);
    const HttpReply first = conn.Request("POST", "/api/v2/isalive", "ping", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(first.status, 200) << first.error;
    EXPECT_EQ(first.body, R"({"alive":true})");
    // The script set no content type, so the default of AgentAnswer is sent. The request's own
    // text/plain must not leak into the answer.
    EXPECT_EQ(first.Header("content-type"), "application/json");
    const HttpReply second = conn.Request("GET", "/elsewhere");
    EXPECT_EQ(second.status, 200) << second.error;
    EXPECT_EQ(second.body, "");
    const HttpReply third = conn.Request("GET", "/text");
    EXPECT_EQ(third.body, "alive");
    EXPECT_EQ(third.Header("content-type"), "text/plain");

    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v2/isalive");
    EXPECT_EQ(requests[0].contentType, "text/plain");
    EXPECT_EQ(requests[0].body, "ping");
    EXPECT_EQ(requests[0].clientSubject, "");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/elsewhere");
    EXPECT_EQ(peer_.FailedHandshakes(), 0);
}

TEST_F(PlainAgentPeerTest, LetsABodyThatAwaitsContinueThrough) {
    RawClient raw(peer_.Port());
    ASSERT_TRUE(raw.Connected());
    // Only the headers go out here, announcing five bytes. The body is held back until the interim
    // answer arrives, as a client that sends Expect does. Connection: close lets the final read
    // end when the peer closes.
    ASSERT_TRUE(
        raw.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                 "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
    std::string interim;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool closed = false;
    // The interim answer may come in pieces, so short reads are joined until its blank line shows
    // up. An early close or the deadline ends the loop, and the comparison below then shows what
    // did arrive.
    while (interim.find("\r\n\r\n") == std::string::npos && !closed &&
           std::chrono::steady_clock::now() < deadline) {
        interim += raw.ReadAll(50ms, closed);
    }
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(raw.Send("hello"));
    const std::string final = raw.ReadAll(10s, closed);
    EXPECT_TRUE(closed);
    // Only the status line is compared, its 15 characters, because the headers after it are not
    // the subject here.
    EXPECT_EQ(final.substr(0, 15), "HTTP/1.1 200 OK");

    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "hello");
    EXPECT_EQ(requests[0].headers.at("expect"), "100-continue");
}

TEST(PolicyPeerTest, AnswersPerAgentName) {
    PolicyPeer peer;
    peer.Answer("agent-1", PolicyAnswer{200, R"({"policy":"weekly"})"});
    peer.Answer("agent-2", PolicyAnswer{503, R"({"error":"later"})"});
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(peer.BaseURL().substr(0, prefix.size()), prefix);
    // The base URL is the prefix followed by the port, so what remains after the prefix starts
    // with the number; stoi stops at the first character that is not a digit.
    const auto port = static_cast<uint16_t>(std::stoi(peer.BaseURL().substr(prefix.size())));

    const std::string invalid =
        R"({"error":{"code":"ErrInvalidInputFormat","message":"Invalid input format"}})";
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // The name is found wherever it stands in the object, and its quotes must survive being
    // decoded and written back into the 404's detail. The last four bodies give 400: text that is
    // not JSON, a name that is not a string, an array instead of an object, and an object without
    // a name.
    const std::vector<Case> cases = {
        {R"({"name":"agent-1"})", 200, R"({"policy":"weekly"})"},
        {R"({"volume":"v","name":"agent-2"})", 503, R"({"error":"later"})"},
        {R"({"name":"ghost"})", 404,
         R"({"error":{"code":"ErrUnknownAgent","message":"Unknown agent","detail":"ghost"}})"},
        {R"({"name":"say \"hi\""})", 404,
         R"({"error":{"code":"ErrUnknownAgent","message":"Unknown agent","detail":"say \"hi\""}})"},
        {"not json", 400, invalid},
        {R"({"name":7})", 400, invalid},
        {R"(["agent-1"])", 400, invalid},
        {R"({"agent":"agent-1"})", 400, invalid},
    };
    HttpConnection conn(port, 10s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply =
            conn.Request("POST", "/api/v1/policy", c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(reply.status, c.status) << reply.error;
        EXPECT_EQ(reply.body, c.answer);
    }
    const auto requests = peer.Requests();
    // Rejected bodies are recorded like the others, unchanged, so a test can inspect a malformed
    // request.
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, "/api/v1/policy");
        EXPECT_EQ(requests[i].contentType, "application/json");
        EXPECT_EQ(requests[i].body, cases[i].body);
    }
}

TEST(PolicyPeerTest, UnknownAgentAnswerIsA404NamingTheAgent) {
    const PolicyAnswer answer = UnknownAgentAnswer("a<b");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body,
              R"({"error":{"code":"ErrUnknownAgent","message":"Unknown agent","detail":"a\u003cb"}})");
}

// ---- The PKI ---------------------------------------------------------------------------------

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

CertPtr ParseCert(const std::string& pem) {
    // The BIO reads from pem's own memory without copying it, so it is freed before this function
    // returns. Text that cannot be parsed gives a null pointer.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

// X509_V_OK, or why the leaf does not verify against the CA for that purpose.
int Verify(const std::string& caPem, const std::string& leafPem, int purpose) {
    CertPtr ca = ParseCert(caPem);
    CertPtr leaf = ParseCert(leafPem);
    // -1 marks a certificate that could not be parsed, kept apart from the X509_V codes.
    if (!ca || !leaf) return -1;
    X509_STORE* store = X509_STORE_new();
    // The store takes a reference of its own, so ca still releases its own.
    X509_STORE_add_cert(store, ca.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // No intermediate certificates are passed, so the leaf's issuer has to be found in the store
    // itself.
    X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx, purpose);
    const int ok = X509_verify_cert(ctx);
    // The error lives in the context and has to be read before that is freed.
    const int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return err;
}

TEST(TestPKITest, LeafVerifiesAgainstItsOwnCAOnly) {
    TestPKI pki;
    TestPKI other;
    const PemPair leaf = pki.Issue("agent", {"DNS:localhost", "IP:127.0.0.1"});
    // The same leaf has to pass for both purposes, since TestPKI issues identities for the peers
    // as well as for their clients.
    EXPECT_EQ(Verify(pki.CaPem(), leaf.cert, X509_PURPOSE_SSL_SERVER), X509_V_OK);
    EXPECT_EQ(Verify(pki.CaPem(), leaf.cert, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
    EXPECT_EQ(Verify(other.CaPem(), leaf.cert, X509_PURPOSE_SSL_SERVER),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // A leaf is not a CA: what it signed must not verify.
    EXPECT_EQ(Verify(leaf.cert, pki.Issue("x", {}).cert, X509_PURPOSE_SSL_CLIENT),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(TestPKITest, LeafCarriesTheNamesAndKeyAskedFor) {
    TestPKI pki("fixture CA");
    const PemPair leaf = pki.Issue("agent-7", {"DNS:localhost", "DNS:agent-7.test", "IP:127.0.0.1"});
    CertPtr cert = ParseCert(leaf.cert);
    ASSERT_TRUE(cert);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof(subject));
    EXPECT_STREQ(subject, "/CN=agent-7");
    X509_NAME_oneline(X509_get_issuer_name(cert.get()), subject, sizeof(subject));
    EXPECT_STREQ(subject, "/CN=fixture CA");
    // 1 is a match and 0 a mismatch. The negative checks matter as much: they show that the
    // certificate is not valid for neighbouring names or addresses.
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "agent-7.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "agent-8.test", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 0);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);

    BIO* bio = BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    // Shows that the key and the certificate belong together, which parsing each alone would not.
    EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
    EVP_PKEY_free(key);

    // Valid now, with an hour of slack behind and about two days ahead.
    time_t t = std::time(nullptr) - 50 * 60;
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &t), 0);
    t = std::time(nullptr) + 47 * 60 * 60;
    EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert.get()), &t), 0);
    t = std::time(nullptr) + 49 * 60 * 60;
    EXPECT_LT(X509_cmp_time(X509_get0_notAfter(cert.get()), &t), 0);

    CertPtr ca = ParseCert(pki.CaPem());
    ASSERT_TRUE(ca);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    // This compares names and extensions, not the signature, which the X509_verify_cert calls in
    // the previous test cover.
    EXPECT_EQ(X509_check_issued(ca.get(), cert.get()), X509_V_OK);
}

TEST(TestPKITest, WritesTheServiceCertificateFiles) {
    TestPKI pki;
    const PemPair identity = pki.Issue("collector", {"DNS:localhost"});
    // The random suffix keeps parallel runs out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("pki-" + RandomHex(12));
    WriteServiceCerts(dir.string(), pki.CaPem(), identity);
    // Read as binary so the comparison is byte for byte. A file that was not written reads as \"\"
    // and so fails against its PEM text.
    const auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_EQ(read(dir / "certs/rootCAs/SSCert.pem"), pki.CaPem());
    EXPECT_EQ(read(dir / "certs/servercert.pem"), identity.cert);
    EXPECT_EQ(read(dir / "certs/serverkey.pem"), identity.key);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace testsupport
