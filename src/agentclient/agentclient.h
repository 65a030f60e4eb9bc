#pragma once
// The collector's client towards the scanner agents: start a scan run, stop it, ask for its status.
// HTTPS with mutual certificates unless plain HTTP was chosen at start-up.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errs/errs.h"
#include "httpclient/httpclient.h"
#include "json/json.h"
#include "model/records.h"

namespace agentclient {

// Body of a start request.
struct ScanRunConfig {
    uint32_t ScannerRunID = 0;
    bool IsIncremental = false;
    // Keyed by volume id; null when the agent had no previous run.
    json::Map<model::VolumeScanInfoRequestT> LastScannedVolumes;
    bool ToCheckMedia = false;
    std::string MediaVolPath;

    JSON_FIELDS(ScanRunConfig, JSON_FIELD(ScannerRunID, "scannerrunid"),
                JSON_FIELD(IsIncremental, "incrementalscan"),
                JSON_FIELD(LastScannedVolumes, "lastScannedVolumes"),
                JSON_FIELD(ToCheckMedia, "tocheckmedia"), JSON_FIELD(MediaVolPath, "mediavolpath"))
};

// Body of a stop request.
struct ScannerStopConfig {
    uint32_t ScannerRunID = 0;
    std::string Trigger = "stop";

    JSON_FIELDS(ScannerStopConfig, JSON_FIELD(ScannerRunID, "scannerrunid"), JSON_FIELD(Trigger, "trigger"))
};

// Body of a status request.
struct ScannerJobStatusRequestT {
    uint64_t RunID = 0;

    JSON_FIELDS(ScannerJobStatusRequestT, JSON_FIELD(RunID, "runId"))
};

// An agent's answer to a status request.
struct JobStatusResponseT {
    uint64_t RunID = 0;
    std::string Status;

    bool IsRunning() const { return Status == "running"; }

    JSON_FIELDS(JobStatusResponseT, JSON_FIELD(RunID, "runId"), JSON_FIELD(Status, "status"))
};

// Where the client's TLS files are: under root (the working directory when empty), at the paths
// the product installs them.
struct ClientFiles {
    std::string root;
};

// The HTTPS client: trusts only certs/rootCAs/SSCert.pem and presents certs/servercert.pem with
// certs/serverkey.pem. The limits of `limits` are kept; its TLS part is replaced.
errs::Result<std::unique_ptr<httpclient::Client>> InitClient(const ClientFiles& files,
                                                             httpclient::Options limits);

class AgentClient {
  public:
    // scheme is "https://" or "http://", matching the client.
    AgentClient(std::unique_ptr<httpclient::Client> http, std::string scheme)
        : http_(std::move(http)), scheme_(std::move(scheme)) {}

    // The base URL of an agent address ("host" or "host:port"); "host" gets port 8000. The host
    // must be a host name, an IPv4 address or a bracketed IPv6 address and the port empty or 1 to
    // 65535: the address is stored text, and anything else could take the request elsewhere.
    errs::Result<std::string> GetAgentURI(std::string_view address) const;

    errs::Error StartScanRun(std::string_view address, uint32_t scannerRunID, bool incremental,
                             json::Map<model::VolumeScanInfoRequestT> lastScannedVolumes, bool toCheckMedia,
                             std::string mediaVolPath) const;
    // ErrNoRunningJobs when the agent answers that it runs nothing.
    errs::Error StopScanRun(std::string_view address, uint32_t scannerRunID) const;

    struct JobStatus {
        uint64_t runID = 0;
        std::string status;
    };
    // A failure returns run id 0 and an empty status.
    errs::Result<JobStatus> GetJobStatusScanner(std::string_view agentName, std::string_view address,
                                                uint64_t runID) const;

    // Abandons calls in flight and fails later ones: shutdown must not wait on an agent.
    void Cancel() { http_->Cancel(); }
    const std::string& Scheme() const { return scheme_; }

  private:
    // The URL of a run-control path on the agent; a bad address is logged as a failed start or stop.
    errs::Result<std::string> RunControlURL(std::string_view address, std::string_view path) const;
    std::unique_ptr<httpclient::Client> http_;
    std::string scheme_;
};

// The client as the process starts it: plain HTTP (with a warning line) when plainHTTP, else the
// HTTPS client of InitClient. A failure is the caller's to report.
errs::Result<std::unique_ptr<AgentClient>> NewAgentClient(bool plainHTTP, const ClientFiles& files,
                                                          httpclient::Options limits);

}  // namespace agentclient
