#pragma once
// Secrets for the service without keeping any in the program: the RSA key pair in PEM files, the
// symmetric OLTA key stored wrapped under the RSA public key, and the database credentials stored
// in the configuration tree encrypted with the OLTA key (or given in plain through the
// environment). Nothing secret is ever logged; only lengths and error texts.

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errs/errs.h"
#include "zkstore/zkstore.h"

// Not `crypt`: that name is taken by crypt(3), which <unistd.h> declares.
namespace crypto {

// An OpenSSL key; freed with the last copy.
using PKey = std::shared_ptr<EVP_PKEY>;

inline constexpr std::string_view kDefaultCertsDir = "/etc/opt/tessaly/olta/certs";
inline constexpr std::string_view kFallbackCertsDir = "/certs";
// Overrides the default certificate directory when set and not empty.
inline constexpr const char* kCertsDirEnv = "OLTA_CERTS_DIR";
inline constexpr std::string_view kPrivateKeyFile = "/eprivatekey.pem";
inline constexpr std::string_view kPublicKeyFile = "/epublickey.pem";
// Relative to the working directory.
inline constexpr std::string_view kEncOLTAKeyFile = ".creds/.encOLTAKey";

// The configuration-store operations this module needs; tests replace them with an in-memory map.
struct ConfigSource {
    std::function<errs::Result<std::string>(std::string_view)> getParam;
    std::function<errs::Error(std::string_view, std::string_view)> setParam;
    std::function<errs::Result<zkstore::ServerKey>(std::string_view)> getServerKey;
};

// The operations of the ZooKeeper store.
ConfigSource StoreConfigSource();

// The certificate directory: `dir` if not empty, else $OLTA_CERTS_DIR if not empty, else the
// default directory if it can be stat'ed, else "/certs".
std::string CertsDir(std::string_view dir);

// The PKCS #1 RSA keys of the first PEM block of the key files; failures are ErrConfigWriteFailed.
errs::Result<PKey> ReadPrivateFromKeyFiles(std::string_view dir = {});
errs::Result<PKey> ReadPublicFromKeyFiles(std::string_view dir = {});

// RSA-OAEP (SHA-256, empty label) decryption of a wrapped key with the private key of the default
// certificate directory, read on first use and kept.
errs::Result<std::string> UnwrapOLTAKey(std::string_view wrapped);

// AES-GCM opening of ciphertext || 16-byte tag || 12-byte nonce; the key length picks AES-128/192/256.
errs::Result<std::string> DecryptGCM(std::string_view data, std::string_view key);

// Loads the OLTA key once per process; later calls report success.
errs::Error InitOLTAKeys();
// The loaded OLTA key's bytes; empty until InitOLTAKeys succeeds.
std::string OLTAKey();
// Whether InitOLTAKeys has been called.
bool OLTAInitAttempted();

// The plain text of a value encrypted with the OLTA key.
errs::Result<std::string> DecryptWithOLTAEncKeyStr(std::string_view value);
// The decrypted value of a configuration parameter.
errs::Result<std::string> GetEncryptedFromZK(std::string_view name);

struct DBSecureInfo {
    std::string secure;  // "yes" asks for TLS
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};
errs::Result<DBSecureInfo> GetDBSecureInfo();

// Corrects paths left by older installations ("olta_prefixes/letc_olta" becomes "olta") and
// stores the correction back under `paramName`.
std::string FixPath(std::string_view path, std::string_view paramName);

errs::Result<std::string> GetDBConnParam();

struct DBCreds {
    std::string address;
    std::string user;
    std::string password;
};
// From the configuration tree when "dburi" is set, else from DB_URI, DB_USER and DB_PASS. On
// failure the values read so far come back with the error.
errs::Result<DBCreds> GetDBCreds();

// The service's own TLS files, each relative to the working directory if it exists there, else
// under /etc/opt/tessaly/olta/ if it exists there, else the relative path (which then fails).
struct TLSFiles {
    std::string ca;    // certs/rootCAs/SSCert.pem
    std::string cert;  // certs/servercert.pem
    std::string key;   // certs/serverkey.pem
};
TLSFiles ServiceTLSFiles();

errs::Result<std::string> ReadWholeFile(const std::string& path);
// The number of PEM certificates in a text.
int CountPEMCertificates(std::string_view pem);
// Loads a PEM certificate and a PEM private key and checks that they belong together.
errs::Error CheckKeyPair(const std::string& certFile, const std::string& keyFile);

// Test seams: the store operations, and a return to the state before any key was read.
void SetConfigSourceForTesting(ConfigSource source);
void ResetForTesting();

}  // namespace crypto
