/*
 * Sends scan control and status requests to scanner agents over HTTP or HTTPS. A factory builds
 * the HTTP client, with TLS material read from disk unless plain HTTP is asked for, and pairs it
 * with the matching URL scheme. Each request checks the agent's address and turns it into a base
 * URL, posts a JSON body, then sorts the outcome into transport failure, refusal by status, or
 * success. Failures are logged here before they are returned, so a caller that logs them again
 * duplicates the line.
 */
#include "agentclient/agentclient.h"

#include <arpa/inet.h>

#include <cctype>

#include "logging/logging.h"
#include "tlsfiles/tlsfiles.h"

namespace agentclient {

namespace {

const logging::LogFields kModify{"CONFIG", "MODIFY", {}};
const logging::LogFields kPolicyInit{"POLICY", "INIT", {}};
const logging::LogFields kExecute{"POLICY", "EXECUTE", {}};

constexpr std::string_view kJSON = "application/json";
// The status request's body is JSON under the form type: what the agents expect.
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// Redirects count as refusals too: a 302 means the agent did not carry out the request.
bool Refused(long status) { return status >= 300 && status <= 599; }

// Accepts dot-separated labels of 1 to 63 characters, 253 in all. Characters with a meaning in a
// URL, such as '/', '@' or '?', are refused, so an address can fill only the host part. Empty
// labels fail, which rules out "a..b" and a trailing dot; underscores pass.
bool IsHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
        // A label of 0 marks the first character of a label, where a hyphen is refused. The
        // increment comes last, so only accepted characters are counted, and the 64th one fails.
        if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    return label > 0;
}

bool IsPort(std::string_view port) {
    if (port.empty()) return true;  // the scheme's own port
    // Five digits give at most 99999, so the sum below cannot overflow before the range check.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// What a status request looks like in its log line.
struct RequestView {
    // These views borrow the caller's strings, so a RequestView must not outlive the log call it
    // is built for.
    std::string_view method;
    std::string_view url;
    std::string_view contentType;
    size_t contentLength;
};
void GoFormat(gofmt::State& s, const RequestView& r) {
    s.Text(gofmt::Sprintf("&{%s %s HTTP/1.1 Content-Type:%s Content-Length:%d}", r.method, r.url,
                          r.contentType, r.contentLength),
           gofmt::MakeArg(r));
}

}  // namespace

// Reads the CA, certificate and key files under the root and builds a client from them. The first
// unreadable file ends the attempt with its name in the error, and no client is made.
errs::Result<std::unique_ptr<httpclient::Client>> InitClient(const ClientFiles& files,
                                                             httpclient::Options limits) {
    // An empty root stays empty, so the names resolve against the working directory; adding a
    // slash would turn them into absolute paths.
    const std::string root = files.root.empty() || files.root.back() == '/' ? files.root : files.root + "/";
    httpclient::TLSIdentity tls;
    const std::pair<const char*, std::string*> wanted[] = {
        {"certs/rootCAs/SSCert.pem", &tls.caPem},
        {"certs/servercert.pem", &tls.certPem},
        {"certs/serverkey.pem", &tls.keyPem},
    };
    for (const auto& [name, out] : wanted) {
        auto [text, err] = tlsfiles::ReadWholeFile(root + name);
        if (err) return {{}, errs::Errorf("Error reading file %s, err: %s", name, err)};
        *out = std::move(text);
    }
    // Replaces any identity the caller had set in the limits.
    limits.tls = std::move(tls);
    return httpclient::Client::New(std::move(limits));
}

errs::Result<std::unique_ptr<AgentClient>> NewAgentClient(bool plainHTTP, const ClientFiles& files,
                                                          httpclient::Options limits) {
    if (plainHTTP) {
        logging::Warn("All communications switched from secure(https) to insecure(http)");
        limits.tls.reset();
        auto [http, err] = httpclient::Client::New(std::move(limits));
        if (err) return {{}, err};
        return {std::make_unique<AgentClient>(std::move(http), "http://"), {}};
    }
    auto [http, err] = InitClient(files, std::move(limits));
    if (err) return {{}, err};
    return {std::make_unique<AgentClient>(std::move(http), "https://"), {}};
}

errs::Result<std::string> AgentClient::GetAgentURI(std::string_view address) const {
    std::string_view host = address;
    std::string_view rest;  // what follows the host: empty, or ":" and the port
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string_view::npos) return {{}, errs::Errorf("invalid agent address %q", address)};
        // inet_pton needs a terminated string, which a view does not promise.
        const std::string inside(address.substr(1, close - 1));
        in6_addr v6{};
        if (::inet_pton(AF_INET6, inside.c_str(), &v6) != 1) {
            return {{}, errs::Errorf("invalid IPv6 address in agent address %q", address)};
        }
        // The brackets stay in the host, since a URL needs them to tell the address's colons from
        // the port's.
        host = address.substr(0, close + 1);
        rest = address.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return {{}, errs::Errorf("invalid agent address %q", address)};
    } else {
        const size_t colon = address.find(':');
        if (colon != std::string_view::npos) {
            host = address.substr(0, colon);
            rest = address.substr(colon);
        }
        if (!IsHostName(host)) return {{}, errs::Errorf("invalid host in agent address %q", address)};
    }
    // On both paths a non-empty rest starts with ':', so dropping one character leaves the port.
    if (!rest.empty() && !IsPort(rest.substr(1)))
        return {{}, errs::Errorf("invalid port in agent address %q", address)};
    std::string uri = scheme_;
    uri += host;
    uri += rest.empty() ? std::string_view(":8000") : rest;
    return {std::move(uri), {}};
}

