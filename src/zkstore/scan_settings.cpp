// Scanner settings in the configuration tree: the default under "agentconfig/scnrdefaultinfo", and
// each agent's own under "agentconfig/<agent>/scnrconfig".

#include <algorithm>

#include "zkstore/zkstore.h"

namespace zkstore {

namespace {

bool Reserved(std::string_view name) {
    return std::find(std::begin(kReservedAgentKeys), std::end(kReservedAgentKeys), name) !=
           std::end(kReservedAgentKeys);
}

// The code point that starts `text`, and its length in bytes; 0 bytes for a sequence that is not
// valid UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view text) {
    const auto c0 = static_cast<unsigned char>(text[0]);
    if (c0 < 0x80) return {c0, 1};
    size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c0 & 0xE0) == 0xC0) {
        n = 2, cp = c0 & 0x1F, min = 0x80;
    } else if ((c0 & 0xF0) == 0xE0) {
        n = 3, cp = c0 & 0x0F, min = 0x800;
    } else if ((c0 & 0xF8) == 0xF0) {
        n = 4, cp = c0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() < n) return {0, 0};
    for (size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, n};
}

// Characters that would change which node a path names (a NUL ends the path in the client library,
// so "scnrdefaultinfo\0x" would address the default), and those the server refuses in a path: it
// checks UTF-16 units, so every character outside the basic plane is refused too.
bool ForbiddenInKey(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xFFF0;
}

errs::Error Refused(std::string_view name, std::string_view why) {
    return errs::New(errs::ErrInvalidInput,
                     gofmt::Sprintf("Invalid agent name %q: %s", std::string(name), std::string(why)));
}

std::string AgentNodePath(std::string_view name) {
    return std::string(kAgentConfigPath) + "/" + std::string(name);
}

std::string SettingsNodePath(std::string_view name) {
    if (name == kDefaultScanConfigName) return AgentNodePath(name);
    return AgentNodePath(name) + "/scnrconfig";
}

// The default needs no check; every other name is an agent key.
errs::Error CheckScanConfigName(std::string_view name) {
    return name == kDefaultScanConfigName ? errs::Error() : CheckAgentKey(name);
}

errs::Error ReadFailed(const std::string& format, std::string_view name, errs::Error cause) {
    return errs::New(errs::ErrConfigReadFailed, gofmt::Sprintf(format, std::string(name)), std::move(cause));
}

errs::Error WriteFailed(const std::string& format, std::string_view name, errs::Error cause) {
    return errs::New(errs::ErrConfigWriteFailed, gofmt::Sprintf(format, std::string(name)), std::move(cause));
}

}  // namespace

errs::Error CheckAgentKey(std::string_view name) {
    if (name.empty()) return Refused(name, "empty");
    if (name.size() > kMaxAgentKeyBytes) return Refused(name.substr(0, 64), "longer than 512 bytes");
    if (name == "." || name == "..") return Refused(name, "not a node name");
    if (Reserved(name)) return Refused(name, "reserved");
    for (std::string_view rest = name; !rest.empty();) {
        const auto [cp, n] = DecodeUtf8(rest);
        if (n == 0) return Refused(name, "not valid UTF-8");
        if (cp == '/') return Refused(name, "contains \"/\"");
        if (ForbiddenInKey(cp)) return Refused(name, "contains a control character");
        rest.remove_prefix(n);
    }
    return {};
}

errs::Result<NodeRead> Store::GetScanConfig(std::string_view name) {
    if (auto err = CheckScanConfigName(name)) return {{}, err};
    if (auto err = SanityCheck()) return {{}, ReadFailed("Error while checking object %s", name, err)};
    auto [node, err] = ReadNode(SettingsNodePath(name));
    if (err) return {{}, ReadFailed("Error while reading object %s", name, err)};
    return {std::move(node), {}};
}

