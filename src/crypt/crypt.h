#pragma once
// Secrets for the service without keeping any in the program: the RSA key pair in PEM files, the
// symmetric OLTA key stored wrapped under the RSA public key, and the database credentials stored
// in the configuration tree encrypted with the OLTA key (or given in plain through the
// environment). Nothing secret is ever logged; only lengths and error texts.

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/params.h"
#include "errs/errs.h"

// Not `crypt`: that name is taken by crypt(3), which <unistd.h> declares.
namespace crypto {

// An OpenSSL key; freed with the last copy.
using PKey = std::shared_ptr<EVP_PKEY>;

inline constexpr std::string_view kDefaultCertsDir = "/etc/opt/tessaly/olta/certs";
inline constexpr std::string_view kFallbackCertsDir = "/certs";
inline constexpr std::string_view kPrivateKeyFile = "/eprivatekey.pem";
inline constexpr std::string_view kPublicKeyFile = "/epublickey.pem";
// Relative to the working directory.
inline constexpr std::string_view kEncOLTAKeyFile = ".creds/.encOLTAKey";

// A wrapped product key as the configuration tree keeps it under a server's name.
struct WrappedKey {
    bool exists = false;
    std::string data;
};
using WrappedKeySource = std::function<errs::Result<WrappedKey>(std::string_view name)>;

// The certificate directory: `dir` if not empty, else the default directory if it can be stat'ed,
// else "/certs".
std::string CertsDir(std::string_view dir);

// The PKCS #1 RSA keys of the first PEM block of the key files; failures are ErrConfigWriteFailed.
errs::Result<PKey> ReadPrivateFromKeyFiles(std::string_view dir = {});
errs::Result<PKey> ReadPublicFromKeyFiles(std::string_view dir = {});

// AES-GCM opening of ciphertext || 16-byte tag || 12-byte nonce; the key length picks AES-128/192/256.
errs::Result<std::string> DecryptGCM(std::string_view data, std::string_view key);

struct DBSecureInfo {
    std::string secure;  // "yes" asks for TLS
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

struct DBCreds {
    std::string address;
    std::string user;
    std::string password;
};

// The product key and what is read with it. One per process in the service; the key, once
// loaded, is kept for the life of the object.
class Keys {
  public:
    // `params` and `serverKeys` must outlive the object.
    Keys(config::KeySettings settings, config::ParamSource& params, WrappedKeySource serverKeys);
    ~Keys();
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    // RSA-OAEP (SHA-256, empty label) decryption of a wrapped key with the private key of the
    // certificate directory, read on first use and kept.
    errs::Result<std::string> UnwrapOLTAKey(std::string_view wrapped);
    // Loads the OLTA key; once loaded, later calls report success.
    errs::Error InitOLTAKeys();
    // The loaded OLTA key's bytes; empty until InitOLTAKeys succeeds.
    std::string OLTAKey() const;
    // Whether InitOLTAKeys has been called.
    bool OLTAInitAttempted() const;
    // The plain text of a value encrypted with the OLTA key.
    errs::Result<std::string> DecryptWithOLTAEncKeyStr(std::string_view value) const;
    // The decrypted value of a configuration parameter.
    errs::Result<std::string> GetEncryptedFromZK(std::string_view name);
    errs::Result<DBSecureInfo> GetDBSecureInfo();
    // Corrects paths left by older installations ("olta_prefixes/letc_olta" becomes "olta") and
    // stores the correction back under `paramName`.
    std::string FixPath(std::string_view path, std::string_view paramName);
    errs::Result<std::string> GetDBConnParam();
    // From the configuration tree when "dburi" is set, else from the fall-back (DB_URI, DB_USER
    // and DB_PASS). On failure the values read so far come back with the error.
    errs::Result<DBCreds> GetDBCreds(const config::DbSettings& fallback);

  private:
    errs::Result<PKey> LoadedPrivateKey();
    errs::Result<std::string> FindWrappedOLTAKey();

    const config::KeySettings settings_;
    config::ParamSource& params_;
    const WrappedKeySource serverKeys_;
    mutable std::mutex mu_;
    PKey privateKey_;  // read on the first unwrap, then kept
    std::string oltaKey_;
    bool initAttempted_ = false;
};

}  // namespace crypto
