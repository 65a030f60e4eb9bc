/*
 * Serves parameters and wrapped keys from maps, logging each access before any scripted error is
 * returned, so failed attempts are counted too.
 */
#include "support/params.h"

namespace testsupport {

errs::Result<std::string> FakeParams::GetConfigParam(std::string_view name) {
    reads.emplace_back(name);
    if (auto it = paramErrs.find(name); it != paramErrs.end()) return {{}, it->second};
    auto it = params.find(name);
    return {it == params.end() ? "" : it->second, {}};
}

errs::Error FakeParams::SetConfigParam(std::string_view name, std::string_view value) {
    writes.emplace_back(name, value);
    // A failed write leaves the stored value as it was.
    if (!setErr) params[std::string(name)] = value;
    return setErr;
}

crypto::WrappedKeySource FakeParams::ServerKeys() {
    // The returned source refers to this object, which must outlive it.
    return [this](std::string_view name) -> errs::Result<crypto::WrappedKey> {
        ++serverKeyReads;
        if (serverKeyErr) return {{}, serverKeyErr};
        auto it = serverKeys.find(name);
        if (it == serverKeys.end()) return {};
        return {{true, it->second}, {}};
    };
}

}  // namespace testsupport
