#pragma once
// A stand-in policy service over plain HTTP: it answers per agent, by the "name" in the JSON body
// of each request, and records every request.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/agent_peer.h"

namespace testsupport {

struct PolicyAnswer {
    int status = 200;
    std::string body;  // sent as application/json
    std::chrono::milliseconds delay{0};
};

struct PolicyRequest {
    std::string method, path, contentType, body;
};

// 404 with {"error":{"code":"ErrUnknownAgent","message":"Unknown agent","detail":"<name>"}}.
PolicyAnswer UnknownAgentAnswer(const std::string& name);

class PolicyPeer {
  public:
    // Listens on 127.0.0.1, on a port the kernel picks.
    PolicyPeer();
    ~PolicyPeer();
    PolicyPeer(const PolicyPeer&) = delete;
    PolicyPeer& operator=(const PolicyPeer&) = delete;

    std::string BaseURL() const;  // "http://127.0.0.1:<port>"
    // How requests whose JSON body has "name" == agentName are answered from now on. Names never
    // given an answer get UnknownAgentAnswer(name); a body that is not a JSON object with a string
    // "name" gets 400.
    void Answer(const std::string& agentName, PolicyAnswer answer);
    // Every request read in full so far, in the order they were read.
    std::vector<PolicyRequest> Requests() const;

  private:
    AgentAnswer Respond(const AgentRequest& request);

    std::mutex mu_;
    std::map<std::string, PolicyAnswer> answers_;
    // Last: it is stopped first, so its thread never calls Respond on a half-destroyed peer.
    std::unique_ptr<AgentPeer> server_;
};

}  // namespace testsupport
