#pragma once
// The small REST framework under the collector's API: handlers that return errors, a chain of
// wrapping stages, a per-request context with an error slot, an exact-path router, and the one
// place where an error value becomes an HTTP error answer.

#include <boost/beast/http/fields.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errs/errs.h"
#include "json/json.h"

namespace rest {

using Header = boost::beast::http::fields;

// The JSON error answer, {"error":{"code":...,"message":...,"detail":...}}: what this service
// answers and what the product's other services answer it.
struct RestErrorJSON {
    std::string Code;
    std::string Message;
    std::string Detail;

    JSON_FIELDS(RestErrorJSON, JSON_FIELD(Code, "code"), JSON_FIELD(Message, "message"),
                JSON_FIELD(Detail, "detail"))
};

struct ErrorAnswerJSON {
    RestErrorJSON Error;

    JSON_FIELDS(ErrorAnswerJSON, JSON_FIELD(Error, "error"))
};

// The per-request data that travels from the first stage to the last.
struct RequestContext {
    errs::Error error;  // the error slot, "RestCtxKeyError"
    bool cancelled = false;
};

struct Request {
    std::string method;
    std::string target;  // the raw request URI
    std::string path;    // the URL path
    std::string rawQuery;
    std::string proto = "HTTP/1.1";
    Header header;
    std::string body;
    std::string host;
    std::string remoteAddr;
    std::shared_ptr<RequestContext> ctx;
};

class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    // Headers to send; changes after the status is written have no effect.
    virtual Header& Headers() = 0;
    // Writes the status; only the first call counts.
    virtual void WriteHeader(int status) = 0;
    // Appends to the body, writing status 200 first if no status was written.
    virtual void Write(std::string_view data) = 0;
    virtual bool StatusWritten() const = 0;
};

// A finished answer: what the server sends.
class BufferedResponse : public ResponseWriter {
  public:
    Header& Headers() override { return header_; }
    void WriteHeader(int status) override;
    void Write(std::string_view data) override;
    bool StatusWritten() const override { return status_ != 0; }
    int Status() const { return status_ == 0 ? 200 : status_; }
    const Header& Sent() const { return sentHeader_; }
    const std::string& Body() const { return body_; }

  private:
    Header header_;
    Header sentHeader_;
    int status_ = 0;
    std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A handler that reports failure by returning an error.
class RestHandler {
  public:
    virtual ~RestHandler() = default;
    virtual errs::Error ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using Adapter = std::function<Handler(Handler)>;

struct Route {
    std::string Name;
    std::string Method;
    std::string Pattern;
    Handler handler;
};
using Routes = std::vector<Route>;

class Router {
  public:
    explicit Router(Routes routes);
    void Serve(ResponseWriter& w, Request& r) const;

  private:
    Routes routes_;
    std::unordered_map<std::string, size_t> byPath_;
};

std::shared_ptr<const Router> NewRouter(Routes routes);

// Runs the handler and, unless it has answered, answers the error it returns.
void Serve(RestHandler& handler, ResponseWriter& w, Request& r);

// Stages.
// The handler as a stage: Serve.
Handler ErrorHandler(std::shared_ptr<RestHandler> handler);
Adapter WithContext();
Adapter Logger(std::string label);
Adapter ContextErrorAdapter();
// Applies the adapters in order (the last is outermost), then wraps the result in a stage that
// discards the per-request data at the end of the request.
Handler Adapt(Handler handler, const std::vector<Adapter>& adapters);

void SetRestHandlerError(Request& r, errs::Error err);
// The answer to a returned error: a PlainTextAnswer as its text, any other as the JSON error record.
void SetHTTPErrorResponse(ResponseWriter& w, const errs::Error& err);

// A handler's failure answered in plain text: the status, the text (a newline is added to it) and,
// for the handler's own log lines and its callers, what caused it. A handler returns it and the
// framework writes the answer, as for every other error; a header the answer needs (Retry-After) is
// set on the writer before returning.
class PlainTextAnswer : public errs::IError {
  public:
    PlainTextAnswer(int status, std::string text, errs::Error cause)
        : status_(status), text_(std::move(text)), cause_(std::move(cause)) {}
    std::string Error() const override { return cause_ ? text_ + ": " + cause_.Text() : text_; }
    int Status() const { return status_; }
    const std::string& Text() const { return text_; }
    const errs::Error& Cause() const { return cause_; }

  private:
    int status_;
    std::string text_;
    errs::Error cause_;
};
errs::Error PlainText(int status, std::string text, errs::Error cause = {});

// The URI with the value of an "access_token" parameter hidden, for log lines.
std::string RedactedURI(std::string_view uri);
std::string StatusText(int status);

}  // namespace rest
