#pragma once
// Tokens for the tests of the token check, minted here rather than by the code under test so that
// a fault in the service's own minting or parsing cannot cancel itself out.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// The product key the tests install as the key source; not valid UTF-8 on purpose.
inline const std::string kTokenKey = "product-key-\x01\x02\xff-bytes";

// Unpadded base64url, as tokens carry their segments.
std::string B64Url(std::string_view in);

// A compact token with an HMAC signature over whatever header and claims it is given.
std::string Mint(std::string_view header, std::string_view claims, std::string_view key = kTokenKey,
                 const EVP_MD* md = EVP_sha256());

std::string HS256(std::string_view claims, std::string_view key = kTokenKey);

// A genuine RS256 token under an RSA key made once per process.
std::string RS256(std::string_view claims);

// That RSA key's public half in PEM, the classic HMAC secret of a key-confusion attack.
std::string RsaPublicPem();

// `"name":<now + offset>`, a time claim in whole seconds.
std::string At(std::string_view name, int64_t offset);

// Claims of a token valid for the next hour with this type and role.
std::string Claims(std::string_view type, std::string_view roles);

}  // namespace testsupport
