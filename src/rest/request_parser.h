#pragma once
// The HTTP/1.1 request parser of the REST server. Beast's own request parser stores header fields
// in a container that throws when a field name or value is longer than 65,533 bytes, and a throw
// inside a read operation would end the process; here such a field is a parse error instead, like
// a header block over its limit. The body grows as it arrives, never reserved from the
// Content-Length alone, so a sender cannot make the server hold memory it has not sent.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>

namespace rest {

class RequestParser : public boost::beast::http::basic_parser<true> {
  public:
    using Message = boost::beast::http::request<boost::beast::http::string_body>;

    // The longest field name or value the header container can hold.
    static constexpr size_t kMaxFieldBytes = 65533;

    const Message& Get() const { return msg_; }
    // Hands over the parsed request; the parser is spent afterwards.
    Message Release() { return std::move(msg_); }
    // Whether a field (or trailer) was refused for its length: answered as an oversized header.
    bool FieldTooLong() const { return fieldTooLong_; }

  private:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;

    void on_request_impl(verb method, string_view methodStr, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(field name, string_view nameString, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) override;
    size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    Message msg_;
    std::uint64_t contentLength_ = 0;  // declared; 0 when the body is chunked
    bool fieldTooLong_ = false;
};

}  // namespace rest
