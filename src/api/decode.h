#pragma once
// Decoding a request body, with the error (and so the answer) the handlers give for one that is
// not JSON of the expected record.

#include <string>
#include <string_view>

#include "errs/errs.h"
#include "json/json.h"
#include "rest/rest.h"

namespace api {

// At most the first 4 KiB of a body, for error texts: bodies can be megabytes, and the text goes
// to the log and into the error.
std::string BodyExcerpt(std::string_view body);

enum class LogLevel { Debug, Error };

// The error a handler returns for a body that is not its record: the answer 400 "Invalid JSON ",
// caused by `code` with "Error while trying to unmarshal .Invalid JSON " and the body's excerpt,
// which is logged at `level`.
errs::Error AnswerInvalidJSON(const rest::Request& r, const errs::ErrorCodeT& code, errs::Error cause,
                              LogLevel level = LogLevel::Debug);

template <class T>
errs::Error DecodeOrAnswer(const rest::Request& r, T& out, const errs::ErrorCodeT& code,
                           LogLevel level = LogLevel::Debug) {
    if (errs::Error err = json::Unmarshal(r.body, out))
        return AnswerInvalidJSON(r, code, std::move(err), level);
    return {};
}

}  // namespace api
