/*
 * Answers HTTP requests from a table keyed by the agent name in the body. The constructor hands
 * AgentPeer a callback into Respond, which extracts the name, looks it up in answers_ and converts
 * the result to an AgentAnswer. Tests fill the table through Answer, even while the server is
 * running, so mu_ guards it on both sides.
 */
#include "support/policy_peer.h"

#include <optional>
#include <utility>

#include "json/json.h"

namespace testsupport {

namespace {

// The string "name" of a JSON object; nullopt for anything else, including a "name" of another type.
std::optional<std::string> AgentName(const std::string& body) {
    std::optional<std::string> name;
    auto visit = [&](const json::Value& root) -> errs::Error {
        if (root.kind() != json::Kind::Object) return {};
        auto field = [&](std::string_view key, const json::Value& value) -> errs::Error {
            if (key != "name") return {};
            if (value.kind() == json::Kind::String) {
                name = std::string(value.GetString());
            } else {
                // A later "name" overrides an earlier one even when it isn't a string, so a stale
                // value is not kept.
                name.reset();
            }
            return {};
        };
        return root.ForEachField(field);
    };
    // A parse error discards a name already found, so a body that breaks off after "name" still
    // counts as invalid.
    if (json::ParseAndVisit(body, visit)) return std::nullopt;
    return name;
}

}  // namespace

PolicyAnswer UnknownAgentAnswer(const std::string& name) {
    std::string detail;
    // AppendString supplies the quotes around the name, which is why the literal below has none
    // after "detail":.
    json::AppendString(detail, name);
    return PolicyAnswer{
        404, R"({"error":{"code":"ErrUnknownAgent","message":"Unknown agent","detail":)" + detail + "}}", {}};
}

PolicyPeer::PolicyPeer() {
    AgentPeerOptions options;
    options.tls = false;
    // The callback holds this, so the peer must stay at one address while the server exists.
    options.responder = [this](const AgentRequest& request) { return Respond(request); };
    server_ = std::make_unique<AgentPeer>(std::move(options));
}

PolicyPeer::~PolicyPeer() = default;

std::string PolicyPeer::BaseURL() const { return "http://" + server_->Address(); }

void PolicyPeer::Answer(const std::string& agentName, PolicyAnswer answer) {
    std::lock_guard lock(mu_);
    answers_[agentName] = std::move(answer);
}

std::vector<PolicyRequest> PolicyPeer::Requests() const {
    std::vector<PolicyRequest> out;
    for (auto& r : server_->Requests()) {
        out.push_back(PolicyRequest{std::move(r.method), std::move(r.path), std::move(r.contentType),
                                    std::move(r.body)});
    }
    return out;
}

AgentAnswer PolicyPeer::Respond(const AgentRequest& request) {
    PolicyAnswer answer;
    if (const auto name = AgentName(request.body)) {
        std::lock_guard lock(mu_);
        const auto it = answers_.find(*name);
        // Copies the stored answer, so it serves repeated requests and the lock is released before
        // the reply is built.
        answer = it != answers_.end() ? it->second : UnknownAgentAnswer(*name);
    } else {
        answer = PolicyAnswer{
            400, R"({"error":{"code":"ErrInvalidInputFormat","message":"Invalid input format"}})", {}};
    }
    AgentAnswer out;
    out.status = answer.status;
    out.body = std::move(answer.body);
    // The delay is only passed on to AgentPeer; nothing waits here.
    out.delay = answer.delay;
    return out;
}

}  // namespace testsupport
