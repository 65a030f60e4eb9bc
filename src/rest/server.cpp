#include "rest/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <unordered_map>

#include "logging/logging.h"

namespace rest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// One I/O thread: the io_context's own executor serialises a connection's work without a strand,
// and a concrete executor type avoids the type-erased one's cost on every operation.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;

namespace {

constexpr int kDefaultHandlerThreads = 64;

// The text changes once a second; each thread keeps the last one it formatted.
const std::string& HttpDate() {
    thread_local std::time_t cachedAt = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached = buf;
        cachedAt = now;
    }
    return cached;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string UnescapePath(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '%' && i + 2 < p.size()) {
            const int hi = HexValue(p[i + 1]);
            const int lo = HexValue(p[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += p[i];
    }
    return out;
}

}  // namespace

int HandlerThreadsFromEnv() {
    const char* text = std::getenv("COLLECTOR_HANDLER_THREADS");
    if (text == nullptr || *text == '\0') return kDefaultHandlerThreads;
    int v = 0;
    const std::string_view s(text);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 1 || v > 4096) {
        logging::LogFields{"COLLECTOR-REST", "INIT", {}}.Warnf(
            "COLLECTOR_HANDLER_THREADS=%s is not a usable thread count, using %d", text,
            kDefaultHandlerThreads);
        return kDefaultHandlerThreads;
    }
    return v;
}

class Server::Impl {
  public:
    class Session;

    Impl(Handler handler, ServerOptions options, std::atomic<uint16_t>& port)
        : handler_(std::move(handler)),
          options_(options),
          port_(port),
          handlers_(static_cast<size_t>(std::max(1, options.handlerThreads))) {}

    errs::Error ListenAndServe();
    void Shutdown();
    void WaitReady() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ready_; });
    }

    void Accept();
    void Forget(Session* s);

    Handler handler_;
    ServerOptions options_;
    std::atomic<uint16_t>& port_;
    net::io_context ioc_{1};
    tcp::acceptor acceptor_{ioc_};
    net::thread_pool handlers_;
    std::atomic<bool> closing_{false};

    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool serving_ = false;
    bool started_ = false;  // ListenAndServe has begun touching the acceptor
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
};

class Server::Impl::Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Impl& srv, Socket socket)
        : srv_(srv), socket_(std::move(socket)), timer_(socket_.get_executor()) {
        boost::system::error_code ec;
        const auto ep = socket_.remote_endpoint(ec);
        if (!ec) {
            auto addr = ep.address();
            if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
                addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
            }
            remote_ = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                                   : addr.to_string() + ":" + std::to_string(ep.port());
        }
    }
    ~Session() { srv_.Forget(this); }

    void Start() { ReadHeader(); }

    // Called on the I/O thread during shutdown: a connection waiting for a request is closed now,
    // one with a request in progress after its answer.
    void CloseIfIdle() {
        if (idle_) {
            boost::system::error_code ec;
            socket_.shutdown(tcp::socket::shutdown_both, ec);
            socket_.close(ec);
            timer_.cancel();
        }
    }

  private:
    void ReadHeader() {
        idle_ = true;
        if (srv_.closing_) return Close();
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(srv_.options_.maxHeaderBytes));
        parser_->body_limit(srv_.options_.maxBodyBytes);
        SetDeadline(std::chrono::steady_clock::now() + srv_.options_.readTimeout);
        http::async_read_header(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
    }

    void OnHeader(beast::error_code ec) {
        idle_ = false;
        if (ec == http::error::header_limit) return Refuse(431);
        if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::error::bad_descriptor) {
            return Close();
        }
        if (ec) return Refuse(400);
        writeDeadline_ = std::chrono::steady_clock::now() + srv_.options_.writeTimeout;
        if (parser_->is_done()) return Dispatch();
        // The read deadline set for the headers still covers the body.
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
    }

    void OnBody(beast::error_code ec) {
        if (ec == http::error::body_limit) return Refuse(413);
        if (ec) return Close();
        Dispatch();
    }

    void Dispatch() {
        SetDeadline(kNever);
        std::string path = UnescapePath(parser_->get().target().substr(0, parser_->get().target().find('?')));
        if (srv_.options_.inlinePaths.count(path) != 0) {
            auto msg = parser_->release();
            return Write(Run(msg, std::move(path)));
        }
        auto msg = std::make_shared<http::request<http::string_body>>(parser_->release());
        net::post(srv_.handlers_, [self = shared_from_this(), msg, path = std::move(path)]() mutable {
            auto res = self->Run(*msg, std::move(path));
            net::post(self->socket_.get_executor(), [self, res] { self->Write(res); });
        });
    }

    // On a handler thread, or on the I/O thread for an inline path.
    std::shared_ptr<http::response<http::string_body>> Run(http::request<http::string_body>& msg,
                                                           std::string path) {
        Request r;
        r.method = std::string(msg.method_string());
        r.target = std::string(msg.target());
        const auto q = r.target.find('?');
        r.path = std::move(path);
        if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
        r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        r.host = std::string(msg[http::field::host]);
        r.remoteAddr = remote_;
        r.body = std::move(msg.body());
        r.header = std::move(msg.base());
        BufferedResponse w;
        try {
            srv_.handler_(w, r);
        } catch (const std::exception& e) {
            // Like a panic in a request: logged, and the connection is closed without an answer.
            logging::Errorf("http: panic serving %s: %s", remote_, e.what());
            return nullptr;
        }
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(w.Status()),
                                                                       msg.version());
        const Header& sent = w.StatusWritten() ? w.Sent() : w.Headers();
        for (const auto& f : sent) res->base().insert(f.name_string(), f.value());
        if (!w.Body().empty() && res->find(http::field::content_type) == res->end()) {
            res->set(http::field::content_type, "text/plain; charset=utf-8");
        }
        res->set(http::field::date, HttpDate());
        res->body() = w.Body();
        res->keep_alive(msg.keep_alive());
        res->prepare_payload();
        return res;
    }

    void Write(const std::shared_ptr<http::response<http::string_body>>& res) {
        if (!res || std::chrono::steady_clock::now() >= writeDeadline_) {
            // Too late to answer: like a write past its deadline, the connection just ends.
            return Close();
        }
        if (srv_.closing_) res->keep_alive(false);
        SetDeadline(writeDeadline_);
        http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            if (ec || !res->keep_alive()) return self->Close();
            self->ReadHeader();
        });
    }

    void Refuse(int status) {
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->set(http::field::connection, "close");
        res->body() = std::to_string(status) + " " + StatusText(status);
        res->keep_alive(false);
        res->prepare_payload();
        SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        http::async_write(socket_, *res,
                          [self = shared_from_this(), res](beast::error_code, size_t) { self->Close(); });
    }

    void Close() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        socket_.close(ec);
        timer_.cancel();
    }

    // One timer per connection, armed lazily: moving the deadline later costs nothing; the timer
    // re-arms itself when it fires early, and is re-armed at once only for an earlier deadline.
    // A passed deadline closes the socket, which ends the pending read or write.
    static constexpr auto kNever = std::chrono::steady_clock::time_point::max();
    void SetDeadline(std::chrono::steady_clock::time_point at) {
        deadline_ = at;
        if (at < armedAt_) Arm(at);
    }
    void Arm(std::chrono::steady_clock::time_point at) {
        armedAt_ = at;
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this(), at](beast::error_code ec) {
            if (ec || self->armedAt_ != at) return;  // cancelled, or replaced by an earlier one
            self->armedAt_ = kNever;
            if (self->deadline_ == kNever || !self->socket_.is_open()) return;
            if (std::chrono::steady_clock::now() >= self->deadline_) {
                boost::system::error_code ignored;
                self->socket_.close(ignored);
                return;
            }
            self->Arm(self->deadline_);
        });
    }

    Impl& srv_;
    Socket socket_;
    Timer timer_;
    std::chrono::steady_clock::time_point deadline_ = kNever;
    std::chrono::steady_clock::time_point armedAt_ = kNever;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::chrono::steady_clock::time_point writeDeadline_{};
    std::string remote_;
    bool idle_ = true;
};

