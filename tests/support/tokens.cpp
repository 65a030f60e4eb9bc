/*
 * Builds signed JWTs directly on OpenSSL. Header and claims are each encoded by B64Url and joined
 * with a dot; that joined text is signed, by Hmac in Mint or by the RSA key in RS256, and the
 * encoded signature becomes the third segment. RS256 and RsaPublicPem share the key that RsaKey
 * holds, so the PEM matches the signatures made in the same process.
 */
#include "support/tokens.h"

#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <chrono>
#include <memory>

namespace testsupport {

namespace {

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &len);
    return std::string(reinterpret_cast<const char*>(mac), len);
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The static pointer keeps ownership; callers must not free the result.
EVP_PKEY* RsaKey() {
    static std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    return key.get();
}

}  // namespace

std::string B64Url(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    // Left-over bits are padded with zeros on the right. The single byte "M" (77) gives 77 >> 2 =
    // 19, "T", and leaves two bits; shifted left by 4 they make 16, "Q", so the result is "TQ".
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

std::string Mint(std::string_view header, std::string_view claims, std::string_view key, const EVP_MD* md) {
    const std::string input = B64Url(header) + "." + B64Url(claims);
    return input + "." + B64Url(Hmac(md, key, input));
}

std::string HS256(std::string_view claims, std::string_view key) {
    return Mint(R"({"alg":"HS256","typ":"JWT"})", claims, key);
}

std::string RsaPublicPem() {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, RsaKey());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The pointer refers to memory inside the BIO, so the text is copied before BIO_free.
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
}

std::string RS256(std::string_view claims) {
    const std::string input = B64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + B64Url(claims);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, RsaKey());
    // With no output buffer this call only reports the largest signature size; the second call
    // signs and sets the real length.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return input + "." + B64Url(sig);
}

std::string At(std::string_view name, int64_t offset) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely on the chained form.
    std::string out = "\"";
    out += name;
    out += "\":";
    out += std::to_string(Now() + offset);
    return out;
}

// Type and roles go in unescaped, so they must not contain quotes or backslashes.
std::string Claims(std::string_view type, std::string_view roles) {
    return R"({"type":")" + std::string(type) + R"(","roles":")" + std::string(roles) + R"(",)" +
           At("exp", 3600) + "," + At("iat", -60) + "}";
}

}  // namespace testsupport
