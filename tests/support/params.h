#pragma once
// An in-memory configuration tree for the modules that read parameters and wrapped keys: values
// default to "" as an unset parameter does in the store; reads, writes and failures can be set and
// inspected.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/params.h"
#include "crypt/crypt.h"

namespace testsupport {

class FakeParams : public config::ParamSource {
  public:
    FakeParams() = default;
    explicit FakeParams(std::map<std::string, std::string, std::less<>> values) : params(std::move(values)) {}

    errs::Result<std::string> GetConfigParam(std::string_view name) override;
    errs::Error SetConfigParam(std::string_view name, std::string_view value) override;
    // The server-key nodes, as the keys module reads them.
    crypto::WrappedKeySource ServerKeys();

    std::map<std::string, std::string, std::less<>> params;
    std::map<std::string, errs::Error, std::less<>> paramErrs;
    std::map<std::string, std::string, std::less<>> serverKeys;
    errs::Error serverKeyErr;
    errs::Error setErr;
    std::vector<std::string> reads;
    std::vector<std::pair<std::string, std::string>> writes;
    int serverKeyReads = 0;
};

}  // namespace testsupport
