#pragma once
// A parsed JSON document as a plain tree, for tests that walk answers and files whose shape no
// record of the service describes (Prometheus's API, a Grafana dashboard).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace testsupport {

struct JsonNode {
    json::Kind kind = json::Kind::Null;
    double number = 0;
    bool boolean = false;
    std::string text;
    std::vector<JsonNode> elements;
    std::map<std::string, JsonNode> fields;

    // The member `key` of an object; a null node when absent.
    const JsonNode& operator[](const std::string& key) const {
        static const JsonNode kNull;
        const auto it = fields.find(key);
        return it == fields.end() ? kNull : it->second;
    }
};

inline JsonNode ToTree(const json::Value& v) {
    JsonNode node;
    node.kind = v.kind();
    switch (v.kind()) {
        case json::Kind::Bool:
            node.boolean = v.GetBool();
            break;
        case json::Kind::Int64:
            node.number = static_cast<double>(v.GetInt64());
            break;
        case json::Kind::Uint64:
            node.number = static_cast<double>(v.GetUint64());
            break;
        case json::Kind::Double:
            node.number = v.GetDouble();
            break;
        case json::Kind::String:
            node.text = std::string(v.GetString());
            break;
        case json::Kind::Array: {
            auto element = [&](const json::Value& e) -> errs::Error {
                node.elements.push_back(ToTree(e));
                return {};
            };
            (void)v.ForEachElement(element);
        } break;
        case json::Kind::Object: {
            auto field = [&](std::string_view key, const json::Value& f) -> errs::Error {
                node.fields.emplace(std::string(key), ToTree(f));
                return {};
            };
            (void)v.ForEachField(field);
        } break;
        default:
            break;
    }
    return node;
}

// The document, or nothing when the text is not JSON.
inline std::optional<JsonNode> ParseTree(std::string_view text) {
    JsonNode root;
    auto visit = [&](const json::Value& v) -> errs::Error {
        root = ToTree(v);
        return {};
    };
    const errs::Error err = json::ParseAndVisit(text, visit);
    if (err) return std::nullopt;
    return root;
}

}  // namespace testsupport
