/*
 * Asks the policy service about an agent over HTTP and sorts what comes back into an agent, an
 * unknown name or a failure. GetAgentFromPolicy builds the request and decodes the answer, while
 * MakeRequest does the exchange and keeps a failed call apart from an answer other than 200. The
 * error for such an answer carries the peer's body, which is where an unknown name is recognised.
 */
#include "listener/policy.h"

#include "listener/errors.h"
#include "logging/logging.h"
#include "rest/rest.h"

namespace listener {

namespace {

const logging::LogFields kExecute{"COLLECTOR", "EXECUTE", {}};

// A body that does not parse as JSON gives false, so a plain-text 502 page stays a general
// failure.
bool IsUnknownAgent(const errs::Error& err) {
    const auto* peer = err.As<errs::PeerServiceErrorT>();
    if (peer == nullptr) return false;
    rest::ErrorAnswerJSON body;
    return !json::Unmarshal(peer->PeerError(), body) && body.Error.Code == "ErrUnknownAgent";
}

}  // namespace

errs::Result<std::string> PolicyClient::MakeRequest(std::string_view path, std::string_view body) const {
    auto [resp, err] = http_->Post(baseURL_ + std::string(path), "application/json", body, true);
    if (err) {
        // Status 0 is taken as no answer at all; with a status such as 200, the answer had begun
        // and reading it failed.
        const std::string_view format = resp.status == 0
                                            ? "Unable to create post request : %v"
                                            : "Unable to read from policy, unable to get agent list : %v";
        errs::Error failure = errs::ErrorT(errs::ErrInvalidInputFormat, gofmt::Sprintf(format, err));
        kExecute.WithStatus(failure).Errorf("%v", failure);
        return {{}, failure};
    }
    if (resp.status != 200) {
        kExecute.Debugf("%s", resp.body);
        return {{}, errs::PeerServiceErrorT(static_cast<int>(resp.status), std::move(resp.body))};
    }
    return {std::move(resp.body), {}};
}

errs::Result<AgentT> PolicyClient::GetAgentFromPolicy(std::string_view name) const {
    const std::string request = json::Marshal(GetAgentRequestT{std::string(name)});
    auto [body, err] = MakeRequest("/api/v1/policy/collector/get_agents_by_name", request);
    // Tested before the general case, which would wrap the error and break the callers' comparison
    // with ErrUnknownAgent.
    if (IsUnknownAgent(err)) return {{}, ErrUnknownAgent};
    if (err) {
        return {{},
                errs::ErrorT(errs::ErrInvalidInputFormat,
                             gofmt::Sprintf("Unable to request agent from policy : %v", err), {err})};
    }
    AgentT agent;
    if (auto decodeErr = json::Unmarshal(body, agent)) {
        return {{},
                errs::ErrorT(errs::ErrInvalidInputFormat,
                             gofmt::Sprintf("Unable to unmarshal to AgentT struct : %v", decodeErr),
                             {decodeErr})};
    }
    return {std::move(agent), {}};
}

}  // namespace listener
