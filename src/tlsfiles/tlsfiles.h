#pragma once
// The PEM files that several modules open: the service's own TLS identity and the checks made on
// certificate and key files before a client is set up with them.

#include <string>
#include <string_view>

#include "errs/errs.h"

namespace tlsfiles {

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
errs::Error CheckKeyPairPem(std::string_view certPem, std::string_view keyPem);

}  // namespace tlsfiles
