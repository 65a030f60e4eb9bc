#pragma once
// The client of the policy service, which knows every agent by name: the collector asks it for
// agents it has not registered and for missing domain names.

#include <memory>
#include <string>
#include <string_view>

#include "errs/errs.h"
#include "httpclient/httpclient.h"
#include "json/json.h"

namespace listener {

struct GetAgentRequestT {
    std::string AgentName;

    JSON_FIELDS(GetAgentRequestT, JSON_FIELD(AgentName, "name"))
};

// An agent as the policy service describes it; its keys are the field names, matched without
// regard to case.
struct AgentT {
    std::string ID;
    std::string Name;
    bool IsCluster = false;
    std::string Host;  // host name, a colon and the port
    std::string Fdn;
    json::Slice<std::string> Capabilities;

    JSON_FIELDS(AgentT, JSON_FIELD(ID, "ID"), JSON_FIELD(Name, "Name"), JSON_FIELD(IsCluster, "IsCluster"),
                JSON_FIELD(Host, "Host"), JSON_FIELD(Fdn, "Fdn"), JSON_FIELD(Capabilities, "Capabilities"))
};

class PolicyClient {
  public:
    // baseURL: the policy service's address; request paths are appended to it as they are.
    PolicyClient(std::unique_ptr<httpclient::Client> http, std::string baseURL)
        : http_(std::move(http)), baseURL_(std::move(baseURL)) {}

    // POSTs a JSON body; the answer's body when it is 200, else a PeerServiceErrorT with the status
    // and the body.
    errs::Result<std::string> MakeRequest(std::string_view path, std::string_view body) const;
    // ErrUnknownAgent (by identity) when the policy service does not know the name.
    errs::Result<AgentT> GetAgentFromPolicy(std::string_view name) const;

    // Abandons calls in flight and fails later ones.
    void Cancel() { http_->Cancel(); }

  private:
    std::unique_ptr<httpclient::Client> http_;
    std::string baseURL_;
};

}  // namespace listener
