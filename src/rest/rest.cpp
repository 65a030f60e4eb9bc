/*
 * Wraps handlers in stages, matches request paths to routes and turns error values into HTTP
 * answers. Adapt nests the stages once, at set-up; at request time a call runs inwards through
 * them to the handler and back out, sharing the ResponseWriter and the Request. An error reaches
 * the client by one of two ways: Serve answers the one a RestHandler returns, and
 * ContextErrorAdapter answers the one SetRestHandlerError left in the request's context. Both end
 * in SetHTTPErrorResponse, which picks status and body by the error's type. Headers have to be set
 * before WriteHeader, because BufferedResponse copies them at that moment.
 */
#include "rest/rest.h"

#include <chrono>

#include "json/json.h"
#include "logging/logging.h"

namespace rest {

namespace {

// A plain-text error answer: the status, the text and a newline.
void PlainTextError(ResponseWriter& w, std::string_view text, int status) {
    w.Headers().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    w.Headers().set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    std::string body(text);
    body += '\n';
    w.Write(body);
}

// Writes a status through to the inner writer after logging it.
class ResponseLogger : public ResponseWriter {
  public:
    // Keeps a reference, so the inner writer must outlive this object; Logger creates one on its
    // stack for the length of a single call.
    explicit ResponseLogger(ResponseWriter& inner) : inner_(inner) {}
    Header& Headers() override { return inner_.Headers(); }
    void WriteHeader(int status) override {
        logging::Debugf("http status=%v(%s)\n", status, StatusText(status));
        inner_.WriteHeader(status);
    }
    // A status 200 implied by a first Write is set inside the inner writer and so does not pass
    // through the logging WriteHeader above.
    void Write(std::string_view data) override { inner_.Write(data); }
    bool StatusWritten() const override { return inner_.StatusWritten(); }

