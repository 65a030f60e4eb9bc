/*
 * Recovers the service's secrets: an RSA private key read from disk unwraps the OLTA key, and that
 * key then opens AES-GCM values such as the stored database password. InitOLTAKeys has to succeed
 * before DecryptWithOLTAEncKeyStr or GetEncryptedFromZK can return anything but an error. Keys
 * caches the private key and the OLTA key, and mu_ guards both, together with the record of
 * whether initialisation was tried; file reads, parameter lookups and decryption run outside that
 * lock. The same class also reads the database address, credentials and TLS file paths from the
 * configuration tree.
 */
#include "crypt/crypt.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "logging/logging.h"
#include "tlsfiles/tlsfiles.h"

namespace crypto {

namespace {

constexpr size_t kGCMNonceSize = 12;
constexpr size_t kGCMTagSize = 16;

// The most recent OpenSSL error text, or `fallback` when OpenSSL recorded none; clears the queue
// so that an old failure does not show up in a later message.
std::string OpenSSLError(std::string_view fallback) {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PKeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct DecoderCtxFree {
    void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};

// Clears a buffer that held key material or plaintext before it is released.
struct Scrubbed {
    std::string bytes;
    ~Scrubbed() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

struct KeyFileKind {
    std::string_view file;
    std::string_view word;  // "private" or "public", for the messages
    int selection;
};

constexpr KeyFileKind kPrivateKind{kPrivateKeyFile, "private", OSSL_KEYMGMT_SELECT_KEYPAIR};
constexpr KeyFileKind kPublicKind{kPublicKeyFile, "public", OSSL_KEYMGMT_SELECT_PUBLIC_KEY};

// OpenSSL's RSA decoder also takes PKCS #8 and SubjectPublicKeyInfo; the key files must be
// PKCS #1, whose sequence starts with integers only (private: version then modulus; public:
// modulus).
bool IsPKCS1(const unsigned char* der, long len, bool isPrivate) {
    const unsigned char* p = der;
    long itemLen = 0;
    int tag = 0;
    int cls = 0;
    // p moves past the header just read, to the content. In the result, bit 0x80 reports a parse
    // error and V_ASN1_CONSTRUCTED marks a value made of nested items.
    int r = ASN1_get_object(&p, &itemLen, &tag, &cls, len);
    if ((r & 0x80) != 0 || (r & V_ASN1_CONSTRUCTED) == 0 || tag != V_ASN1_SEQUENCE) return false;
    const unsigned char* end = p + itemLen;
    // A PKCS #8 key passes with its version integer and then fails on the algorithm sequence; a
    // SubjectPublicKeyInfo fails at once, as its first item is a sequence.
    for (int i = 0; i < (isPrivate ? 2 : 1); ++i) {
        r = ASN1_get_object(&p, &itemLen, &tag, &cls, end - p);
        if ((r & 0x80) != 0 || cls != V_ASN1_UNIVERSAL || tag != V_ASN1_INTEGER) return false;
        p += itemLen;
    }
    return true;
}

// Only the first PEM block counts, and its content must be PKCS #1 (RSAPrivateKey or
// RSAPublicKey) whatever the block's label says.
errs::Result<PKey> ReadKeyFile(std::string_view dir, const KeyFileKind& kind) {
    const logging::LogFields log{"ENCRYPT", "CRYPT", {}};
    // The two parts are joined with no separator added, so a configured directory needs a closing
    // slash unless the file name constant brings one.
    const std::string path = CertsDir(dir) + std::string(kind.file);
    const std::string word(kind.word);

    // Declared before the BIO, which reads this buffer without copying it, so the text is wiped
    // only after the BIO is gone.
    Scrubbed pem;
    {
        auto [data, err] = tlsfiles::ReadWholeFile(path);
        if (err) {
            errs::Error e = errs::New(errs::ErrConfigWriteFailed, "Failed to read " + word + " key", err);
            log.Error(e);
            return {{}, e};
        }
        pem.bytes = std::move(data);
    }

    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.bytes.data(), static_cast<int>(pem.bytes.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long derLen = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &derLen) != 1) {
        ERR_clear_error();
        errs::Error e = errs::New(errs::ErrConfigWriteFailed, "Failed to decode " + word + " key");
        log.Error(e);
        return {{}, e};
    }
    OPENSSL_free(name);
    OPENSSL_free(header);

    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", kind.selection, nullptr, nullptr));
    const unsigned char* p = der;
    size_t left = static_cast<size_t>(derLen);
    const bool pkcs1 = IsPKCS1(der, derLen, kind.selection == OSSL_KEYMGMT_SELECT_KEYPAIR);
    // The && stops at pkcs1, so a wrong structure is refused before the decoder runs. left == 0
    // rejects bytes that follow the key.
    const bool ok =
        pkcs1 && dctx && OSSL_DECODER_from_data(dctx.get(), &p, &left) == 1 && raw != nullptr && left == 0;
    // For a private key, der holds it in the clear, so it is wiped as it is freed; p points into
    // it and is not used afterwards.
    OPENSSL_clear_free(der, static_cast<size_t>(derLen));
    if (!ok) {
        // raw can be set even here, when the decoder succeeded but bytes were left over; freeing
        // null does nothing.
        EVP_PKEY_free(raw);
        errs::Error cause = errs::NewText(OpenSSLError("x509: failed to parse PKCS #1 RSA " + word + " key"));
        errs::Error e = errs::New(errs::ErrConfigWriteFailed, "Failed to parse " + word + " key", cause);
        log.Error(e);
        return {{}, e};
    }
    return {PKey(raw, EVP_PKEY_free), {}};
}

// Uses SHA-256 for both the OAEP digest and MGF1 and sets no label; whatever wrapped the value has
// to match these or decryption fails. The padding mode is set first because the OAEP settings are
// accepted only in that mode. Failures of the decryption itself share one fixed error text, with
// OpenSSL's detail dropped.
errs::Result<std::string> OAEPDecrypt(EVP_PKEY* key, std::string_view wrapped) {
    const errs::Error decryptionError = errs::NewText("crypto/rsa: decryption error");
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
        return {{}, errs::NewText(OpenSSLError("crypto/rsa: cannot set up OAEP"))};
    }
    const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
    size_t outLen = 0;
    // Asks only for the room needed, which may be more than the plaintext takes; the second call
    // sets outLen to the true length, and the result is cut to it.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, wrapped.size()) <= 0) {
        ERR_clear_error();
        return {{}, decryptionError};
    }
    Scrubbed out;
    out.bytes.resize(outLen);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.bytes.data()), &outLen, in,
                         wrapped.size()) <= 0) {
        ERR_clear_error();
        return {{}, decryptionError};
    }
    return {out.bytes.substr(0, outLen), {}};
}

