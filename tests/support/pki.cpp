/*
 * Builds a throwaway certificate authority with OpenSSL and signs leaf certificates under it. The
 * TestPKI constructor makes the CA key and certificate, and Issue later signs each leaf with that
 * same key, which stays in memory inside Impl. Both paths start from NewKey and NewCert, then fill
 * in issuer, validity and extensions, and sign last, because the signature covers everything set
 * before it. Results leave as PEM text, which WriteServiceCerts can put on disk, and failures
 * surface as std::runtime_error.
 */
#include "support/pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

// A broken PKI would make every test that uses it fail for an unrelated-looking reason, so stop
// at the first OpenSSL failure and say which step it was.
void Check(bool ok, const char* what) {
    if (ok) return;
    char reason[256] = "";
    // ERR_get_error takes the oldest queued error, usually the root cause. The rest are then
    // cleared so that they can't be reported against a later step.
    ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
    ERR_clear_error();
    throw std::runtime_error(std::string("test PKI: ") + what + ": " + reason);
}

// P-256 rather than RSA: a key costs well under a millisecond, so every fixture can have its own.
KeyPtr NewKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "generating a key");
    return key;
}

// Random 127-bit serials: two leaves of one CA must never share a serial, or a verifier that caches
// by issuer and serial could confuse them.
void SetRandomSerial(X509* cert) {
    std::unique_ptr<BIGNUM, Free> bn(BN_new());
    Check(bn && BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "making a serial");
    // Writes into the serial the certificate already owns, so there is no new ASN1_INTEGER to
    // free.
    Check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr, "setting the serial");
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells "hash" whose public key to digest and "keyid" whose identifier to copy.
    // The subject's key must therefore be set before this is called.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    Check(ext != nullptr, OBJ_nid2sn(nid));
    // X509_add_ext stores a copy, so ext is still freed here; -1 appends it after the existing
    // extensions.
    Check(X509_add_ext(cert, ext.get(), -1) == 1, OBJ_nid2sn(nid));
}

// Leaves issuer, validity, extensions and signature to the caller, since those differ between the
// CA and a leaf.
CertPtr NewCert(const std::string& cn, EVP_PKEY* key) {
    CertPtr cert(X509_new());
    Check(cert != nullptr, "allocating a certificate");
    Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the version");
    SetRandomSerial(cert.get());
    // This points into the certificate, so adding the entry edits the subject in place and name
    // must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1,
          "setting the subject");
    Check(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");
    return cert;
}

std::string CertToPem(X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    Check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer and has no terminating null, so the text is copied by
    // length before the BIO is freed.
    return std::string(data, static_cast<size_t>(n));
}

std::string KeyToPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, so it loads without a passphrase.
    Check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only at that point is still caught by the
    // check below.
    out.close();
    if (!out) throw std::runtime_error("test PKI: cannot write " + path.string());
}

}  // namespace

struct TestPKI::Impl {
    KeyPtr key;
    CertPtr cert;
};

TestPKI::TestPKI(std::string caName) : impl_(std::make_unique<Impl>()) {
    impl_->key = NewKey();
    impl_->cert = NewCert(caName, impl_->key.get());
    X509* ca = impl_->cert.get();
    // Issuer equal to subject is what marks the certificate as self-issued.
    Check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1, "setting the issuer");
    // An hour of slack before now, so that a verifier whose clock is a little behind still accepts it.
    Check(X509_gmtime_adj(X509_getm_notBefore(ca), -60 * 60) != nullptr, "setting notBefore");
    // Counted from now, not from notBefore: 172800 seconds ahead, which makes the whole window 49
    // hours.
    Check(X509_gmtime_adj(X509_getm_notAfter(ca), 2 * 24 * 60 * 60) != nullptr, "setting notAfter");
    AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Leaves need this identifier: "keyid:always" in Issue copies it from the CA and fails if it
    // is absent.
    AddExtension(ca, ca, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's length, hence > 0 where other calls are compared with 1.
    Check(X509_sign(ca, impl_->key.get(), EVP_sha256()) > 0, "signing the CA");
    caPem_ = CertToPem(ca);
}

// Defaulted here because unique_ptr needs Impl to be complete to destroy it. A moved-from TestPKI
// has a null impl_, so Issue must not be called on it.
TestPKI::~TestPKI() = default;
TestPKI::TestPKI(TestPKI&&) noexcept = default;
TestPKI& TestPKI::operator=(TestPKI&&) noexcept = default;

PemPair TestPKI::Issue(const std::string& cn, const std::vector<std::string>& sans) const {
    KeyPtr key = NewKey();
    CertPtr cert = NewCert(cn, key.get());
    X509* ca = impl_->cert.get();
    X509* leaf = cert.get();
    Check(X509_set_issuer_name(leaf, X509_get_subject_name(ca)) == 1, "setting the issuer");
    // The CA's own window, so that the leaf never outlives the certificate it chains to.
    Check(X509_set1_notBefore(leaf, X509_get0_notBefore(ca)) == 1, "setting notBefore");
    Check(X509_set1_notAfter(leaf, X509_get0_notAfter(ca)) == 1, "setting notAfter");
    AddExtension(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(leaf, ca, NID_key_usage, "critical,digitalSignature,keyAgreement");
    AddExtension(leaf, ca, NID_ext_key_usage, "serverAuth,clientAuth");
    AddExtension(leaf, ca, NID_subject_key_identifier, "hash");
    AddExtension(leaf, ca, NID_authority_key_identifier, "keyid:always");
    if (!sans.empty()) {
        std::string joined;
        for (const auto& san : sans) joined += (joined.empty() ? "" : ",") + san;
        AddExtension(leaf, ca, NID_subject_alt_name, joined);
    }
    // Signed with the CA's key, while the certificate carries the leaf's own public key.
    Check(X509_sign(leaf, impl_->key.get(), EVP_sha256()) > 0, "signing a leaf");
    return PemPair{CertToPem(leaf), KeyToPem(key.get())};
}

void WriteServiceCerts(const std::string& dir, const std::string& caPem, const PemPair& identity) {
    namespace fs = std::filesystem;
    const fs::path certs = fs::path(dir) / "certs";
    fs::create_directories(certs / "rootCAs");
    WriteFile(certs / "rootCAs" / "SSCert.pem", caPem);
    WriteFile(certs / "servercert.pem", identity.cert);
    WriteFile(certs / "serverkey.pem", identity.key);
    // Replaces the mode with 0600, leaving the key readable and writable by its owner alone.
    fs::permissions(certs / "serverkey.pem", fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace testsupport
