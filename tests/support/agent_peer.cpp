/*
 * Runs a scriptable HTTP or mutual-TLS server on a loopback port, on one background thread. Each
 * accepted connection gets a session that reads a request, has the server record it and choose an
 * answer, waits out any delay, writes the answer and reads again while the connection is kept
 * alive. The test's thread shares the scripts and the recorded requests with it under a mutex. The
 * constructor listens before it starts the thread, and the destructor stops and joins it before
 * anything is destroyed.
 */
#include "support/agent_peer.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace testsupport {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Long enough for any client under test to be slow on purpose, short enough that a client that
// forgot a connection cannot keep the peer's thread busy past a test's timeout.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// A client that closes without answering our close_notify should not hold a connection open.
constexpr auto kShutdownTimeout = std::chrono::seconds(5);
// A request over the body limit, or over the header limit below, fails the read. The session then
// ends and the client gets no error response.
constexpr uint64_t kBodyLimit = 64 * 1024 * 1024;
constexpr uint32_t kHeaderLimit = 64 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The cast to unsigned char matters: tolower has undefined behaviour for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Builds the context for mutual TLS. It throws if there is no CA or a PEM text cannot be loaded,
// which happens in the peer's constructor before a thread exists.
ssl::context MakeServerContext(const AgentPeerOptions& options) {
    if (options.caPem.empty()) throw std::invalid_argument("AgentPeer: TLS needs caPem to verify clients");
    ssl::context ctx(ssl::context::tls_server);
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    ctx.use_certificate_chain(asio::buffer(options.serverIdentity.cert));
    ctx.use_private_key(asio::buffer(options.serverIdentity.key), ssl::context::pem);
    ctx.add_certificate_authority(asio::buffer(options.caPem));
    // verify_peer alone would accept a client that sends no certificate; the second flag turns
    // that into a failed handshake.
    ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Named in the CertificateRequest, so that a client holding several identities picks ours.
    BIO* bio = BIO_new_mem_buf(options.caPem.data(), static_cast<int>(options.caPem.size()));
    if (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // OpenSSL copies the subject name out of the certificate here, so the certificate can be
        // freed straight away.
        SSL_CTX_add_client_CA(native, ca);
        X509_free(ca);
    }
    BIO_free(bio);
    // Without it OpenSSL refuses to resume a session that carried a client certificate, and libcurl
    // resumes sessions by default.
    static constexpr unsigned char kSessionContext[] = "testsupport-agent-peer";
    // The length leaves out the string's terminating zero byte.
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof(kSessionContext) - 1);
    return ctx;
}

// State shared by the accept loop, the sessions and the test's thread. Member order matters, since
// destruction runs from the bottom up: the io_context goes before the TLS context.
struct Server {
    explicit Server(AgentPeerOptions opts) : options(std::move(opts)) {}

    void Accept();
    AgentAnswer Answer(AgentRequest request);

    AgentPeerOptions options;
    // Before the io_context: the streams it destroys still refer to the context.
    std::optional<ssl::context> tls;
    asio::io_context io{1};
    // Keeps io.run() from returning when no operation is pending, so the thread runs until the
    // destructor calls stop().
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    // Written before the thread starts and not changed afterwards, so it is read without the lock.
    uint16_t port = 0;

    // Guards scripts and requests, which the test's thread and the peer's thread both use.
    mutable std::mutex mu;
    std::map<std::string, AgentAnswer> scripts;
    std::vector<AgentRequest> requests;
    std::atomic<int> failedHandshakes{0};

    std::thread thread;
};