const EVP_CIPHER* GCMCipherForKey(size_t keyLen) {
    switch (keyLen) {
        case 16:
            return EVP_aes_128_gcm();
        case 24:
            return EVP_aes_192_gcm();
        case 32:
            return EVP_aes_256_gcm();
        default:
            return nullptr;
    }
}

errs::Error AuthenticationFailed() { return errs::NewText("cipher: message authentication failed"); }

// Opens ciphertext||tag under key and nonce; false when the tag does not match.
bool OpenGCM(const EVP_CIPHER* cipher, std::string_view key, std::string_view nonce, std::string_view sealed,
             std::string& plain) {
    // sealed must hold at least the 16 tag bytes, which DecryptGCM checks, or the subtraction
    // would wrap around. With 48 bytes, the first 32 are ciphertext and the last 16 the tag.
    const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGCMTagSize);
    std::string tag(sealed.substr(sealed.size() - kGCMTagSize));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    plain.resize(ciphertext.size() + 16);
    int n = 0;
    int fin = 0;
    // The order matters: the cipher is chosen first, the nonce length is set before key and nonce
    // are supplied, and the tag must be in place before EVP_DecryptFinal_ex, which is the call
    // that checks it.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ==
            1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                          reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) == 1;
    ERR_clear_error();
    if (!ok) {
        // EVP_DecryptUpdate may already have written plaintext that then failed authentication, so
        // it is wiped and does not reach the caller.
        OPENSSL_cleanse(plain.data(), plain.size());
        plain.clear();
        return false;
    }
    plain.resize(static_cast<size_t>(n + fin));
    return true;
}