namespace {

// Start and stop failures share one log line, the start's wording included.
errs::Error RunControlFailed(std::string_view address, errs::ErrorT err) {
    kModify.WithStatus(err).Errorf("Error while starting scanner on %s : %v", address, err);
    return err;
}

}  // namespace

// Joins the base URL and path for start and stop. A bad address is already logged when this
// returns, so callers pass the error on untouched.
errs::Result<std::string> AgentClient::RunControlURL(std::string_view address, std::string_view path) const {
    auto [base, uriErr] = GetAgentURI(address);
    if (uriErr) {
        return {
            {},
            RunControlFailed(
                address, errs::New(errs::ErrContactingAgentFailed,
                                   gofmt::Sprintf("Error while starting scanner on : %s", address), uriErr))};
    }
    return {base + std::string(path), {}};
}

errs::Error AgentClient::StartScanRun(std::string_view address, uint32_t scannerRunID, bool incremental,
                                      json::Map<model::VolumeScanInfoRequestT> lastScannedVolumes,
                                      bool toCheckMedia, std::string mediaVolPath) const {
    const ScanRunConfig config{scannerRunID, incremental, std::move(lastScannedVolumes), toCheckMedia,
                               std::move(mediaVolPath)};
    auto [url, urlErr] = RunControlURL(address, "/api/v1/startscanrun");
    if (urlErr) return urlErr;
    kPolicyInit.Debugf("Starting scan with configuration values %v", config);
    auto [resp, sendErr] = http_->Post(url, kJSON, json::Marshal(config), false);
    if (sendErr) {
        return RunControlFailed(
            address,
            errs::New(errs::ErrContactingAgentFailed,
                      gofmt::Sprintf("Error while performing request to start scanner on : %s", address),
                      sendErr));
    }
    // Success rests on the status alone; the reply's body is not read.
    if (Refused(resp.status)) {
        errs::Error err = errs::Errorf("Falied response code for %s : status - %d", address, resp.status);
        kModify.WithStatus(err).Errorf("%s", err);
        return err;
    }
    return {};
}

