#include "rest/server.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "logging/logging.h"
#include "rest/request_parser.h"
#include "rest/url.h"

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

// How a request that cannot be read is answered: 0 means the connection just ends.
int ParseErrorStatus(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::bad_descriptor || ec == net::error::eof) {
        return 0;
    }
    return 400;
}

std::string ParseErrorText(int status, const ServerOptions& options) {
    if (status == 413) {
        return "413 " + StatusText(413) + ": the body is over the limit of " +
               std::to_string(options.maxBodyBytes) + " bytes";
    }
    return std::to_string(status) + " " + StatusText(status);
}

void SetUpParser(RequestParser& parser, const ServerOptions& options) {
    parser.header_limit(static_cast<uint32_t>(options.maxHeaderBytes));
    parser.body_limit(options.maxBodyBytes);
}

std::string RequestPath(const RequestParser::Message& msg) {
    const std::string_view target = msg.target();
    return UnescapePath(target.substr(0, target.find('?')));
}

// The request as handlers see it; the message's body and fields move into it.
Request ToRequest(RequestParser::Message& msg, std::string path, const std::string& remote) {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    const auto q = r.target.find('?');
    r.path = std::move(path);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.host = std::string(msg[http::field::host]);
    r.remoteAddr = remote;
    r.body = std::move(msg.body());
    r.header = std::move(msg.base());
    return r;
}

using Response = http::response<http::string_body>;

std::shared_ptr<Response> ToResponse(BufferedResponse& w, unsigned version, bool keepAlive) {
    auto res = std::make_shared<Response>(static_cast<http::status>(w.Status()), version);
    const Header& sent = w.StatusWritten() ? w.Sent() : w.Headers();
    for (const auto& f : sent) res->base().insert(f.name_string(), f.value());
    if (!w.Body().empty() && res->find(http::field::content_type) == res->end()) {
        res->set(http::field::content_type, "text/plain; charset=utf-8");
    }
    res->set(http::field::date, HttpDate());
    res->body() = w.Body();
    res->keep_alive(keepAlive);
    res->prepare_payload();
    return res;
}

std::shared_ptr<Response> PlainResponse(int status, std::string text) {
    auto res = std::make_shared<Response>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->set(http::field::date, HttpDate());
    res->body() = std::move(text);
    res->keep_alive(false);
    res->prepare_payload();
    return res;
}

// Runs a handler as a request in progress: an exception is like a panic in the handler, logged,
// and the connection ends without an answer (nullptr).
std::shared_ptr<Response> Serve(const Handler& handler, Request& r, unsigned version, bool keepAlive,
                                const std::string& remote) {
    try {
        BufferedResponse w;
        handler(w, r);
        return ToResponse(w, version, keepAlive);
    } catch (const std::exception& e) {
        logging::Errorf("http: panic serving %s: %s", remote, e.what());
    } catch (...) {
        logging::Errorf("http: panic serving %s: unknown exception", remote);
    }
    return nullptr;
}

// The check made before a body is read: an answer from it ends the exchange (nullptr: go on).
std::shared_ptr<Response> CheckBeforeBody(const ServerOptions& options, const RequestParser::Message& msg,
                                          const std::string& path, const std::string& remote) {
    if (!options.beforeBody) return nullptr;
    RequestParser::Message head;
    head.base() = msg.base();
    Request r = ToRequest(head, path, remote);
    try {
        BufferedResponse w;
        options.beforeBody(w, r);
        if (!w.StatusWritten()) return nullptr;
        auto res = ToResponse(w, 11, false);
        res->set(http::field::connection, "close");
        return res;
    } catch (const std::exception& e) {
        logging::Errorf("http: panic serving %s: %s", remote, e.what());
    } catch (...) {
        logging::Errorf("http: panic serving %s: unknown exception", remote);
    }
    return PlainResponse(500, "500 Internal Server Error");
}

}  // namespace

