#pragma once
// The named parameters of the product's configuration tree, as the modules that read them see
// them. The service's source is the ZooKeeper store; tests hand in a map.

#include <string>
#include <string_view>

#include "errs/errs.h"

namespace config {

class ParamSource {
  public:
    virtual ~ParamSource() = default;
    // The parameter's value, or its default when it was never set.
    virtual errs::Result<std::string> GetConfigParam(std::string_view name) = 0;
    virtual errs::Error SetConfigParam(std::string_view name, std::string_view value) = 0;
};

}  // namespace config
