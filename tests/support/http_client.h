#pragma once
// A small blocking HTTP/1.1 client for tests: one request per connection unless a Connection is
// kept and reused.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // set when no answer could be read

    // A header's value ("" when absent); the name in lower case.
    std::string Header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

HttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& host = "127.0.0.1");

// A kept-alive connection.
class HttpConnection {
  public:
    explicit HttpConnection(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~HttpConnection();
    HttpReply Request(const std::string& method, const std::string& target, const std::string& body = "",
                      const HttpHeaders& headers = {});
    bool Connected() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::chrono::milliseconds timeout_;
};

}  // namespace testsupport