int ServeBytes(std::string_view bytes, const Handler& handler, const ServerOptions& options) {
    RequestParser parser;
    SetUpParser(parser, options);
    beast::error_code ec;
    net::const_buffer rest(bytes.data(), bytes.size());
    bool checked = false;
    while (!parser.is_done()) {
        const size_t used = parser.put(rest, ec);
        rest += used;
        if (ec == http::error::need_more) return 0;  // the bytes end mid-request: the peer went away
        if (ec) return ParseErrorStatus(ec);
        if (parser.is_header_done() && !checked) {
            checked = true;
            if (!parser.is_done()) {
                const std::string path = RequestPath(parser.Get());
                if (auto res = CheckBeforeBody(options, parser.Get(), path, "fuzz")) return res->result_int();
            }
        }
        if (used == 0) return 0;
    }
    auto msg = parser.Release();
    std::string path = RequestPath(msg);
    const bool keepAlive = msg.keep_alive();
    Request r = ToRequest(msg, std::move(path), "fuzz");
    auto res = Serve(handler, r, msg.version(), keepAlive, "fuzz");
    return res ? res->result_int() : 0;
}

// The threads that run the handlers. Each lowers its own priority before it takes any work:
// a thread still at the service's priority while it checks its first chunk would compete with the
// I/O thread as an equal.
class HandlerPool {
  public:
    HandlerPool(size_t threads, int nice) : work_(net::make_work_guard(ctx_)) {
        threads_.reserve(threads);
        for (size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this, nice] {
                if (errs::Error err = lifecycle::LowerThisThreadsPriority(nice)) {
                    logging::Logf(logging::Level::Warn,
                                  "http: a handler thread runs at the service's own priority: %v", err);
                }
                ctx_.run();
            });
        }
    }
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;
    ~HandlerPool() { Join(); }

    net::io_context::executor_type Executor() { return ctx_.get_executor(); }

    // Runs what was posted, then ends the threads.
    void Join() {
        work_.reset();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

  private:
    net::io_context ctx_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

class Server::Impl {
  public:
    class Session;

    Impl(Handler handler, ServerOptions options, std::atomic<uint16_t>& port)
        : handler_(std::move(handler)),
          options_(options),
          port_(port),
          handlers_(static_cast<size_t>(std::max(1, options.handlerThreads)), options.handlerNice) {}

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
    HandlerPool handlers_;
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
    // Every completion handler runs its work through here: nothing a request can make a handler
    // throw may leave the I/O thread, where it would end the process; the one connection ends.
    template <class F>
    void Guarded(F&& f) noexcept {
        try {
            f();
        } catch (const std::exception& e) {
            logging::Errorf("http: connection from %s ended after an error: %s", remote_, e.what());
            Close();
        } catch (...) {
            logging::Errorf("http: connection from %s ended after an unknown error", remote_);
            Close();
        }
    }

    void ReadHeader() {
        idle_ = true;
        if (srv_.closing_) return Close();
        parser_.emplace();
        SetUpParser(*parser_, srv_.options_);
        readStart_ = std::chrono::steady_clock::now();
        headerDone_ = false;
        SetDeadline(readStart_ + srv_.options_.readTimeout);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    self->Guarded([&] { self->OnHeader(ec); });
                                });
    }

    void OnHeader(beast::error_code ec) {
        idle_ = false;
        if (ec) return RefuseUnreadable(ec);
        requestStart_ = std::chrono::steady_clock::now();
        headerDone_ = true;
        if (parser_->is_done()) return Dispatch();
        // A request refused on its headers alone is answered before its body is read, so the body
        // of a refused request is never held in memory.
        const std::string path = RequestPath(parser_->Get());
        if (auto res = CheckBeforeBody(srv_.options_, parser_->Get(), path, remote_)) {
            Answered(path, res);
            return Reply(res);
        }
        // Beast reads no more than the buffer's free room at a time, up to 64 KB. The few hundred
        // bytes the headers left would cost a system call for every few hundred bytes of a body.
        if (buffer_.capacity() - buffer_.size() < kBodyReadBytes)
            buffer_.reserve(buffer_.size() + kBodyReadBytes);
        // The read deadline set for the headers still covers the body.
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             self->Guarded([&] { self->OnBody(ec); });
                         });
    }

    void OnBody(beast::error_code ec) {
        if (ec) return RefuseUnreadable(ec);
        // An idle connection keeps no body-sized room.
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        Dispatch();
    }

    void RefuseUnreadable(const beast::error_code& ec) {
        const int status = ParseErrorStatus(ec);
        if (status == 0) return Close();
        if (parser_->FieldTooLong()) {
            logging::Debugf("http: request from %s refused: a header field is longer than %d bytes", remote_,
                            RequestParser::kMaxFieldBytes);
        } else if (status == 400 && parser_->is_header_done()) {
            // The request was whole up to its body: the routes' own answer to a body they cannot
            // read, which the server reads for them.
            logging::LogFields{"COLLECTOR", "HANDLER", {}}.Errorf(
                "Error while trying to read request body: %v", ec.message());
            auto res = PlainResponse(status, "Error Reading Request \n");
            Answered(RequestPath(parser_->Get()), res);
            return Reply(res);
        } else {
            logging::Debugf("http: request from %s refused with %d: %s", remote_, status, ec.message());
        }
        auto res = PlainResponse(status, ParseErrorText(status, srv_.options_));
        Answered(parser_->is_header_done() ? RequestPath(parser_->Get()) : std::string(), res);
        Reply(res);
    }

    void Dispatch() {
        SetDeadline(kNever);
        std::string path = RequestPath(parser_->Get());
        if (srv_.options_.inlinePaths.count(path) != 0) {
            auto msg = parser_->Release();
            return Write(Run(msg, std::move(path)));
        }
        auto msg = std::make_shared<RequestParser::Message>(parser_->Release());
        net::post(srv_.handlers_.Executor(),
                  [self = shared_from_this(), msg, path = std::move(path)]() mutable {
                      std::shared_ptr<Response> res;
                      try {
                          res = self->Run(*msg, std::move(path));
                      } catch (...) {
                          // Run answers every failure of the handler itself; this is a failure around it.
                          res = nullptr;
                      }
                      net::post(self->socket_.get_executor(),
                                [self, res] { self->Guarded([&] { self->Write(res); }); });
                  });
    }

    // On a handler thread, or on the I/O thread for an inline path.
    std::shared_ptr<Response> Run(RequestParser::Message& msg, std::string path) {
        // Read before the fields move into the request.
        const bool keepAlive = msg.keep_alive();
        Request r = ToRequest(msg, std::move(path), remote_);
        auto res = Serve(srv_.handler_, r, msg.version(), keepAlive, remote_);
        Answered(r.path, res);
        return res;
    }

    void Answered(std::string_view path, const std::shared_ptr<Response>& res) const {
        if (!res || !srv_.options_.answered) return;
        // A request unreadable before its headers ended is timed from the start of its read (a
        // kept-alive connection's wait for it included).
        const auto start = headerDone_ ? requestStart_ : readStart_;
        srv_.options_.answered(path, res->result_int(), std::chrono::steady_clock::now() - start);
    }

    void Write(const std::shared_ptr<Response>& res) {
        if (!res) return Close();
        if (srv_.closing_) res->keep_alive(false);
        // The write's time runs from the moment the answer is ready: a handler that waited on a
        // slow peer has done its work (a run written, an agent called), and its caller must learn
        // the outcome rather than see the connection dropped.
        SetDeadline(std::chrono::steady_clock::now() + srv_.options_.writeTimeout);
        http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            self->Guarded([&] {
                if (ec || !res->keep_alive()) return self->Close();
                self->ReadHeader();
            });
        });
    }

    // A final answer on a connection whose request was not read whole: written, then the
    // connection ends after a short drain of what the peer still sends, so that closing with
    // unread bytes does not reset the connection before the peer has read the answer.
    void Reply(const std::shared_ptr<Response>& res) {
        SetDeadline(std::chrono::steady_clock::now() + kReplyTimeout);
        http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            self->Guarded([&] {
                if (ec) return self->Close();
                boost::system::error_code ignored;
                self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                self->drained_ = 0;
                self->SetDeadline(std::chrono::steady_clock::now() + kDrainTime);
                self->Drain();
            });
        });
    }

    void Drain() {
        socket_.async_read_some(net::buffer(drainBuf_),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    self->Guarded([&] {
                                        self->drained_ += n;
                                        if (ec || self->drained_ > kMaxDrainBytes) return self->Close();
                                        self->Drain();
                                    });
                                });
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
    static constexpr size_t kBodyReadBytes = 64 << 10;
    static constexpr auto kReplyTimeout = std::chrono::seconds(5);
    static constexpr auto kDrainTime = std::chrono::seconds(1);
    static constexpr size_t kMaxDrainBytes = 4 << 20;
    void SetDeadline(std::chrono::steady_clock::time_point at) {
        deadline_ = at;
        if (at < armedAt_) Arm(at);
    }
    void Arm(std::chrono::steady_clock::time_point at) {
        armedAt_ = at;
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this(), at](beast::error_code ec) {
            self->Guarded([&] {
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
        });
    }

    Impl& srv_;
    Socket socket_;
    Timer timer_;
    std::chrono::steady_clock::time_point deadline_ = kNever;
    std::chrono::steady_clock::time_point armedAt_ = kNever;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    // When the read of the current request began and its headers ended, for the answer's timing.
    std::chrono::steady_clock::time_point readStart_{};
    std::chrono::steady_clock::time_point requestStart_{};
    bool headerDone_ = false;
    std::array<char, 16384> drainBuf_{};
    size_t drained_ = 0;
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
        try {
            auto session = std::make_shared<Session>(*this, std::move(socket));
            {
                std::lock_guard lock(mu_);
                sessions_.emplace(session.get(), session);
            }
            session->Start();
        } catch (const std::exception& e) {
            logging::Errorf("http: Accept error: %s", e.what());
        }
        Accept();
    });
}