void Server::Impl::Forget(Session* s) {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
    cv_.notify_all();
}

void Server::Impl::Accept() {
    acceptor_.async_accept(ioc_.get_executor(), [this](beast::error_code ec, Socket socket) {
        if (ec) {
            if (closing_ || ec == net::error::operation_aborted) return;
            return Accept();
        }
        auto session = std::make_shared<Session>(*this, std::move(socket));
        {
            std::lock_guard lock(mu_);
            sessions_.emplace(session.get(), session);
        }
        session->Start();
        Accept();
    });
}

errs::Error Server::Impl::ListenAndServe() {
    auto fail = [&](const std::string& what, const beast::error_code& ec) {
        std::lock_guard lock(mu_);
        ready_ = true;
        cv_.notify_all();
        return errs::Errorf("listen tcp :%d: %s: %s", options_.port, what, ec.message());
    };
    {
        // A shutdown that came first leaves the acceptor alone; one that comes later waits for
        // this thread to be done with it (see Shutdown).
        std::lock_guard lock(mu_);
        if (closing_) {
            ready_ = true;
            cv_.notify_all();
            return errs::NewText("http: Server closed");
        }
        started_ = true;
    }
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::address_v6::any(), options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.set_option(net::ip::v6_only(false), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return fail("bind", ec);
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    port_ = acceptor_.local_endpoint().port();
    {
        std::lock_guard lock(mu_);
        ready_ = true;
        serving_ = !closing_;
        cv_.notify_all();
    }
    if (closing_) return errs::NewText("http: Server closed");
    Accept();
    auto guard = net::make_work_guard(ioc_);
    // Inline routes log on this thread; a slow store must not stall every connection.
    logging::NeverWaitOnStoreInThisThread();
    ioc_.run();
    return errs::NewText("http: Server closed");
}

void Server::Impl::Shutdown() {
    if (closing_.exchange(true)) return;
    bool running = false;
    {
        // The acceptor is the serving thread's while it sets it up; closing it here meanwhile
        // would race with its opening.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !started_ || ready_; });
        running = serving_;
    }
    if (running) {
        // The listening socket must be closed before Shutdown returns, or connections would still
        // be queued by the kernel with nobody left to answer them.
        std::promise<void> closed;
        net::post(ioc_, [this, &closed] {
            beast::error_code ec;
            acceptor_.close(ec);
            std::vector<std::shared_ptr<Session>> live;
            {
                std::lock_guard lock(mu_);
                for (auto& [raw, weak] : sessions_) {
                    if (auto s = weak.lock()) live.push_back(std::move(s));
                }
            }
            for (auto& s : live) s->CloseIfIdle();
            closed.set_value();
        });
        closed.get_future().wait();
    } else {
        beast::error_code ec;
        acceptor_.close(ec);
    }
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return sessions_.empty(); });
    }
    ioc_.stop();
    handlers_.join();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options, port_)) {}

Server::~Server() { Shutdown(); }

errs::Error Server::ListenAndServe() { return impl_->ListenAndServe(); }
void Server::Shutdown() { impl_->Shutdown(); }
void Server::WaitReady() { impl_->WaitReady(); }

}  // namespace rest
