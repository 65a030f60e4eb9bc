#pragma once
// Decoding a request body, with the answer and the error the handlers give for one that is not
// JSON of the expected record.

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

// Answers 400 "Invalid JSON " and gives the error the handler returns (logged at `level`): `code`
// with "Error while trying to unmarshal .Invalid JSON " and the body's excerpt.
errs::Error AnswerInvalidJSON(rest::ResponseWriter& w, const rest::Request& r, const errs::ErrorCodeT& code,
                              errs::Error cause, LogLevel level = LogLevel::Debug);

template <class T>
errs::Error DecodeOrAnswer(rest::ResponseWriter& w, const rest::Request& r, T& out,
                           const errs::ErrorCodeT& code, LogLevel level = LogLevel::Debug) {
    if (errs::Error err = json::Unmarshal(r.body, out)) {
        return AnswerInvalidJSON(w, r, code, std::move(err), level);
    }
    return {};
}

}  // namespace api