  private:
    ResponseWriter& inner_;
};

// The request as the Logger stage describes it: no Authorization value, no token in the URL.
struct RequestDescription {
    // A reference, not a copy: the request must stay alive until the log call has formatted it.
    const Request& r;
};

void GoFormat(gofmt::State& s, const RequestDescription& d) {
    std::map<std::string, std::vector<std::string>> headers;
    for (const auto& f : d.r.header) {
        std::string name(f.name_string());
        // Header names are case-insensitive in HTTP, so "authorization" has to be left out as
        // well.
        if (boost::beast::iequals(name, "Authorization")) continue;
        // A repeated field adds a value to the same entry instead of replacing the earlier one.
        headers[name].emplace_back(f.value());
    }
    const std::string url = RedactedURI(d.r.target);
    // The size of the body held in the request, not the value of a Content-Length header.
    const auto contentLength = static_cast<int64_t>(d.r.body.size());
    const gofmt::State::Field fields[] = {
        {"Method", gofmt::MakeArg(d.r.method)},
        {"URL", gofmt::MakeArg(url)},
        {"Proto", gofmt::MakeArg(d.r.proto)},
        {"Header", gofmt::MakeArg(headers)},
        {"ContentLength", gofmt::MakeArg(contentLength)},
        {"Host", gofmt::MakeArg(d.r.host)},
        {"RemoteAddr", gofmt::MakeArg(d.r.remoteAddr)},
        {"RequestURI", gofmt::MakeArg(url)},
    };
    s.Out() += '&';
    s.Struct(fields);
}

}  // namespace

void BufferedResponse::WriteHeader(int status) {
    // Zero stands for "no status yet". Once it is set, later calls change neither the status nor
    // the header copy that Sent() returns.
    if (status_ != 0) return;
    status_ = status;
    sentHeader_ = header_;
}

void BufferedResponse::Write(std::string_view data) {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
}

Router::Router(Routes routes) : routes_(std::move(routes)) {
    // emplace leaves an existing key alone, so of two routes with the same Pattern the earlier one
    // is found. Indexes stay valid because routes_ is not changed after construction.
    for (size_t i = 0; i < routes_.size(); ++i) byPath_.emplace(routes_[i].Pattern, i);
}

void Router::Serve(ResponseWriter& w, Request& r) const {
    if (const auto it = byPath_.find(r.path); it != byPath_.end()) {
        const Route& route = routes_[it->second];
        if (route.Method != r.method) {
            w.WriteHeader(405);
            return;
        }
        route.handler(w, r);
        return;
    }
    // A path that differs from a route's only by a trailing slash is sent to the route's own path.
    std::string other = r.path;
    // With a route "/runs", a request for "/runs/" is looked up as "/runs"; with a route "/runs/",
    // a request for "/runs" is looked up as "/runs/". An empty path becomes "/".
    if (!other.empty() && other.back() == '/') {
        other.pop_back();
    } else {
        other.push_back('/');
    }
    if (const auto it = byPath_.find(other); it != byPath_.end()) {
        const Route& route = routes_[it->second];
        // Checked before redirecting, so a POST to the slash variant of a GET route gets 405 and
        // not a redirect it could not use.
        if (route.Method != r.method) {
            w.WriteHeader(405);
            return;
        }
        std::string location = route.Pattern;
        // The query is carried over unchanged: "/runs/?a=1" is sent to "/runs?a=1".
        if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
        w.Headers().set(boost::beast::http::field::location, location);
        w.WriteHeader(301);
        return;
    }
    PlainTextError(w, "404 page not found", 404);
}

std::shared_ptr<const Router> NewRouter(Routes routes) {
    return std::make_shared<const Router>(std::move(routes));
}

void Serve(RestHandler& handler, ResponseWriter& w, Request& r) {
    const errs::Error err = handler.ServeHTTP(w, r);
    // An error returned after the handler has answered adds nothing to the answer.
    if (err && !w.StatusWritten()) SetHTTPErrorResponse(w, err);
}

Handler ErrorHandler(std::shared_ptr<RestHandler> handler) {
    // The lambda shares ownership, so the handler lives as long as any copy of the stage. One
    // object serves all requests, possibly on several threads at once.
    return [handler = std::move(handler)](ResponseWriter& w, Request& r) { Serve(*handler, w, r); };
}

Adapter WithContext() {
    return [](Handler next) -> Handler {
        return [next = std::move(next)](ResponseWriter& w, Request& r) {
            r.ctx = std::make_shared<RequestContext>();
            logging::Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n", &r, "RestCtxKeyError",
                            "context.Background.WithCancel");
            next(w, r);
            // Reads r.ctx again, since SetRestHandlerError may have replaced it. It must not be
            // null here, so a stage that resets it, as Adapt's does, belongs outside this one.
            r.ctx->cancelled = true;
        };
    };
}

Adapter Logger(std::string label) {
    return [label = std::move(label)](Handler next) -> Handler {
        return [label, next = std::move(next)](ResponseWriter& w, Request& r) {
            logging::Debugf("%s Start\n", label);
            // Spares redacting and describing the request when Debug lines are off.
            if (logging::CurrentLevel() >= logging::Level::Debug) {
                const std::string uri = RedactedURI(r.target);
                logging::Debugf("URL=%s URI=%s\n", RedactedURI(r.path), uri);
                logging::Debugf("%v\n", RequestDescription{r});
            }
            const auto start = std::chrono::steady_clock::now();
            // Lives until this call returns, so inner stages must not keep a reference to the
            // writer.
            ResponseLogger logged(w);
            next(logged, r);
            logging::Debugf("%s\t%s\t%v\n", r.method, RedactedURI(r.target),
                            std::chrono::steady_clock::now() - start);
            logging::Debugf("%s End\n", label);
        };
    };
}