// Where the wrapped OLTA key is kept when the configuration tree has none.
std::string ReadEncOLTAKeyFile() {
    auto [data, err] = tlsfiles::ReadWholeFile(std::string(kEncOLTAKeyFile));
    return err ? std::string() : std::move(data);
}

}  // namespace

std::string CertsDir(std::string_view dir) {
    // A configured directory is taken without checking that it exists; only the default is tested,
    // and if stat fails for any reason the fallback is returned.
    if (!dir.empty()) return std::string(dir);
    struct stat sb {};
    if (::stat(std::string(kDefaultCertsDir).c_str(), &sb) == 0) return std::string(kDefaultCertsDir);
    return std::string(kFallbackCertsDir);
}

errs::Result<PKey> ReadPrivateFromKeyFiles(std::string_view dir) { return ReadKeyFile(dir, kPrivateKind); }

errs::Result<PKey> ReadPublicFromKeyFiles(std::string_view dir) { return ReadKeyFile(dir, kPublicKind); }

// params is kept by reference and must outlive this object.
Keys::Keys(config::KeySettings settings, config::ParamSource& params, WrappedKeySource serverKeys)
    : settings_(std::move(settings)), params_(params), serverKeys_(std::move(serverKeys)) {}

Keys::~Keys() {
    if (!oltaKey_.empty()) OPENSSL_cleanse(oltaKey_.data(), oltaKey_.size());
}

// Reads the key file outside the lock, so two first callers may both read it; the second check
// keeps whichever key was stored first, and both return that one. A failed read is not remembered,
// so the next call tries again.
errs::Result<PKey> Keys::LoadedPrivateKey() {
    {
        std::lock_guard lock(mu_);
        if (privateKey_) return {privateKey_, {}};
    }
    auto [key, err] = ReadPrivateFromKeyFiles(settings_.certsDir);
    if (err) return {{}, err};
    std::lock_guard lock(mu_);
    if (!privateKey_) privateKey_ = key;
    return {privateKey_, {}};
}

// Finds the wrapped OLTA key: the server-key node named by $UUID, else the "oltakey" parameter;
// an empty one in either place sends the search to the file.
errs::Result<std::string> Keys::FindWrappedOLTAKey() {
    const logging::LogFields log{"ENCRYPT", "CRYPT", {}};
    const std::string& uuid = settings_.uuid;
    if (!uuid.empty()) {
        auto [node, err] = serverKeys_(uuid);
        // With a UUID set, a failed lookup or a missing node is final: neither the parameter nor
        // the file is tried. Only a node that exists but is empty leads to the file.
        if (err || !node.exists) {
            log.Errorf("Failed to get oltaKey from zookeeper:%v", err);
            return {{}, err ? err : errs::NewText("Failed to get oltaKey from zookeeper.")};
        }
        if (node.data.empty()) {
            log.Errorf("Failed to get oltaKey from zookeeper, reading from file");
            return {ReadEncOLTAKeyFile(), {}};
        }
        return {std::move(node.data), {}};
    }
    auto [value, err] = params_.GetConfigParam("oltakey");
    if (err) {
        log.Errorf("Failed to get oltaKey from zookeeper:%v", err);
        return {{}, err};
    }
    if (value.empty()) {
        log.Errorf("Failed to get oltaKey from zookeeper, reading from file");
        return {ReadEncOLTAKeyFile(), {}};
    }
    return {std::move(value), {}};
}

// Takes wrapped as raw bytes, without any text decoding, and does not store the result;
// InitOLTAKeys does that.
errs::Result<std::string> Keys::UnwrapOLTAKey(std::string_view wrapped) {
    auto [key, err] = LoadedPrivateKey();
    if (err) return {{}, err};
    auto [plain, decErr] = OAEPDecrypt(key.get(), wrapped);
    if (decErr) {
        errs::Error e = errs::New(errs::ErrInternalError, "Failed to decrypt oltaKey", decErr);
        logging::LogFields{"AUTH", "CRYPT", e}.Error(e);
        return {{}, e};
    }
    return {std::move(plain), {}};
}

