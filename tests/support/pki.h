#pragma once
// A certificate authority made in memory when a test starts, with leaf certificates for servers and
// clients, so that no certificate that can expire lives in the repository.

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct PemPair {
    std::string cert;
    std::string key;  // PKCS#8
};

class TestPKI {
  public:
    // A fresh self-signed CA (EC P-256, CN = caName), valid from an hour ago for two days.
    explicit TestPKI(std::string caName = "collector test CA");
    ~TestPKI();
    TestPKI(TestPKI&&) noexcept;
    TestPKI& operator=(TestPKI&&) noexcept;

    const std::string& CaPem() const { return caPem_; }
    // A leaf under this CA with a new key: subject CN = cn, subjectAltName from entries such as
    // "DNS:localhost" or "IP:127.0.0.1", usable as both a TLS server and a TLS client.
    PemPair Issue(const std::string& cn, const std::vector<std::string>& sans) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string caPem_;
};

// Lays out the files the service reads its TLS material from: dir/certs/rootCAs/SSCert.pem (the
// CA), dir/certs/servercert.pem and dir/certs/serverkey.pem (the service's own pair), creating the
// directories.
void WriteServiceCerts(const std::string& dir, const std::string& caPem, const PemPair& identity);

}  // namespace testsupport
