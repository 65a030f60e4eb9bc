#include "app/build_info.h"

#include <string>

#include "buildinfo/buildinfo.h"

namespace app {

void AddBuildInfo(metrics::Registry& registry) {
    registry
        .GetGauge(
            "collector_build_info", "The version and commit of the running build; always 1.",
            {{"version", std::string(buildinfo::Version())}, {"commit", std::string(buildinfo::BuildId())}})
        .Set(1);
}

}  // namespace app