errs::Error Server::Impl::ListenAndServe() {
    auto fail = [&](const std::string& what, const beast::error_code& ec) {
        std::lock_guard lock(mu_);
        ready_ = true;
        cv_.notify_all();
        const std::string host =
            options_.address.find(':') != std::string::npos ? "[" + options_.address + "]" : options_.address;
        return errs::Errorf("listen tcp %s:%d: %s: %s", host, options_.port, what, ec.message());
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
    net::ip::address address = net::ip::address_v6::any();
    if (!options_.address.empty()) {
        address = net::ip::make_address(options_.address, ec);
        if (ec) return fail("address", ec);
    }
    const tcp::endpoint endpoint(address, options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (options_.address.empty()) acceptor_.set_option(net::ip::v6_only(false), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return fail("bind", ec);
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    port_ = acceptor_.local_endpoint().port();
    bool serve = false;
    {
        // Decided once, under the lock: a Shutdown that reads serving_ as true posts work to
        // this thread and waits for it, so this thread must then run the loop even if closing_
        // turns true a moment later.
        std::lock_guard lock(mu_);
        ready_ = true;
        serving_ = !closing_;
        serve = serving_;
        cv_.notify_all();
    }
    if (!serve) return errs::NewText("http: Server closed");
    Accept();
    auto guard = net::make_work_guard(ioc_);
    // Inline routes log on this thread; a slow store must not stall every connection.
    logging::NeverWaitOnStoreInThisThread();
    // The connection handlers catch what they throw; this catches what a library operation throws
    // underneath them, so that one connection's failure never ends the serving thread. That
    // connection then ends at its deadline.
    for (;;) {
        try {
            ioc_.run();
            break;
        } catch (const std::exception& e) {
            logging::Errorf("http: error in a connection: %s", e.what());
        } catch (...) {
            logging::Errorf("http: unknown error in a connection");
        }
    }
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
    handlers_.Join();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options, port_)) {}

Server::~Server() { Shutdown(); }

errs::Error Server::ListenAndServe() { return impl_->ListenAndServe(); }
void Server::Shutdown() { impl_->Shutdown(); }
void Server::WaitReady() { impl_->WaitReady(); }

}  // namespace rest
