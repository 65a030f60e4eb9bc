// The token check, fed three ways; the first byte picks the way (its value modulo 3, so the seed
// files start with '0', '1' or '2'):
//   0  the rest is a compact token for ParseToken;
//   1  the rest is "HEADER\nCLAIMS", signed here under the installed key with the digest the second
//      byte picks, so that the checks after the signature are reached too;
//   2  the rest is "AUTHORIZATION\nQUERY\nBODY" of a POST, the second byte saying whether the body
//      is a form; ExtractToken, then ParseToken on what it found.
// Whatever ParseToken accepts must be refused once the key is another one.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rest/rest.h"
#include "tokencheck/tokencheck.h"

namespace {

namespace http = boost::beast::http;

const std::string kKey = "fuzz-product-key-\x01\xfe";
const std::string kOtherKey = "another-product-key";

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
    std::string shown;
    for (const char c : detail) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            shown += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            shown += hex;
        }
    }
    std::fprintf(stderr, "token: %.*s: %s\n", static_cast<int>(what.size()), what.data(), shown.c_str());
    std::abort();
}

std::string B64Url(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : in) {
        acc = (acc << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

std::string Sign(std::string_view header, std::string_view claims, const EVP_MD* md) {
    const std::string input = B64Url(header) + "." + B64Url(claims);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(md, kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &macLen);
    return input + "." + B64Url(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

// Splits off the text up to the first newline.
std::string_view Next(std::string_view& rest) {
    const auto nl = rest.find('\n');
    const std::string_view part = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return part;
}

errs::Error Parse(std::string_view token) {
    auto [claims, err] = tokencheck::ParseToken(token, kKey);
    if (err) return err;
    auto [_, otherErr] = tokencheck::ParseToken(token, kOtherKey);
    if (!otherErr) Fail("a token is accepted under two keys", token);
    if (otherErr.Text() != "signature is invalid")
        Fail("wrong key refused for another reason", otherErr.Text());
    return {};
}

void SignedToken(uint8_t digest, std::string_view rest) {
    const std::string_view header = Next(rest);
    static const EVP_MD* const kDigests[] = {EVP_sha256(), EVP_sha384(), EVP_sha512()};
    const std::string token = Sign(header, rest, kDigests[digest % 3]);
    const errs::Error err = Parse(token);
    // The token is well formed by construction: only its contents may be refused.
    if (err && (err.Text() == "token contains an invalid number of segments" ||
                err.Text().starts_with("illegal base64 data"))) {
        Fail("a well-formed token is refused as malformed", err.Text());
    }
}

void FromRequest(uint8_t flags, std::string_view rest) {
    const std::string_view authorization = Next(rest);
    const std::string_view query = Next(rest);
    rest::Request r;
    r.method = "POST";
    r.path = "/api/v2/collector/detaileddata";
    r.rawQuery = std::string(query);
    r.target = r.path + "?" + r.rawQuery;
    r.body = std::string(rest);
    if (!authorization.empty() || (flags & 2) != 0) r.header.set(http::field::authorization, authorization);
    if ((flags & 1) != 0) r.header.set(http::field::content_type, "application/x-www-form-urlencoded");

    auto [token, err] = tokencheck::ExtractToken(r);
    // What the header holds once stored: the fields trim surrounding blanks, as the parser does.
    const std::string_view stored = r.header[http::field::authorization];
    if (!stored.empty()) {
        // A non-empty header is the only source, with at most its "Bearer " taken off.
        if (err) Fail("a present Authorization header gave no token", stored);
        if (token != stored && (stored.size() < 7 || token != stored.substr(7))) {
            Fail("token is not the header's", token);
        }
    }
    if (err) return;
    // "Bearer " alone leaves an empty token, which the parser then refuses; a parameter must not.
    if (stored.empty() && token.empty()) Fail("an empty parameter was taken as a token", r.target);
    (void)Parse(token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (data[0] % 3) {
        case 0:
            (void)Parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
            break;
        case 1:
            SignedToken(data[1], rest);
            break;
        default:
            FromRequest(data[1], rest);
            break;
    }
    return 0;
}