// One connection: asynchronous throughout on the peer's single thread, so a delayed answer on one
// connection holds none of the others. Each pending operation owns the session; it goes away, and
// its socket with it, when the connection ends or the io_context is destroyed.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    Session(Server& peer, tcp::socket socket)
        : peer_(peer), stream_(MakeStream(peer, std::move(socket))), timer_(peer.io) {}

    // Call this once a shared_ptr owns the session, because shared_from_this throws before that;
    // it cannot move into the constructor. TLS has to finish its handshake before the first read,
    // while a plain connection reads at once.
    void Start() {
        if constexpr (kTls) {
            beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](
                                                                  error_code ec) { self->OnHandshake(ec); });
        } else {
            ReadHeader();
        }
    }

  private:
    static Stream MakeStream(Server& peer, tcp::socket socket) {
        if constexpr (kTls) {
            return Stream(std::move(socket), *peer.tls);
        } else {
            return Stream(std::move(socket));
        }
    }

    // On failure no new operation is started, so the last reference to the session goes with this
    // handler and the socket closes.
    void OnHandshake(error_code ec) {
        if (ec) {
            ++peer_.failedHandshakes;
            return;
        }
        if constexpr (kTls) {
            // The certificate is borrowed from the connection and must not be freed. Given a null
            // buffer, X509_NAME_oneline allocates the text, in a form like "/O=Org/CN=name", which
            // is why it is freed after the copy.
            if (X509* cert = SSL_get0_peer_certificate(stream_.native_handle())) {
                char* line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
                if (line != nullptr) subject_ = line;
                OPENSSL_free(line);
            }
        }
        ReadHeader();
    }

    // A parser handles a single message, so each request on a kept connection gets a new one. The
    // buffer is carried over, as it may already hold the first bytes of the next request.
    void ReadHeader() {
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        parser_->header_limit(kHeaderLimit);
        beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
    }

    void OnHeader(error_code ec) {
        if (ec) return;
        // Sent as a server that reads the body would send it: libcurl otherwise waits a second
        // before sending a large body anyway.
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            // Kept in a member because the asynchronous write refers to it until its handler runs.
            continue_.emplace(http::status::continue_, parser_->get().version());
            http::async_write(stream_, *continue_, [self = this->shared_from_this()](error_code wec, size_t) {
                if (!wec) self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        // The idle deadline starts afresh for the body, so time spent on the header does not count
        // against it.
        beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, size_t) { self->OnRequest(ec); });
    }

    void OnRequest(error_code ec) {
        if (ec) return;
        auto message = parser_->release();
        AgentRequest request;
        request.method = std::string(message.method_string());
        request.path = std::string(message.target());
        request.contentType = std::string(message[http::field::content_type]);
        for (const auto& field : message) {
            // Repeated headers are joined under their lower-case name: "X-A: 1" followed by "x-a:
            // 2" is stored as "1, 2" under "x-a".
            std::string& value = request.headers[Lower(field.name_string())];
            if (!value.empty()) value += ", ";
            value += field.value();
        }
        request.body = std::move(message.body());
        request.clientSubject = subject_;
        // Saved now because the message is gone when this function returns, while a delayed
        // Respond runs later from the timer.
        keepAlive_ = message.keep_alive();
        version_ = message.version();

        // Runs on the peer's only thread, so a responder that blocks holds up all connections.
        // Setting a delay in the answer does not.
        answer_ = peer_.Answer(std::move(request));
        if (answer_.delay.count() <= 0) return Respond();
        timer_.expires_after(answer_.delay);
        timer_.async_wait([self = this->shared_from_this()](error_code wec) {
            if (!wec) self->Respond();
        });
    }

    void Respond() {
        // Closes the socket without sending a byte, after any delay, so the client sees the
        // connection end where a response was due.
        if (answer_.drop) {
            error_code ignored;
            beast::get_lowest_layer(stream_).socket().close(ignored);
            return;
        }
        response_.emplace();
        response_->version(version_);
        response_->result(static_cast<unsigned>(answer_.status));
        response_->set(http::field::content_type, answer_.contentType);
        // Set after the content type, so a scripted header of the same name replaces it.
        // prepare_payload follows once the body is in place, because it derives the length header
        // from the body.
        for (const auto& [name, value] : answer_.headers) response_->set(name, value);
        response_->keep_alive(keepAlive_);
        response_->body() = std::move(answer_.body);
        response_->prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
        // The header announces the whole body, but the socket closes before any of it is sent: a
        // 10-byte body gives Content-Length 10 and then the end of the connection. The serializer
        // refers to response_, so both must live until the write ends.
        if (answer_.headOnly) {
            serializer_.emplace(*response_);
            http::async_write_header(stream_, *serializer_,
                                     [self = this->shared_from_this()](error_code, size_t) {
                                         error_code ignored;
                                         beast::get_lowest_layer(self->stream_).socket().close(ignored);
                                     });
            return;
        }
        http::async_write(stream_, *response_, [self = this->shared_from_this()](error_code ec, size_t) {
            if (ec) return;
            if (self->keepAlive_) return self->ReadHeader();
            self->Shutdown();
        });
    }

    // TLS sends close_notify and waits for the client's, up to the shutdown timeout. A plain
    // connection ends its sending side, and the socket closes when the session is released.
    void Shutdown() {
        if constexpr (kTls) {
            beast::get_lowest_layer(stream_).expires_after(kShutdownTimeout);
            stream_.async_shutdown([self = this->shared_from_this()](error_code) {});
        } else {
            error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    // A plain reference is enough: sessions are owned by pending operations, which are destroyed
    // with the io_context inside this same server.
    Server& peer_;
    Stream stream_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::empty_body>> continue_;
    std::optional<http::response<http::string_body>> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    std::string subject_;
    AgentAnswer answer_;
    bool keepAlive_ = false;
    // Beast writes HTTP/1.1 as 11. Each request overwrites this, so the answer uses the client's
    // version.
    unsigned version_ = 11;
};

// Keeps one accept pending and queues the next after each result. A failed accept is skipped; an
// aborted one ends the loop.
void Server::Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            if (tls) {
                std::make_shared<Session<TlsStream>>(*this, std::move(socket))->Start();
            } else {
                std::make_shared<Session<PlainStream>>(*this, std::move(socket))->Start();
            }
        }
        Accept();
    });
}

