/*
 * Pins what callers can observe of coded errors, peer service errors and the errs::Error handle
 * that carries either. The tables build an error or a bare code and compare its text, REST body,
 * catalogue message and HTTP status with literals, so a changed wording or status fails here. The
 * other tests put a concrete error into a handle, get it back by type with As, and check that
 * handles compare by identity rather than by text.
 */
#include "errs/errs.h"

#include <gtest/gtest.h>

namespace {

using errs::ErrorCodeT;

// The text, the REST body and the status of coded errors: causes follow the message after ", "
// and join with nothing between them; the catalogue and status come from the code alone.
TEST(ErrorT, TextRestBodyAndStatus) {
    // One error and the views of it: text is the code, ": " and then detail, while detail leaves
    // the code out. With code ErrInvalidInput and message "bad id", detail is "bad id" and text is
    // "ErrInvalidInput: bad id".
    struct Case {
        const char* name;
        errs::ErrorT err;
        const char* text;
        const char* code;
        const char* message;
        const char* detail;
        int status;
    };
    const Case cases[] = {
        {"one cause", errs::New(errs::ErrDBAccessFailed, "select failed", errs::NewText("conn reset")),
         "ErrDBAccessFailed: select failed, conn reset", "ErrDBAccessFailed",
         "An unknown error occurred while accessing the database", "select failed, conn reset", 429},
        {"causes join with nothing between",
         errs::ErrorT(errs::ErrInternalError, "m", {errs::NewText("A"), errs::NewText("B")}),
         "ErrInternalError: m, AB", "ErrInternalError", "An internal error occurred", "m, AB", 500},
        {"no cause", errs::New(errs::ErrInvalidInput, "bad id"), "ErrInvalidInput: bad id", "ErrInvalidInput",
         "Input data is invalid", "bad id", 400},
        {"nested coded cause uses its own text",
         errs::New(errs::ErrInternalError, "Failed to get the oltaKey",
                   errs::New(errs::ErrConfigNotFound, "no key")),
         "ErrInternalError: Failed to get the oltaKey, ErrConfigNotFound: no key", "ErrInternalError",
         "An internal error occurred", "Failed to get the oltaKey, ErrConfigNotFound: no key", 500},
        {"empty code is valid", errs::ErrorT(ErrorCodeT(""), "odd"), ": odd", "",
         "Unknown internal error occurred", "odd", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.err.Error(), c.text);
        EXPECT_EQ(c.err.String(), c.text);
        EXPECT_EQ(c.err.Code().GetHTTPError(), c.status);
        // A fresh body for each row, so that a field PopulateRestError failed to set could not
        // pass on a value left by the row before.
        errs::RestErrorT body;
        c.err.PopulateRestError(body);
        EXPECT_EQ(body.Code, c.code);
        EXPECT_EQ(body.Message, c.message);
        EXPECT_EQ(body.Detail, c.detail);
    }
}

// Wrapping a coded error keeps the whole object, not just its text, so a caller can still branch
// on the inner code.
TEST(ErrorT, NestedCodedCauseKeepsItsCode) {
    const errs::ErrorT inner = errs::New(errs::ErrConfigNotFound, "no key");
    const errs::ErrorT outer = errs::New(errs::ErrInternalError, "Failed to get the oltaKey", inner);
    // An ASSERT, since the next statement indexes the first cause and must not run on an empty
    // list.
    ASSERT_EQ(outer.OrigErrs().size(), 1u);
    const auto* cause = outer.OrigErrs()[0].As<errs::ErrorT>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->Code(), errs::ErrConfigNotFound);
}

// AppendMessage formats its arguments like Sprintf and puts the result in front of the old
// message: "retry %d" with 2 on "M" gives "retry 2 <-> M". The code and the causes carry over, so
// "C" still ends the text.
TEST(ErrorT, AppendMessageLeavesOriginalUnchanged) {
    const errs::ErrorT e = errs::New(errs::ErrDBUpdateFailed, "M", errs::NewText("C"));
    const errs::ErrorT appended = e.AppendMessage("retry %d", 2);
    EXPECT_EQ(appended.Message(), "retry 2 <-> M");
    EXPECT_EQ(appended.Code(), errs::ErrDBUpdateFailed);
    EXPECT_EQ(appended.Error(), "ErrDBUpdateFailed: retry 2 <-> M, C");
    EXPECT_EQ(e.Message(), "M");
}

