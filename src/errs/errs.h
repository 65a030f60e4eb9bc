#pragma once
// Coded error values: every failing operation returns one, and the REST layer turns it into a
// status and a JSON error body.

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gofmt/gofmt.h"

namespace errs {

// Anything that can travel as an error: it has a text.
class IError {
  public:
    virtual ~IError() = default;
    virtual std::string Error() const = 0;
};

// The error result of an operation: empty for success, otherwise a shared, immutable error value.
// Two handles are equal when they hold the same value, so an error kept in a constant can be
// recognised by identity.
class Error {
  public:
    Error() = default;
    Error(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): reads like returning nil
    template <class E>
    requires std::derived_from<E, IError> Error(E e)
        : p_(std::make_shared<const E>(std::move(e))) {}  // NOLINT(google-explicit-constructor)

    explicit operator bool() const { return p_ != nullptr; }
    // The error's text; "<nil>" for no error.
    std::string Text() const { return p_ ? p_->Error() : "<nil>"; }
    template <class E>
    const E* As() const {
        return dynamic_cast<const E*>(p_.get());
    }
    friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

  private:
    std::shared_ptr<const IError> p_;
};

// A value and the error that goes with it; `auto [value, err] = Op();`.
template <class T>
struct Result {
    T value{};
    Error err;
};

// An error that is only a text.
class TextError : public IError {
  public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    std::string Error() const override { return text_; }

  private:
    std::string text_;
};

errs::Error NewText(std::string text);

template <class... Args>
errs::Error Errorf(std::string_view format, const Args&... args) {
    return NewText(gofmt::Sprintf(format, args...));
}

class ErrorCodeT {
  public:
    ErrorCodeT() = default;
    ErrorCodeT(std::string_view code) : code_(code) {}  // NOLINT(google-explicit-constructor)
    const std::string& String() const { return code_; }
    // HTTP status of the code; every code not in the status table maps to 500.
    int GetHTTPError() const;
    friend bool operator==(const ErrorCodeT&, const ErrorCodeT&) = default;

  private:
    std::string code_;
};

// The error body of a REST answer (the value of the key "error").
struct RestErrorT {
    std::string Code;
    std::string Message;
    std::string Detail;
};

// The catalogue message of a code; "Unknown internal error occurred" for codes it does not hold.
const std::string& CatalogueMessage(const ErrorCodeT& code);

class ErrorT : public IError {
  public:
    ErrorT(ErrorCodeT code, std::string message, std::vector<errs::Error> origErrs = {})
        : code_(std::move(code)), message_(std::move(message)), origErrs_(std::move(origErrs)) {}

    // A copy whose message is the formatted text, " <-> " and the old message.
    template <class... Args>
    ErrorT AppendMessage(std::string_view format, const Args&... args) const {
        return ErrorT(code_, gofmt::Sprintf(format, args...) + " <-> " + message_, origErrs_);
    }
    const ErrorCodeT& Code() const { return code_; }
    std::string Error() const override;
    const std::string& Message() const { return message_; }
    void PopulateRestError(RestErrorT& body) const;
    std::string String() const { return Error(); }
    const std::vector<errs::Error>& OrigErrs() const { return origErrs_; }

  private:
    std::string JoinedCauses() const;

    ErrorCodeT code_;
    std::string message_;
    std::vector<errs::Error> origErrs_;
};

// A coded error raised by an operation, with the failing call's error (if any) as its cause.
ErrorT New(ErrorCodeT code, std::string message, errs::Error cause = {});

// The failure answer of a peer service, as the peer sent it.
class PeerServiceErrorT : public IError {
  public:
    PeerServiceErrorT(int httpStatus, std::string peerError)
        : httpStatus_(httpStatus), peerError_(std::move(peerError)) {}
    std::string Error() const override { return peerError_; }
    std::string String() const { return peerError_; }
    const std::string& PeerError() const { return peerError_; }
    int GetHTTPError() const { return httpStatus_; }

  private:
    int httpStatus_;
    std::string peerError_;
};

// Codes raised or mapped by this service.
inline const ErrorCodeT ErrAccessDenied{"ErrAccessDenied"};
inline const ErrorCodeT ErrAddingAgentFailed{"ErrAddingAgentFailed"};
inline const ErrorCodeT ErrAgentResponseError{"ErrAgentResponseError"};
inline const ErrorCodeT ErrAgentResponseInvalidFormat{"ErrAgentResponseInvalidFormat"};
inline const ErrorCodeT ErrConfigNotFound{"ErrConfigNotFound"};
inline const ErrorCodeT ErrConfigReadFailed{"ErrConfigReadFailed"};
inline const ErrorCodeT ErrConfigWriteFailed{"ErrConfigWriteFailed"};
inline const ErrorCodeT ErrConnFailed{"ErrConnFailed"};
inline const ErrorCodeT ErrContactingAgentFailed{"ErrContactingAgentFailed"};
inline const ErrorCodeT ErrCreateFailed{"ErrCreateFailed"};
inline const ErrorCodeT ErrDBAccessFailed{"ErrDBAccessFailed"};
inline const ErrorCodeT ErrDBUpdateFailed{"ErrDBUpdateFailed"};
inline const ErrorCodeT ErrInitDBFailed{"ErrInitDBFailed"};
inline const ErrorCodeT ErrInputError{"ErrInputError"};
inline const ErrorCodeT ErrInternalError{"ErrInternalError"};
inline const ErrorCodeT ErrInvalidInput{"ErrInvalidInput"};
inline const ErrorCodeT ErrInvalidInputFormat{"ErrInvalidInputFormat"};
inline const ErrorCodeT ErrInvalidSchedule{"ErrInvalidSchedule"};
inline const ErrorCodeT ErrInvalidScheduleFrequency{"ErrInvalidScheduleFrequency"};
inline const ErrorCodeT ErrMarshallingFailed{"ErrMarshallingFailed"};
inline const ErrorCodeT ErrNoRunningJobs{"ErrNoRunningJobs"};
inline const ErrorCodeT ErrNoSuchEntry{"ErrNoSuchEntry"};
inline const ErrorCodeT ErrTokenInvalidOrExpired{"ErrTokenInvalidOrExpired"};
inline const ErrorCodeT ErrUnknownAgent{"ErrUnknownAgent"};
inline const ErrorCodeT ErrUnknownClTier{"ErrUnknownClTier"};
inline const ErrorCodeT ErrUnmarshallingFailed{"ErrUnmarshallingFailed"};
inline const ErrorCodeT ErrInvalidDN{"ErrInvalidDN"};
inline const ErrorCodeT ErrInvalidUser{"ErrInvalidUser"};
inline const ErrorCodeT ErrInvalidRoleType{"ErrInvalidRoleType"};
inline const ErrorCodeT ErrS3ConnectionFailed{"ErrS3ConnectionFailed"};
inline const ErrorCodeT ErrObjectCorrupted{"ErrObjectCorrupted"};

// Renderings for the formatter: an error prints as its text, no error as <nil>.
void GoFormat(gofmt::State& s, const Error& e);
void GoFormat(gofmt::State& s, const ErrorT& e);
void GoFormat(gofmt::State& s, const PeerServiceErrorT& e);
void GoFormat(gofmt::State& s, const RestErrorT& e);

}  // namespace errs