// Records the request before choosing the answer, so even a dropped one shows up in Requests().
// The responder is called after the lock is released, so it may itself use Script() or Requests()
// without deadlock.
AgentAnswer Server::Answer(AgentRequest request) {
    std::optional<AgentAnswer> scripted;
    {
        std::lock_guard lock(mu);
        requests.push_back(request);
        if (!options.responder) {
            auto it = scripts.find(request.path);
            // The full target is tried first, then the part before the query: "/a?x=1" falls back
            // to "/a". Without a '?' the second lookup repeats the first, and with no match the
            // default answer is sent.
            if (it == scripts.end()) it = scripts.find(request.path.substr(0, request.path.find('?')));
            if (it != scripts.end()) scripted = it->second;
        }
    }
    if (options.responder) return options.responder(request);
    return scripted.value_or(AgentAnswer{});
}

}  // namespace

struct AgentPeer::Impl : Server {
    using Server::Server;
};

// Port 0 lets the system pick a free port, which is read back once bound. As the socket already
// listens when the constructor returns, a client may connect at once, even if the thread has not
// yet run.
AgentPeer::AgentPeer(AgentPeerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    if (impl_->options.tls) impl_->tls.emplace(MakeServerContext(impl_->options));
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->Accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

AgentPeer::~AgentPeer() {
    // Stopping drops every pending operation without running it; destroying the io_context (with
    // the server) then destroys the sessions those operations owned, closing their connections.
    impl_->io.stop();
    // After the join no handler can be running, so the members can be destroyed without locking.
    impl_->thread.join();
}

uint16_t AgentPeer::Port() const { return impl_->port; }

std::string AgentPeer::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// Replaces any earlier answer for the path. A request already being answered keeps the copy it
// took. Scripts have no effect while a responder is set.
void AgentPeer::Script(const std::string& path, AgentAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts[path] = std::move(answer);
}

// Returns a snapshot in the order in which requests were fully read; a request whose body never
// arrived complete is not in it.
std::vector<AgentRequest> AgentPeer::Requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

// Counted on the peer's thread, so a client may see its connection fail slightly before the number
// goes up.
int AgentPeer::FailedHandshakes() const { return impl_->failedHandshakes.load(); }

}  // namespace testsupport