errs::Error Store::SetScanConfig(std::string_view name, const model::AgtScanInfo& info) {
    if (auto err = CheckScanConfigName(name)) return err;
    if (auto err = SanityCheck()) return WriteFailed("Error while checking object %s", name, err);
    if (name != kDefaultScanConfigName) {
        const std::string agentPath = AgentNodePath(name);
        auto [exists, err] = Exists(agentPath);
        if (err) return WriteFailed("Error while checking object %s", name, err);
        // Another writer may create it at the same moment; the write below decides.
        if (!exists) (void)CreateNode(agentPath, "");
    }
    const std::string data = json::Marshal(info);
    const std::string path = SettingsNodePath(name);
    auto [node, err] = ReadNode(path);
    if (err) return WriteFailed("Error while checking object %s", name, err);
    const errs::Error werr = node.exists ? SetNode(path, data, node.stat.version) : CreateNode(path, data);
    if (werr) return WriteFailed("Error while writing object %s", name, werr);
    return {};
}

errs::Error Store::DeleteScanConfig(std::string_view name) {
    if (auto err = CheckScanConfigName(name)) return err;
    if (auto err = SanityCheck()) return WriteFailed("Error while checking object %s", name, err);
    const std::string path = SettingsNodePath(name);
    auto [node, err] = ReadNode(path);
    if (err) return WriteFailed("Error while checking object %s", name, err);
    if (!node.exists) return {};
    if (auto derr = DeleteNode(path, node.stat.version))
        return WriteFailed("Error while deleting/updating object %s", name, derr);
    return {};
}

errs::Result<ScanInfo> Store::GetDefaultScanInfo() {
    auto [node, err] = GetScanConfig(kDefaultScanConfigName);
    if (err) return {{}, errs::New(errs::ErrConfigReadFailed, "Scanner Default setting not found", err)};
    ScanInfo out;
    // An absent default reads as empty data, which is no JSON either.
    if (errs::Error derr = json::Unmarshal(node.data, out.info)) {
        return {{},
                errs::New(errs::ErrConfigReadFailed, "Scanner Default setting cannot be unmarshalled", derr)};
    }
    out.exists = node.exists;
    return {std::move(out), {}};
}

errs::Result<ScanInfo> Store::GetAgtScanInfobyName(std::string_view name) {
    if (auto err = CheckAgentKey(name)) return {{}, err};
    auto [node, err] = GetScanConfig(name);
    if (err) return {{}, errs::New(errs::ErrConfigReadFailed, "scan configuration not found", err)};
    ScanInfo out;
    if (!node.exists) return {std::move(out), {}};
    if (errs::Error derr = json::Unmarshal(node.data, out.info))
        return {{}, ReadFailed("Error while unmarshaling object %s", name, derr)};
    out.exists = true;
    return {std::move(out), {}};
}

errs::Result<json::Slice<model::AgtScanInfo>> Store::GetAllAgtScanSettings() {
    auto [children, err] = TListChildrens(std::string(kAgentConfigPath));
    if (err) return {{}, errs::New(errs::ErrConfigReadFailed, "error while getting agents list", err)};
    json::Slice<model::AgtScanInfo> all;
    for (const auto& child : children) {
        if (Reserved(child)) continue;
        // Nodes made by others are listed as they are, whatever their names.
        auto [node, rerr] = ReadNode(SettingsNodePath(child));
        model::AgtScanInfo info;
        if (!rerr && node.exists) rerr = json::Unmarshal(node.data, info);
        if (rerr)
            return {all,
                    errs::New(errs::ErrConfigReadFailed, "error while getting agent default info", rerr)};
        all.push_back(std::move(info));
    }
    return {std::move(all), {}};
}

errs::Result<std::vector<std::string>> Store::ConfiguredAgentKeys() {
    auto [children, err] = TListChildrens(std::string(kAgentConfigPath));
    if (err) return {{}, errs::New(errs::ErrConfigReadFailed, "error while getting agents list", err)};
    std::vector<std::string> keys;
    for (const auto& child : children) {
        if (Reserved(child)) continue;
        // The settings are not decoded: an agent with unreadable settings still has settings of its
        // own, and must not be handed the default.
        auto [exists, eerr] = Exists(SettingsNodePath(child));
        if (eerr) return {{}, ReadFailed("Error while checking object %s", child, eerr)};
        if (exists) keys.push_back(child);
    }
    return {std::move(keys), {}};
}

}  // namespace zkstore
