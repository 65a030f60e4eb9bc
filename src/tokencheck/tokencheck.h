#pragma once
// The token check in front of every protected route: the caller's JSON Web Token is taken from
// the request, its HMAC signature is checked with the product key and its time claims with the
// clock, and its role is looked up against the access table for the request path.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errs/errs.h"
#include "gofmt/gofmt.h"
#include "rest/rest.h"

namespace tokencheck {

// Gives the product key bytes at the moment of the call; an empty key makes every token invalid.
using KeySource = std::function<std::string()>;

// Path -> {flag, role group...}. The flag "t" also admits the paths one level below the row's, "f"
// the row's own path only.
using AccessTable = std::unordered_map<std::string, std::vector<std::string>>;

// One claim of a token, kept as much as the checks and the log need.
struct Claim {
    enum class Type { Null, Bool, Number, Text, List, Object };
    Type type = Type::Null;
    std::string text;     // the value of a text claim
    double number = 0;    // the value of a number claim
    std::string printed;  // the value as %v prints it: 1.7e+09, [a b], map[k:v], <nil>
};

// The token's claims by name; %v prints them as map[name:value ...] in name order.
using Claims = std::map<std::string, Claim, std::less<>>;

void GoFormat(gofmt::State& s, const Claim& c);

// The value of a claim when it is present and a text, otherwise nullptr.
const std::string* TextClaim(const Claims& claims, std::string_view name);

// The token of a request: the "Authorization" header without a leading "Bearer " (any case), or,
// when that header is absent or empty, the first "access_token" parameter of a form body or the
// query. Fails with "no token present in request".
errs::Result<std::string> ExtractToken(const rest::Request& r);

// Decodes and checks a compact HS256/HS384/HS512 token against `key` and the clock; the error is
// the parser's own text ("signature is invalid", "token is expired", ...).
errs::Result<Claims> ParseToken(std::string_view token, std::string_view key);

// The URL that is looked up in the access table: the path and, if any, "?" and the raw query.
std::string RequestURL(const rest::Request& r);

// The check of one server: its key and its access table.
class TokenCheck {
  public:
    TokenCheck(KeySource key, AccessTable table);

    // ExtractToken and ParseToken; a failure is an ErrTokenInvalidOrExpired error with the
    // parser's error as its cause.
    errs::Result<Claims> ValidateReqToken(const rest::Request& r) const;
    // Whether the claims' role may call the URL, by the access table.
    bool ValidateAuthorization(std::string url, const Claims& claims) const;
    // The token stage's decision for a request: the refusal (logged), or no error when it may pass.
    errs::Error CheckRequest(const rest::Request& r) const;
    const AccessTable& Table() const { return table_; }

  private:
    KeySource key_;
    AccessTable table_;
};

// Whether the request's token may come from its body (a form body), so that it cannot be checked
// before the body is read.
bool TokenMayBeInBody(const rest::Request& r);

// The token stage of the REST chain: a refused request gets its error in the request's error
// slot and does not reach the next stage.
rest::Adapter ValidateAuthToken(std::shared_ptr<const TokenCheck> check);

// A compact HS256 token over `claimsJson`, signed with `key`: what the product's authentication
// service issues, for operators' tools and tests.
std::string MintHS256(std::string_view claimsJson, std::string_view key);

}  // namespace tokencheck
