/*
 * Turns coded errors into text, an HTTP status and a REST body by looking the code's string up in
 * two independent tables, one for statuses and one for public messages. A code may have a row in
 * one table and none in the other; each lookup has its own fallback, so neither fails. New wraps a
 * failing call's error as a cause, and the cause texts are then joined into both the plain text
 * and the REST detail. The GoFormat overloads let the formatter print these types through the same
 * text.
 */
#include "errs/errs.h"

#include <unordered_map>

namespace errs {

namespace {

// A named object because CatalogueMessage returns a reference; a literal in its place would create
// a temporary that dies on return.
const std::string kUnknownMessage = "Unknown internal error occurred";

const std::unordered_map<std::string, int>& StatusTable() {
    // Built once on the first call, even with several threads, so it does not depend on the
    // initialization order of other source files.
    static const std::unordered_map<std::string, int> table = {
        {"ErrAccessDenied", 401},       {"ErrTokenInvalidOrExpired", 401},
        {"ErrInvalidDN", 403},          {"ErrInvalidUser", 403},
        {"ErrInputError", 400},         {"ErrInvalidInput", 400},
        {"ErrInvalidInputFormat", 400}, {"ErrInvalidRoleType", 400},
        {"ErrMarshallingFailed", 400},  {"ErrUnmarshallingFailed", 400},
        {"ErrDBAccessFailed", 429},     {"ErrDBUpdateFailed", 429},
        {"ErrS3ConnectionFailed", 429}, {"ErrObjectCorrupted", 503},
    };
    return table;
}

// Only the rows this service raises or maps; the rest of the product's catalogue belongs to
// sibling services.
const std::unordered_map<std::string, std::string>& Catalogue() {
    static const std::unordered_map<std::string, std::string> catalogue = {
        {"ErrAccessDenied", "Access denied"},
        {"ErrAddingAgentFailed", "An error occurred while adding a new agent"},
        {"ErrAgentResponseError", "An error occurred while reading the response from the agent"},
        {"ErrAgentResponseInvalidFormat", "Agent responded with invalid data format"},
        {"ErrConfigNotFound", "Unable to find the configuration information in config store"},
        {"ErrConfigReadFailed", "An error occurred while reading the configuration"},
        {"ErrConfigWriteFailed", "An error occured while writing the configuration into config store"},
        {"ErrContactingAgentFailed", "An error occurred when contacting the agent"},
        {"ErrDBAccessFailed", "An unknown error occurred while accessing the database"},
        {"ErrDBUpdateFailed", "An error occurred while updating the database"},
        {"ErrInitDBFailed", "An error occurred during initialization of database"},
        {"ErrInputError", "An error occurred while reading the input request"},
        {"ErrInternalError", "An internal error occurred"},
        {"ErrInvalidInput", "Input data is invalid"},
        {"ErrInvalidInputFormat", "Input data format is invalid"},
        {"ErrInvalidSchedule", "Cloud tier scheduled date or time is invalid"},
        {"ErrInvalidScheduleFrequency", "Cloud tier scheduled frequency is invalid"},
        {"ErrMarshallingFailed", "An error occured while marshalling the data"},
        {"ErrNoRunningJobs", "Unable to find the running jobs for a tier"},
        {"ErrNoSuchEntry", "The specified name or id does not exist"},
        {"ErrUnknownAgent", "Agent is not registered to OLTA"},
        {"ErrUnknownClTier", "Cloud tier information is not available to OLTA"},
        {"ErrUnmarshallingFailed", "An error occurred while unmarshalling the data"},
        {"ErrInvalidDN", "Invalid DN"},
        {"ErrInvalidUser", "Invalid user"},
        {"ErrInvalidRoleType", "Role type is invalid"},
    };
    return catalogue;
}

}  // namespace

// The text is taken as it is, percent signs included. Each call makes a new shared value, so two
// errors with equal text still compare unequal.
errs::Error NewText(std::string text) { return TextError(std::move(text)); }

int ErrorCodeT::GetHTTPError() const {
    const auto& table = StatusTable();
    const auto it = table.find(code_);
    // ErrInvalidDN gives 403, while ErrNoSuchEntry has no row and gives 500, as does a
    // default-constructed code.
    return it == table.end() ? 500 : it->second;
}

const std::string& CatalogueMessage(const ErrorCodeT& code) {
    const auto& catalogue = Catalogue();
    const auto it = catalogue.find(code.String());
    // ErrTokenInvalidOrExpired has a status row but no row here, so it gets the fallback message.
    return it == catalogue.end() ? kUnknownMessage : it->second;
}

// Concatenates the cause texts with no separator: "a" and "b" give "ab". A cause that is itself an
// ErrorT adds its whole text, its own causes included, so a chain unfolds recursively.
std::string ErrorT::JoinedCauses() const {
    std::string joined;
    for (const auto& e : origErrs_) joined += e.Text();
    return joined;
}

std::string ErrorT::Error() const {
    const std::string joined = JoinedCauses();
    std::string text = code_.String() + ": " + message_;
    // For code ErrDBAccessFailed, message "query" and cause "timeout" this gives
    // "ErrDBAccessFailed: query, timeout". Causes whose texts are empty add no comma.
    if (!joined.empty()) text += ", " + joined;
    return text;
}

void ErrorT::PopulateRestError(RestErrorT& body) const {
    body.Code = code_.String();
    body.Message = CatalogueMessage(code_);
    const std::string joined = JoinedCauses();
    // The specific message goes into Detail, since Message holds the general catalogue text. With
    // the message "query" and cause "timeout", Detail is "query, timeout".
    body.Detail = joined.empty() ? message_ : message_ + ", " + joined;
}

ErrorT New(ErrorCodeT code, std::string message, errs::Error cause) {
    std::vector<errs::Error> causes;
    // An empty cause must be left out, because its text is "<nil>" and would end up in the joined
    // output.
    if (cause) causes.push_back(std::move(cause));
    return ErrorT(std::move(code), std::move(message), std::move(causes));
}

void GoFormat(gofmt::State& s, const Error& e) {
    // Handled before ErrorText so that a missing error prints as <nil> under every verb, without
    // quotes for %q or a mismatch marker for %d.
    if (!e) {
        s.Nil();
        return;
    }
    s.ErrorText(e.Text(), gofmt::MakeArg(e));
}

// The second argument serves the mismatch marker: %d gives "%!d(errs::ErrorT=...)", with the text
// filled in by a second pass through this overload under the verb v.
void GoFormat(gofmt::State& s, const ErrorT& e) { s.ErrorText(e.Error(), gofmt::MakeArg(e)); }

void GoFormat(gofmt::State& s, const PeerServiceErrorT& e) { s.ErrorText(e.Error(), gofmt::MakeArg(e)); }

void GoFormat(gofmt::State& s, const RestErrorT& e) {
    const gofmt::State::Field fields[] = {
        {"Code", gofmt::MakeArg(e.Code)},
        {"Message", gofmt::MakeArg(e.Message)},
        {"Detail", gofmt::MakeArg(e.Detail)},
    };
    s.Struct(fields);
}

}  // namespace errs
