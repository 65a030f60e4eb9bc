/*
 * Turns a request into a yes or a typed refusal. CheckRequest drives the steps in order: take the
 * token out of the request, decode it into a claims map, check its signature and times, check its
 * kind, then match its role against the table row for the URL; the first step to fail decides the
 * error. ValidateAuthToken hangs that decision in front of a handler. The table is set at
 * construction, while the key is asked for again during each token check. MintHS256 works the
 * other way, building tokens in the form that ParseToken reads.
 */
#include "tokencheck/tokencheck.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "logging/logging.h"
#include "rest/url.h"

namespace tokencheck {

namespace {

namespace http = boost::beast::http;

// The tag words of the log lines. A token, the Authorization header and the key are never
// logged; URLs only through rest::RedactedURI, as a token may sit in the query.
const logging::LogFields kAuthVal{"AUTHVAL", "AUTHVAL", {}};
constexpr std::string_view kStageModule = "AREST";
constexpr std::string_view kStageOp = "JWTTOKEN";

// ---- Tables -----------------------------------------------------------------------------------

// Role group -> the roles it admits.
const std::unordered_map<std::string, std::vector<std::string>>& RoleGroups() {
    // The lists are not chained: each group spells out the stronger roles it admits, so a new role
    // has to be added to each group that should accept it. "server" stands apart, and a rootadmin
    // does not pass a row that names only that group.
    static const std::unordered_map<std::string, std::vector<std::string>> groups = {
        {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
        {"executeadmin", {"executeadmin", "rootadmin"}},
        {"rootadmin", {"rootadmin"}},
        {"server", {"server"}},
    };
    return groups;
}

// ---- Decoding ---------------------------------------------------------------------------------

int Base64URLValue(char c) {
    // The ranges give 0-25, 26-51 and 52-61. The standard alphabet's '+' and '/' and the padding
    // '=' fall through to -1, so a padded segment is refused.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Unpadded base64url, as tokens carry their segments.
errs::Error DecodeSegment(std::string_view seg, std::string& out) {
    // Each character adds six bits to acc, and a byte is cut off the top once eight are waiting.
    // For "TWE" the values are 19, 22 and 4: after two characters 12 bits wait and give 77 ('M'),
    // after the third 10 bits wait and give 97 ('a'), and the last 2 bits fill no byte. Older bits
    // shifted out of acc have already been written.
    out.clear();
    out.reserve(seg.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < seg.size(); ++i) {
        const int v = Base64URLValue(seg[i]);
        if (v < 0) return errs::Errorf("illegal base64 data at input byte %d", i);
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // Between rounds bits is 0, 2, 4 or 6, so one character completes at most one byte and an
        // if is enough.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // A lone sixth-bit group cannot make a byte.
    if (seg.size() % 4 == 1) return errs::Errorf("illegal base64 data at input byte %d", seg.size() - 1);
    return {};
}

// Declared ahead because ConvertObject and ConvertValue call each other for nested values.
Claim ConvertValue(const json::Value& v);

errs::Error ConvertObject(const json::Value& v, Claims& out) {
    auto onField = [&out](std::string_view key, const json::Value& fv) -> errs::Error {
        // A repeated key keeps its last value.
        out.insert_or_assign(std::string(key), ConvertValue(fv));
        return {};
    };
    return v.ForEachField(onField);
}

std::string PrintClaims(const Claims& claims) { return gofmt::Sprintf("%v", claims); }

Claim ConvertValue(const json::Value& v) {
    // Starts as a Null claim. Lists and objects keep just their type and printed form, so later
    // checks can read a value only from a plain text or number.
    Claim c;
    switch (v.kind()) {
        case json::Kind::Null:
            c.printed = "<nil>";
            break;
        case json::Kind::Bool:
            c.type = Claim::Type::Bool;
            c.printed = v.GetBool() ? "true" : "false";
            break;
        case json::Kind::Int64:
        case json::Kind::Uint64:
        case json::Kind::Double:
            c.type = Claim::Type::Number;
            // All number kinds end up as a double, so that CheckTimes has one type to compare.
            // Whole numbers above 2^53 may be rounded, far beyond any time in seconds.
            c.number = v.kind() == json::Kind::Int64    ? static_cast<double>(v.GetInt64())
                       : v.kind() == json::Kind::Uint64 ? static_cast<double>(v.GetUint64())
                                                        : v.GetDouble();
            c.printed = gofmt::Sprintf("%v", c.number);
            break;
        case json::Kind::String:
            c.type = Claim::Type::Text;
            c.text = std::string(v.GetString());
            // Printed without quotes, so the text 1 and the number 1 look alike in a log line;
            // code must tell them apart by type.
            c.printed = c.text;
            break;
        case json::Kind::Array: {
            c.type = Claim::Type::List;
            c.printed = "[";
            bool first = true;
            auto onElement = [&](const json::Value& ev) -> errs::Error {
                if (!first) c.printed += ' ';
                first = false;
                // Recursion takes care of nesting: [1,[2,3]] prints as [1 [2 3]].
                c.printed += ConvertValue(ev).printed;
                return {};
            };
            (void)v.ForEachElement(onElement);
            c.printed += ']';
            break;
        }
        case json::Kind::Object: {
            c.type = Claim::Type::Object;
            // A temporary map that lives just long enough to be printed; the nested fields cannot
            // be looked up afterwards.
            Claims fields;
            (void)ConvertObject(v, fields);
            c.printed = PrintClaims(fields);
            break;
        }
    }
    return c;
}

// One JSON object of a token (header or claims); null reads as an empty object.
errs::Error DecodeObject(std::string_view text, std::string_view goType, Claims& out) {
    out.clear();
    auto visit = [&](const json::Value& root) -> errs::Error {
        if (root.kind() == json::Kind::Null) return {};
        if (root.kind() != json::Kind::Object) {
            // goType serves the message alone, telling a bad header from bad claims; it has no
            // effect on the decoding.
            return errs::Errorf("json: cannot unmarshal %s into Go value of type %s",
                                json::KindName(root.kind()), goType);
        }
        return ConvertObject(root, out);
    };
    return json::ParseAndVisit(text, visit);
}

// The match is exact, case included. ParseToken depends on nullptr to refuse other methods before
// any HMAC is computed. The digests belong to OpenSSL and are not freed here.
const EVP_MD* HmacDigest(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

bool SignatureMatches(const EVP_MD* md, std::string_view key, std::string_view signingInput,
                      std::string_view signature) {
    // EVP_MAX_MD_SIZE has room for the largest digest used here, the 64 bytes of SHA-512.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
             &macLen) == nullptr) {
        return false;
    }
    // The length goes first because CRYPTO_memcmp reads macLen bytes from both sides and a shorter
    // signature would be overrun. Its running time does not depend on where the bytes differ,
    // which memcmp does not promise.
    return signature.size() == macLen && CRYPTO_memcmp(signature.data(), mac, macLen) == 0;
}

// The time claims, when present, against the clock in whole seconds. As in the common JWT
// parsers, every failing check overwrites the text of the one before.
errs::Error CheckTimes(const Claims& claims) {
    // Read once, so that the three checks judge the same instant.
    const double now = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::string failure;
    auto check = [&](std::string_view name, std::string_view text, auto valid) {
        const auto it = claims.find(name);
        if (it == claims.end()) return;
        if (it->second.type != Claim::Type::Number) {
            failure = gofmt::Sprintf("invalid type for claim: %s is not a number", name);
            return;
        }
        // Fractions are cut off to match the whole-second clock: an exp of 100.9 counts as 100 and
        // has expired once the clock shows 100.
        if (!valid(std::trunc(it->second.number))) failure = std::string(text);
    };
    // The bounds differ: exp must lie after now, while iat and nbf may equal it. At second 100 an
    // exp of 100 fails and an nbf of 100 passes. There is no allowance for clocks that disagree.
    check("exp", "Token is expired", [now](double t) { return now < t; });
    check("iat", "Token used before issued", [now](double t) { return now >= t; });
    check("nbf", "Token is not valid yet", [now](double t) { return now >= t; });
    if (failure.empty()) return {};
    return errs::NewText(std::move(failure));
}

// ---- Request parameters -----------------------------------------------------------------------

bool EqualFold(std::string_view a, std::string_view b) {
    // Folds ASCII letters only, whatever the locale; other bytes must be identical.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool HasFormBody(const rest::Request& r) {
    if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
    const auto it = r.header.find(http::field::content_type);
    if (it == r.header.end()) return false;
    std::string_view type = it->value();
    // Drops parameters such as "; charset=utf-8". Without a ';' find gives npos and substr keeps
    // the whole value.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    return EqualFold(type, "application/x-www-form-urlencoded");
}

}  // namespace

TokenCheck::TokenCheck(KeySource key, AccessTable table) : key_(std::move(key)), table_(std::move(table)) {}

// Uses the text prepared by ConvertValue, so nothing is walked or formatted again here.
void GoFormat(gofmt::State& s, const Claim& c) { s.Text(c.printed, gofmt::MakeArg(c)); }

const std::string* TextClaim(const Claims& claims, std::string_view name) {
    const auto it = claims.find(name);
    if (it == claims.end() || it->second.type != Claim::Type::Text) return nullptr;
    // Points into the caller's map, so it is good only while that entry exists.
    return &it->second.text;
}

errs::Result<std::string> ExtractToken(const rest::Request& r) {
    const auto it = r.header.find(http::field::authorization);
    // A non-empty header settles the matter: if its token later proves bad, the form and the query
    // are not tried.
    if (it != r.header.end() && !it->value().empty()) {
        std::string token(it->value());
        // "bearer " is 7 characters long. A header with no such prefix is taken whole as the
        // token, and one with nothing after the prefix gives an empty token, which ParseToken
        // refuses for having one segment instead of three.
        if (token.size() > 6 && EqualFold(std::string_view(token).substr(0, 7), "bearer ")) token.erase(0, 7);
        return {std::move(token), {}};
    }
    // Form values come before query values, and the first one counts even when it is empty. In the
    // query the name must be spelled literally: the log lines hide only a literal "access_token"
    // value, so an escaped name must not carry a token.
    std::optional<std::string> value;
    if (HasFormBody(r)) value = rest::QueryValue(r.body, "access_token", rest::NameMatch::kUnescaped);
    if (!value) value = rest::QueryValue(r.rawQuery, "access_token", rest::NameMatch::kLiteral);
    if (value && !value->empty()) return {std::move(*value), {}};
    return {{}, errs::NewText("no token present in request")};
}

errs::Result<Claims> ParseToken(std::string_view token, std::string_view key) {
    // The parts are views into token, not copies. Every dot splits, so "a..c" gives three parts
    // with an empty middle, and a text without a dot gives one.
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const auto dot = token.find('.', start);
        parts.push_back(
            token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return {{}, errs::NewText("token contains an invalid number of segments")};

    // One buffer serves both segments, as DecodeSegment clears it first and DecodeObject has
    // finished with the header before the claims are decoded.
    std::string text;
    Claims header;
    if (errs::Error err = DecodeSegment(parts[0], text)) return {{}, err};
    if (errs::Error err = DecodeObject(text, "map[string]interface {}", header)) return {{}, err};
    Claims claims;
    if (errs::Error err = DecodeSegment(parts[1], text)) return {{}, err};
    if (errs::Error err = DecodeObject(text, "jwt.MapClaims", claims)) return {{}, err};

    // Only HMAC methods: a token naming another method (RS256 with a public key used as an HMAC
    // secret, or none) must never reach the signature check.
    const auto alg = header.find("alg");
    const EVP_MD* md = nullptr;
    if (alg != header.end() && alg->second.type == Claim::Type::Text) md = HmacDigest(alg->second.text);
    if (md == nullptr) {
        return {{},
                errs::Errorf("Unexpected signing method: %v",
                             alg == header.end() ? "<nil>" : alg->second.printed)};
    }
    // An HMAC can be computed with an empty key too, so without this test a missing key would
    // accept tokens signed with an empty one.
    if (key.empty()) return {{}, errs::NewText("key is invalid")};

    std::string signature;
    if (errs::Error err = DecodeSegment(parts[2], signature)) return {{}, err};
    // The signature covers the encoded text, not the decoded JSON. The 1 is the dot between the
    // parts: in "aa.bbb.c" it takes 2 + 1 + 3 = 6 characters, "aa.bbb".
    const std::string_view signingInput = token.substr(0, parts[0].size() + 1 + parts[1].size());
    if (!SignatureMatches(md, key, signingInput, signature))
        return {{}, errs::NewText("signature is invalid")};
    // Comes after the signature, so a complaint about times is made only for claims whose
    // signature matched.
    if (errs::Error err = CheckTimes(claims)) return {{}, err};
    return {std::move(claims), {}};
}

errs::Result<Claims> TokenCheck::ValidateReqToken(const rest::Request& r) const {
    auto [token, err] = ExtractToken(r);
    errs::Result<Claims> result;
    if (!err) {
        // Asked for on each call, so a changed key applies from the next request. An unset source
        // counts as an empty key, which ParseToken refuses.
        const std::string key = key_ ? key_() : std::string();
        result = ParseToken(token, key);
    }
    // At most one of the two errors is set, since ParseToken runs only when a token was found;
    // that one becomes the cause.
    if (err || result.err) {
        return {
            {},
            errs::New(errs::ErrTokenInvalidOrExpired, "User provided token invalid", err ? err : result.err)};
    }
    return result;
}

std::string RequestURL(const rest::Request& r) {
    return r.rawQuery.empty() ? r.path : r.path + "?" + r.rawQuery;
}

bool TokenCheck::ValidateAuthorization(std::string url, const Claims& claims) const {
    // Up to three lookups follow: the URL with its query, the bare path, then the parent path.
    // With a row "/jobs" flagged "t", "/jobs/7?x=1" misses, "/jobs/7" misses, and "/jobs" matches.
    // "/jobs/7/log" gets no further than "/jobs/7" and is refused.
    if (!url.empty() && url.back() == '/') url.pop_back();
    kAuthVal.Debugf("The claims is %v, %v", rest::RedactedURI(url), claims);
    const AccessTable& table = table_;
    auto row = table.find(url);
    if (row == table.end()) {
        url = url.substr(0, url.find('?'));
        row = table.find(url);
    }
    if (row == table.end()) {
        kAuthVal.Debugf("val: %v", std::vector<std::string>());
        const auto slash = url.rfind('/');
        if (slash == std::string::npos) return false;
        row = table.find(url.substr(0, slash));
        if (row == table.end()) {
            kAuthVal.Debugf("Failed at api Perm");
            return false;
        }
        // The flag matters only on this route through the parent; a row found by the URL itself is
        // used whatever its flag. The empty test must come first, as front() needs an element.
        if (row->second.empty() || row->second.front() != "t") {
            kAuthVal.Debugf("Failed at val");
            return false;
        }
    }
    const auto roles = claims.find("roles");
    if (roles == claims.end()) {
        kAuthVal.Debugf("Failed at api roles");
        return false;
    }
    // The claim must be a text holding exactly one role name; a list of roles drops through to the
    // refusal.
    if (roles->second.type == Claim::Type::Text) {
        const auto& groups = RoleGroups();
        // Starts at 1 because element 0 is the flag. With the row {"f", "executeadmin"} a
        // rootadmin passes, as that group lists it, and a readadmin does not. A row with no groups
        // admits nobody.
        for (size_t i = 1; i < row->second.size(); ++i) {
            const auto group = groups.find(row->second[i]);
            // A group name that RoleGroups does not know grants nothing, and the row's other
            // groups still count.
            if (group == groups.end()) continue;
            for (const auto& role : group->second) {
                if (role == roles->second.text) return true;
            }
        }
    }
    kAuthVal.Debugf("Failed at end ");
    return false;
}

// Shares its test with ExtractToken, so the two cannot disagree about when the body matters.
bool TokenMayBeInBody(const rest::Request& r) { return HasFormBody(r); }

errs::Error TokenCheck::CheckRequest(const rest::Request& r) const {
    const std::string url = RequestURL(r);
    // Kept apart from url: the table lookup needs the raw text, the log lines the redacted one.
    const std::string logged = rest::RedactedURI(url);
    logging::LogFields{std::string(kStageModule), std::string(kStageOp), {}}.Debug(logged);
    errs::Error refusal;
    auto [claims, err] = ValidateReqToken(r);
    if (err) {
        refusal = errs::New(errs::ErrTokenInvalidOrExpired, "Token validataion failed", err);
    } else if (const std::string* type = TextClaim(claims, "type");
               type == nullptr || (*type != "uauth" && *type != "sauth")) {
        // A token of another kind, or with no text "type" claim, is reported as a bad token even
        // though its signature and times were in order. ErrAccessDenied is kept for good tokens
        // whose role falls short.
        refusal = errs::New(errs::ErrTokenInvalidOrExpired, "Invalid token type");
    } else if (!ValidateAuthorization(url, claims)) {
        refusal = errs::New(errs::ErrAccessDenied, "Permission denied");
    }
    // The caller's address goes beside the URL, so that a refusal can be traced to its sender.
    if (refusal) {
        logging::LogFields{std::string(kStageModule), std::string(kStageOp), refusal}.ErrorWithFields(
            {{"client", r.remoteAddr}}, logged);
    }
    return refusal;
}

rest::Adapter ValidateAuthToken(std::shared_ptr<const TokenCheck> check) {
    return [check = std::move(check)](rest::Handler next) -> rest::Handler {
        // Each handler holds its own shared_ptr copy, so the TokenCheck lives as long as any route
        // that uses it, and one adapter can wrap several handlers.
        return [check, next = std::move(next)](rest::ResponseWriter& w, rest::Request& r) {
            if (errs::Error refusal = check->CheckRequest(r)) {
                // Nothing is written to w here; the error is left with the request and next is not
                // called.
                rest::SetRestHandlerError(r, refusal);
                return;
            }
            next(w, r);
        };
    };
}

namespace {

// The reverse of DecodeSegment: three bytes become four characters, and no '=' is added.
std::string Base64URL(std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // The casts to unsigned char matter where char is signed: a byte from 0x80 up would
        // otherwise be sign-extended and spoil the bits of its neighbours.
        const uint32_t v = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                           (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        // v has 24 bits, so this shift leaves at most 63 and needs no mask.
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over gives two characters, two give three: "Ma" becomes "TWE".
    if (i < data.size()) {
        uint32_t v = uint32_t{static_cast<unsigned char>(data[i])} << 16;
        if (i + 1 < data.size()) v |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        if (i + 1 < data.size()) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace

std::string MintHS256(std::string_view claimsJson, std::string_view key) {
    // claimsJson is encoded as given, without being parsed. The header names HS256 to agree with
    // the digest used below; HmacDigest picks by that name when the token is read back.
    const std::string input = Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URL(claimsJson);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen);
    // The MAC was taken over the same bytes that ParseToken rebuilds as signingInput. Its 32 bytes
    // become 43 characters.
    return input + "." + Base64URL(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

}  // namespace tokencheck
