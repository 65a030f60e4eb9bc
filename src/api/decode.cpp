#include "api/decode.h"

#include "logging/logging.h"

namespace api {

namespace {
constexpr size_t kExcerptBytes = 4096;
}  // namespace

std::string BodyExcerpt(std::string_view body) {
    if (body.size() <= kExcerptBytes) return std::string(body);
    // A body of 5000 bytes gives its first 4096 followed by "... (5000 bytes in all)", so a cut
    // text still shows the full size.
    return gofmt::Sprintf("%s... (%d bytes in all)", body.substr(0, kExcerptBytes), body.size());
}

errs::Error AnswerInvalidJSON(const rest::Request& r, const errs::ErrorCodeT& code, errs::Error cause,
                              LogLevel level) {
    errs::Error failure = errs::New(
        code, "Error while trying to unmarshal .Invalid JSON " + BodyExcerpt(r.body), std::move(cause));
    const logging::LogFields log{"COLLECTOR", "HANDLER", failure};
    if (level == LogLevel::Error) {
        log.Errorf("%v", failure);
    } else {
        log.Debugf("%v", failure);
    }
    return rest::PlainText(400, "Invalid JSON ", failure);
}

}  // namespace api