// Expects the ciphertext, then the 16-byte tag, then the 12-byte nonce at the very end. In 60
// bytes of data, the ciphertext is bytes 0 to 31, the tag 32 to 47 and the nonce 48 to 59. The key
// length is checked first; then fewer than 16 bytes counts as too short, 16 to 27 as failed
// authentication, and from 28 on the data goes to OpenGCM.
errs::Result<std::string> DecryptGCM(std::string_view data, std::string_view key) {
    const logging::LogFields log{"DATA", "CRYPT", {}};
    log.Debugf("Before Decrypt: %d\n", data.size());
    log.Debugf("Key: %d\n", key.size());

    const EVP_CIPHER* cipher = GCMCipherForKey(key.size());
    if (cipher == nullptr) return {{}, errs::Errorf("crypto/aes: invalid key size %d", key.size())};
    if (data.size() < kGCMTagSize) {
        return {{}, errs::New(errs::ErrInternalError, "Failed to decrypt, ciphertext too short")};
    }
    // Too short for a tag after the nonce: nothing to authenticate.
    std::string plain;
    if (data.size() < kGCMNonceSize + kGCMTagSize ||
        !OpenGCM(cipher, key, data.substr(data.size() - kGCMNonceSize),
                 data.substr(0, data.size() - kGCMNonceSize), plain)) {
        errs::Error err = AuthenticationFailed();
        log.Errorf("Failed to decrypt : %v\n", err);
        return {{}, err};
    }
    return {std::move(plain), {}};
}

// A repeat call after success does no new lookup, while one after a failed search or unwrap runs
// it all again, because oltaKey_ is still empty.
errs::Error Keys::InitOLTAKeys() {
    const logging::LogFields log{"ENCRYPT", "CRYPT", {}};
    bool loaded = false;
    {
        // The lock is dropped before the search, since LoadedPrivateKey takes mu_ itself further
        // down.
        std::lock_guard lock(mu_);
        // Set before the outcome is known, so it tells that initialisation was tried, not that it
        // worked.
        initAttempted_ = true;
        loaded = !oltaKey_.empty();
    }

    errs::Error outcome;
    if (!loaded) {
        auto [wrapped, err] = FindWrappedOLTAKey();
        if (err) {
            outcome = err;
        } else if (wrapped.empty()) {
            outcome = errs::New(errs::ErrConfigNotFound, "Failed to get oltaKey from Zookeeper/file");
            log.Error(outcome);
        } else {
            auto [key, unwrapErr] = UnwrapOLTAKey(wrapped);
            outcome = unwrapErr;
            if (!unwrapErr) {
                std::lock_guard lock(mu_);
                oltaKey_ = std::move(key);
            }
        }
    }

    if (outcome) {
        errs::Error e = errs::New(errs::ErrInternalError, "Failed to get the oltaKey", outcome);
        log.Error(e);
        return e;
    }
    log.Debug("Initialized OLTA keys successfully");
    return {};
}

// Returns a copy, which the caller should wipe after use as DecryptWithOLTAEncKeyStr does; it is
// empty until InitOLTAKeys has succeeded.
std::string Keys::OLTAKey() const {
    std::lock_guard lock(mu_);
    return oltaKey_;
}

bool Keys::OLTAInitAttempted() const {
    std::lock_guard lock(mu_);
    return initAttempted_;
}

errs::Result<std::string> Keys::DecryptWithOLTAEncKeyStr(std::string_view value) const {
    Scrubbed key;
    key.bytes = OLTAKey();
    if (key.bytes.empty())
        return {{}, errs::New(errs::ErrInternalError, "Failed to decrypt the cred, nocred")};
    auto [plain, err] = DecryptGCM(value, key.bytes);
    if (err) {
        errs::Error e = errs::New(errs::ErrInternalError, "Failed to decrypt the cred", err);
        logging::LogFields{"ENCRYPT", "CRYPT", e}.Debug(e);
        return {{}, e};
    }
    return {std::move(plain), {}};
}

// An empty parameter value is an error as well, being too short to hold a tag.
errs::Result<std::string> Keys::GetEncryptedFromZK(std::string_view name) {
    auto [value, err] = params_.GetConfigParam(name);
    if (err) return {{}, err};
    return DecryptWithOLTAEncKeyStr(value);
}