TEST(ErrorT, EmptyCodeIsValid) {
    const errs::ErrorT e(ErrorCodeT(""), "odd");
    EXPECT_EQ(e.Code().GetHTTPError(), 500);
    errs::RestErrorT body;
    e.PopulateRestError(body);
    EXPECT_EQ(body.Message, "Unknown internal error occurred");
    EXPECT_EQ(e.Error(), ": odd");
}

// Status and message are looked up separately, and each has its own fallback:
// ErrTokenInvalidOrExpired has status 401 but the unknown-error message, while ErrUnknownAgent has
// a message of its own but the default 500. A code may therefore be known to one lookup and not to
// the other.
TEST(StatusTable, ExactMatchOnly) {
    struct Case {
        const char* code;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"ErrAccessDenied", 401, "Access denied"},
        {"ErrTokenInvalidOrExpired", 401, "Unknown internal error occurred"},
        {"ErrInvalidDN", 403, "Invalid DN"},
        {"ErrInvalidUser", 403, "Invalid user"},
        {"ErrInputError", 400, "An error occurred while reading the input request"},
        {"ErrInvalidInputFormat", 400, "Input data format is invalid"},
        {"ErrInvalidRoleType", 400, "Role type is invalid"},
        {"ErrMarshallingFailed", 400, "An error occured while marshalling the data"},
        {"ErrUnmarshallingFailed", 400, "An error occurred while unmarshalling the data"},
        {"ErrDBUpdateFailed", 429, "An error occurred while updating the database"},
        {"ErrS3ConnectionFailed", 429, "Unknown internal error occurred"},
        {"ErrObjectCorrupted", 503, "Unknown internal error occurred"},
        {"ErrConfigWriteFailed", 500, "An error occured while writing the configuration into config store"},
        {"ErrConnFailed", 500, "Unknown internal error occurred"},
        {"ErrCreateFailed", 500, "Unknown internal error occurred"},
        {"ErrUnknownAgent", 500, "Agent is not registered to OLTA"},
        {"ErrInvalidScheduleFrequency", 500, "Cloud tier scheduled frequency is invalid"},
        // Near misses: case and prefixes matter.
        {"errAccessDenied", 500, "Unknown internal error occurred"},
        {"ErrAccessDeniedX", 500, "Unknown internal error occurred"},
        {"ErrDBAccess", 500, "Unknown internal error occurred"},
    };
    for (const auto& c : cases) {
        // Built from plain text rather than from the errs constants, which shows that the lookup
        // goes by the characters of the code.
        const ErrorCodeT code(c.code);
        EXPECT_EQ(code.GetHTTPError(), c.status) << c.code;
        EXPECT_EQ(errs::CatalogueMessage(code), c.message) << c.code;
        EXPECT_EQ(code.String(), c.code);
    }
}

// The peer's body is kept verbatim as the error text, with no code or prefix added, next to the
// status the peer answered with.
TEST(PeerServiceErrorT, CarriesPeerStatusAndBody) {
    const errs::Error err = errs::PeerServiceErrorT(404, "{\"error\":\"no such agent\"}");
    EXPECT_EQ(err.Text(), "{\"error\":\"no such agent\"}");
    const auto* peer = err.As<errs::PeerServiceErrorT>();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->GetHTTPError(), 404);
    EXPECT_EQ(peer->PeerError(), "{\"error\":\"no such agent\"}");
    // A peer error is not a coded one, so code that asks only for ErrorT gets null here and has to
    // ask for PeerServiceErrorT as well.
    EXPECT_EQ(err.As<errs::ErrorT>(), nullptr);
}

TEST(Error, IdentityComparison) {
    static const errs::Error kSentinel = errs::NewText("Unknown Agent");
    // A copy keeps the identity of its source, which is what lets a sentinel be returned by value
    // and still be recognised.
    const errs::Error same = kSentinel;
    const errs::Error lookalike = errs::NewText("Unknown Agent");
    EXPECT_TRUE(same == kSentinel);
    EXPECT_FALSE(lookalike == kSentinel);
    // A default-constructed Error means "no error": it is false, equals nullptr and has the text
    // "<nil>".
    EXPECT_FALSE(errs::Error());
    EXPECT_TRUE(errs::Error() == nullptr);
    EXPECT_EQ(errs::Error().Text(), "<nil>");
}

}  // namespace