Adapter ContextErrorAdapter() {
    return [](Handler next) -> Handler {
        return [next = std::move(next)](ResponseWriter& w, Request& r) {
            if (!r.ctx) r.ctx = std::make_shared<RequestContext>();
            // Clears the slot, so that an error found after next was put there by an inner stage.
            r.ctx->error = nullptr;
            next(w, r);
            if (r.ctx && r.ctx->error) SetHTTPErrorResponse(w, r.ctx->error);
        };
    };
}

Handler Adapt(Handler handler, const std::vector<Adapter>& adapters) {
    // For adapters {A, B} the loop builds B(A(handler)), so a request passes B, then A, then the
    // handler. With an empty list just the resetting stage below is added.
    for (const auto& adapter : adapters) handler = adapter(std::move(handler));
    return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
        handler(w, r);
        r.ctx.reset();
    };
}

void SetRestHandlerError(Request& r, errs::Error err) {
    // Works on a copy: whoever still holds the old context sees it unchanged, while the cancelled
    // flag carries over. Without a context it starts from a default one.
    auto ctx = std::make_shared<RequestContext>(r.ctx ? *r.ctx : RequestContext{});
    ctx->error = std::move(err);
    r.ctx = std::move(ctx);
}

void SetHTTPErrorResponse(ResponseWriter& w, const errs::Error& err) {
    if (const auto* plain = err.As<PlainTextAnswer>()) {
        PlainTextError(w, plain->Text(), plain->Status());
        return;
    }
    w.Headers().set(boost::beast::http::field::content_type, "application/json; charset=UTF-8");
    int status = 500;
    std::string body;
    if (const auto* coded = err.As<errs::ErrorT>()) {
        status = coded->Code().GetHTTPError();
        errs::RestErrorT rest;
        coded->PopulateRestError(rest);
        body = json::Marshal(ErrorAnswerJSON{{rest.Code, rest.Message, rest.Detail}});
    } else if (const auto* peer = err.As<errs::PeerServiceErrorT>()) {
        // The peer error supplies both status and body; its text is sent as it is, without being
        // wrapped in an ErrorAnswerJSON.
        status = peer->GetHTTPError();
        body = peer->PeerError();
    } else {
        // An error of any other type keeps status 500 and gives its whole text as the message,
        // with an empty detail.
        body = json::Marshal(ErrorAnswerJSON{{"ErrInternalError", err.Text(), ""}});
        logging::Debugf("ErrorHandler: default - ErrUnknown: %s", err.Text());
    }
    w.Headers().set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    body += '\n';
    w.Write(body);
}

errs::Error PlainText(int status, std::string text, errs::Error cause) {
    return PlainTextAnswer(status, std::move(text), std::move(cause));
}

// Splits the query at each '&' and copies the pairs across, swapping the value where the name is
// exactly "access_token". "/x?a=1&access_token=abc&b" becomes "/x?a=1&access_token=REDACTED&b". A
// URI without '?' comes back unchanged.
std::string RedactedURI(std::string_view uri) {
    const auto q = uri.find('?');
    if (q == std::string_view::npos) return std::string(uri);
    std::string out(uri.substr(0, q + 1));
    std::string_view query = uri.substr(q + 1);
    bool first = true;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // After the last pair the rest is empty and the loop ends, so a trailing '&' is dropped:
        // "a=1&" gives "a=1".
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A flag rather than a look at the output, so that empty pairs keep their separators:
        // "a&&b" stays "a&&b".
        if (!first) out += '&';
        first = false;
        const auto eq = pair.find('=');
        // A bare "access_token" without '=' has no value to hide and is copied as it is.
        if (pair.substr(0, eq) == "access_token" && eq != std::string_view::npos) {
            out += "access_token=REDACTED";
        } else {
            out += pair;
        }
    }
    return out;
}

std::string StatusText(int status) {
    static const std::unordered_map<int, std::string> texts = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {413, "Request Entity Too Large"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    // A status missing from the table, such as 418, gives an empty string, so callers must cope
    // with a missing text.
    const auto it = texts.find(status);
    return it == texts.end() ? "" : it->second;
}

}  // namespace rest