errs::Error AgentClient::StopScanRun(std::string_view address, uint32_t scannerRunID) const {
    auto [url, urlErr] = RunControlURL(address, "/api/v1/stopscanrun");
    if (urlErr) return urlErr;
    const std::string message =
        gofmt::Sprintf("Error while performing request to stop scanner on : %s", address);
    ScannerStopConfig stop;
    stop.ScannerRunID = scannerRunID;
    auto [resp, sendErr] = http_->Post(url, kJSON, json::Marshal(stop), false);
    if (sendErr)
        return RunControlFailed(address, errs::New(errs::ErrContactingAgentFailed, message, sendErr));
    if (Refused(resp.status)) {
        // A 405 is reported as no running job, so a caller can tell a run that is not there from
        // an agent that failed. Another refusal, such as 500, becomes the contact error.
        errs::ErrorT err = resp.status == 405 ? errs::ErrorT(errs::ErrNoRunningJobs, message)
                                              : errs::ErrorT(errs::ErrContactingAgentFailed, message);
        kModify.WithStatus(err).Errorf("Error while stopping scanner on %s : %v", address, err);
        return err;
    }
    return {};
}

// Asks one agent for the status of one run. The error code tells how far the exchange got: agent
// not reached, reply cut short, request refused, or reply not usable.
errs::Result<AgentClient::JobStatus> AgentClient::GetJobStatusScanner(std::string_view agentName,
                                                                      std::string_view address,
                                                                      uint64_t runID) const {
    const std::string server = "server=" + std::string(agentName);
    kExecute.Debugf("Job status request: %s, runID: %d", server, runID);
    const std::string body = json::Marshal(ScannerJobStatusRequestT{runID});
    // Logs and returns in one step. The bad address and refused status branches below log in their
    // own way and so bypass it.
    const auto failed = [](errs::Error err) -> errs::Result<JobStatus> {
        kExecute.WithStatus(err).Errorf("%v", err);
        return {{}, err};
    };

    auto [base, uriErr] = GetAgentURI(address);
    if (uriErr) {
        errs::Error err =
            errs::New(errs::ErrContactingAgentFailed,
                      gofmt::Sprintf("Error generating job status request for Agent: %s", agentName), uriErr);
        kExecute.WithStatus(err).Debugf("%v", err);
        return {{}, err};
    }
    const std::string url = base + "/api/v1/scannerstatus";
    kExecute.Errorf("request URL %v, body_length = %d\n", RequestView{"POST", url, kForm, body.size()},
                    server.size());

    auto [resp, postErr] = http_->Post(url, kForm, body, true);
    // A status of 0 beside an error is taken as no response at all. With a status set, the agent
    // did answer and reading the reply failed, hence the different code below.
    if (postErr && resp.status == 0) {
        return failed(
            errs::ErrorT(errs::ErrContactingAgentFailed,
                         gofmt::Sprintf("Error sending job status request to Agent: %s with error %v",
                                        agentName, postErr)));
    }
    if (postErr) {
        return failed(errs::ErrorT(
            errs::ErrAgentResponseError,
            gofmt::Sprintf("Error reading response for job status request from Agent: %s with error %v",
                           agentName, postErr)));
    }
    // The peer error carries the agent's status and body to the caller, while the log message
    // names only the agent and status.
    if (Refused(resp.status)) {
        errs::Error peer = errs::PeerServiceErrorT(static_cast<int>(resp.status), resp.body);
        kExecute.WithStatus(peer).Errorf(
            "Agent failed to process job status request, Agent: %s with resp status %d ", agentName,
            resp.status);
        return {{}, peer};
    }
    kExecute.Debugf("\n\n\nreply-data = %s\n\n\n", resp.body);
    JobStatusResponseT answer;
    if (auto err = json::Unmarshal(resp.body, answer)) {
        return failed(errs::ErrorT(
            errs::ErrAgentResponseInvalidFormat,
            gofmt::Sprintf(
                "Error unmarshalling(JSON) response for job status request from Agent: %s with error %v",
                agentName, err)));
    }
    // A reply about another run must not pass as this one's status: asked for 42 and answered with
    // 41, the call fails and the status is dropped.
    if (answer.RunID != runID) {
        return failed(
            errs::ErrorT(errs::ErrAgentResponseInvalidFormat,
                         gofmt::Sprintf("Report bug, agent responded with incorrect run-id: %d, expected: "
                                        "%d, Agent: %s",
                                        answer.RunID, runID, agentName)));
    }
    return {{answer.RunID, std::move(answer.Status)}, {}};
}

}  // namespace agentclient