// Rewrites a path under the old prefix and stores the result, so that later reads find the
// corrected value. For example, "/opt/olta_prefixes/letc_olta/certs/ca.pem" becomes
// "/opt/olta/certs/ca.pem". A path without the marker is returned as it is and causes no write.
std::string Keys::FixPath(std::string_view path, std::string_view paramName) {
    constexpr std::string_view kMarker = "olta_prefixes";
    constexpr std::string_view kOld = "olta_prefixes/letc_olta";
    constexpr std::string_view kNew = "olta";
    if (path.find(kMarker) == std::string_view::npos) return std::string(path);

    std::string fixed;
    size_t from = 0;
    for (size_t at = path.find(kOld); at != std::string_view::npos; at = path.find(kOld, from)) {
        // Copies the text between the previous match and this one, then the new name; from then
        // moves past the old name, where the next search starts.
        fixed.append(path.substr(from, at - from)).append(kNew);
        from = at + kOld.size();
    }
    fixed.append(path.substr(from));

    // A failed write is only logged; the caller still gets the corrected path.
    if (errs::Error err = params_.SetConfigParam(paramName, fixed)) {
        logging::LogFields{"OLTACONFIG", "READ", err}.Errorf("Error setting %v in zk : %v", paramName, err);
    }
    return fixed;
}

errs::Result<DBSecureInfo> Keys::GetDBSecureInfo() {
    DBSecureInfo info;
    // One row per setting, read in this order; the paths are corrected as they are read.
    struct Row {
        std::string_view param;
        std::string DBSecureInfo::*field;
        bool isPath;
        std::string_view failure;
    };
    static constexpr Row kRows[] = {
        {"dbsecure", &DBSecureInfo::secure, false, "Error obtaining Db secure flag: %v"},
        {"dbclientca", &DBSecureInfo::caFile, true, "Error obtaining Db client CA: %v"},
        {"dbclientcert", &DBSecureInfo::certFile, true, "Error obtaining Db client cert: %v"},
        {"dbclientkey", &DBSecureInfo::keyFile, true, "Error obtaining Db client key: %v"},
    };
    // The first failing read ends the loop, and info then holds only the rows read before it.
    for (const Row& row : kRows) {
        auto [value, err] = params_.GetConfigParam(row.param);
        if (err) {
            logging::LogFields{"OLTACONFIG", "READ", err}.Errorf(row.failure, err);
            return {std::move(info), err};
        }
        info.*row.field = row.isPath ? FixPath(value, row.param) : std::move(value);
    }
    return {std::move(info), {}};
}

errs::Result<std::string> Keys::GetDBConnParam() {
    auto [value, err] = params_.GetConfigParam("dbconnparam");
    if (err) {
        logging::LogFields{"DATABASE", "READ", err}.Error(err);
        return {{}, err};
    }
    return {std::move(value), {}};
}

// Chooses the source by dburi alone: an empty address or a failed read of it selects the fallback
// values, which are used as they are. In the tree the password is stored encrypted, so
// InitOLTAKeys has to have succeeded first.
errs::Result<DBCreds> Keys::GetDBCreds(const config::DbSettings& fallback) {
    const logging::LogFields dbLog{"DATABASE", "INIT", {}};
    DBCreds creds;
    errs::Error zkErr;

    auto [uri, uriErr] = params_.GetConfigParam("dburi");
    // A stored address makes the tree the only source: the environment is not a fall-back then.
    if (!uriErr && !uri.empty()) {
        creds.address = std::move(uri);
        auto [user, userErr] = params_.GetConfigParam("dbuser");
        creds.user = std::move(user);
        zkErr = userErr;
        if (!zkErr) {
            auto [password, passErr] = GetEncryptedFromZK("db_cred");
            creds.password = std::move(password);
            zkErr = passErr;
        }
        dbLog.Debug("Read DB info from ZK");
    } else {
        creds.address = fallback.uri;
        creds.user = fallback.user;
        creds.password = fallback.password;
        dbLog.Debug("Read DB info from env");
    }

    if (zkErr) {
        errs::Error e = errs::New(errs::ErrInitDBFailed, "Failed to get DB details");
        logging::LogFields{"ENCRYPT", "CRYPT", e}.Error(e);
        // The credentials go back partly filled, so the error has to be checked before they are
        // used.
        return {std::move(creds), e};
    }
    return {std::move(creds), {}};
}

}  // namespace crypto
