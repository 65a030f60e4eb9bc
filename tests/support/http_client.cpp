/*
 * Sends HTTP/1.1 requests over one loopback TCP connection and turns each answer, or the failure
 * to get one, into an HttpReply. The constructor connects at once and remembers whether that
 * worked; Request then writes, reads and waits on a private io_context until the exchange ends or
 * the timeout passes. HttpRequest wraps this for a single exchange on a fresh connection.
 */
#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

struct HttpConnection::Impl {
    boost::asio::io_context io;
    tcp::socket sock{io};
    // Kept between requests, since a read may take in bytes beyond the answer it was reading.
    beast::flat_buffer buffer;
    bool connected = false;
};

HttpConnection::HttpConnection(uint16_t port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()), timeout_(timeout) {
    boost::system::error_code ec;
    impl_->sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    impl_->connected = !ec;
}

HttpConnection::~HttpConnection() {
    boost::system::error_code ec;
    impl_->sock.close(ec);
}

bool HttpConnection::Connected() const { return impl_->connected; }

HttpReply HttpConnection::Request(const std::string& method, const std::string& target,
                                  const std::string& body, const HttpHeaders& headers) {
    HttpReply reply;
    if (!impl_->connected) {
        reply.error = "not connected";
        return reply;
    }
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    // set replaces a field of the same name, so a caller's Host wins over the default.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    // Asynchronous underneath so that a server that never answers fails the test instead of
    // hanging it.
    boost::system::error_code ec;
    bool done = false;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::async_write(impl_->sock, req, [&](boost::system::error_code wec, size_t) {
        if (wec) {
            ec = wec;
            done = true;
            return;
        }
        http::async_read(impl_->sock, impl_->buffer, parser, [&](boost::system::error_code rec, size_t) {
            ec = rec;
            done = true;
        });
    });
    // An io_context that has run out of work stays stopped until restarted, so without this a
    // second request would never run.
    impl_->io.restart();
    impl_->io.run_for(timeout_);
    if (!done) {
        // Closing the socket aborts the pending operation, and the extra run lets its handler
        // finish while req, parser, ec and done, which it refers to, still exist on this stack.
        impl_->sock.close(ec);
        impl_->io.restart();
        impl_->io.run_for(std::chrono::seconds(1));
        impl_->connected = false;
        reply.error = "timeout";
        return reply;
    }
    if (ec) {
        reply.error = ec.message();
        return reply;
    }
    const auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated header keeps its last value.
        reply.headers[name] = std::string(field.value());
    }
    reply.body = res.body();
    return reply;
}

HttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body, const std::string& /*host*/) {
    HttpConnection conn(port);
    if (!conn.Connected()) {
        HttpReply reply;
        reply.error = "connection refused";
        return reply;
    }
    return conn.Request(method, target, body);
}

}  // namespace testsupport
