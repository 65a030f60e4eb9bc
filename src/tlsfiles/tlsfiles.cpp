/*
 * Picks the paths of the service's PEM files, reads files into memory, and uses OpenSSL to count
 * certificates and match a certificate with a private key. CheckKeyPair loads both files through
 * ReadWholeFile and leaves the comparison to CheckKeyPairPem. No state is kept between calls, and
 * the two functions that call OpenSSL empty the thread's error queue before returning.
 */
#include "tlsfiles/tlsfiles.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tlsfiles {

errs::Result<std::string> ReadWholeFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {{}, errs::Errorf("open %s: %s", path, std::strerror(errno))};
    std::string data;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    // errno is saved next because fclose may change it.
    const bool failed = std::ferror(f) != 0;
    const int readErrno = errno;
    std::fclose(f);
    if (failed) return {{}, errs::Errorf("read %s: %s", path, std::strerror(readErrno))};
    return {std::move(data), {}};
}

namespace {

std::string ChooseFile(const std::string& relative, const std::string& absolute) {
    struct stat st {};
    // Only ENOENT counts as missing. A file that stat cannot reach for another reason, such as
    // EACCES, keeps its place in the choice, so the later open reports the real cause.
    const bool relativeMissing = ::stat(relative.c_str(), &st) != 0 && errno == ENOENT;
    const bool absoluteMissing = ::stat(absolute.c_str(), &st) != 0 && errno == ENOENT;
    return relativeMissing && !absoluteMissing ? absolute : relative;
}

}  // namespace

TLSFiles ServiceTLSFiles() {
    return {ChooseFile("certs/rootCAs/SSCert.pem", "/etc/opt/tessaly/olta/certs/rootCAs/SSCert.pem"),
            ChooseFile("certs/servercert.pem", "/etc/opt/tessaly/olta/certs/servercert.pem"),
            ChooseFile("certs/serverkey.pem", "/etc/opt/tessaly/olta/certs/serverkey.pem")};
}

int CountPEMCertificates(std::string_view pem) {
    int certs = 0;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The loop ends at the end of the text or at the first certificate that does not parse, so
    // later ones are not counted. PEM blocks of other kinds are skipped.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ++certs;
        X509_free(x);
    }
    BIO_free(bio);
    // The read that ends the loop leaves an error in the queue, which a later OpenSSL call on this
    // thread could mistake for its own.
    ERR_clear_error();
    return certs;
}

errs::Error CheckKeyPair(const std::string& certFile, const std::string& keyFile) {
    auto [certPem, certErr] = ReadWholeFile(certFile);
    if (certErr) return certErr;
    auto [keyPem, keyErr] = ReadWholeFile(keyFile);
    if (keyErr) return keyErr;
    return CheckKeyPairPem(certPem, keyPem);
}

errs::Error CheckKeyPairPem(std::string_view certPem, std::string_view keyPem) {
    BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    // Only the first certificate is read, so in a chain file the one that belongs to the key must
    // come first.
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    errs::Error err;
    if (cert == nullptr) {
        err = errs::NewText("tls: failed to find any PEM data in certificate input");
    } else if (key == nullptr) {
        err = errs::NewText("tls: failed to find any PEM data in key input");
    } else if (X509_check_private_key(cert, key) != 1) {
        err = errs::NewText("tls: private key does not match public key");
    }
    // Both free functions accept null, so a failed parse needs no path of its own.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    ERR_clear_error();
    return err;
}

}  // namespace tlsfiles
