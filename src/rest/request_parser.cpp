#include "rest/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "json/json.h"

namespace rest {

namespace http = boost::beast::http;

namespace {

// Reserved up front at most; a larger body grows as its bytes come in.
constexpr std::uint64_t kMaxInitialReserve = 1 << 20;

}  // namespace

void RequestParser::on_request_impl(verb method, string_view methodStr, string_view target, int version,
                                    error_code& ec) {
    ec = {};
    msg_.target(target);
    if (method != verb::unknown) {
        msg_.method(method);
    } else {
        msg_.method_string(methodStr);
    }
    msg_.version(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(field name, string_view nameString, string_view value, error_code& ec) {
    if (nameString.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
        fieldTooLong_ = true;
        ec = http::error::header_limit;
        return;
    }
    msg_.insert(name, nameString, value);
}

void RequestParser::on_header_impl(error_code& ec) { ec = {}; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) {
    ec = {};
    msg_.body().clear();
    contentLength_ = contentLength.value_or(0);
    // With room for the JSON parser to read past the end, so that the body is parsed in place.
    if (contentLength) {
        msg_.body().reserve(static_cast<size_t>(std::min(*contentLength, kMaxInitialReserve)) +
                            json::kParsePadding);
    }
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
    ec = {};
    std::string& out = msg_.body();
    // A sender that has sent its first megabyte gets the rest of its declared length reserved at
    // once: doubling a large body keeps two copies of it for a moment.
    if (out.size() + body.size() > out.capacity() && contentLength_ > out.capacity()) {
        out.reserve(static_cast<size_t>(contentLength_) + json::kParsePadding);
    }
    out.append(body.data(), body.size());
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) { ec = {}; }

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

}  // namespace rest
