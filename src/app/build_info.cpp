#include "app/build_info.h"

namespace app {

std::string_view Version() { return COLLECTOR_VERSION; }

std::string_view Commit() { return COLLECTOR_COMMIT; }

void AddBuildInfo(metrics::Registry& registry) {
    registry
        .GetGauge("collector_build_info", "The version and commit of the running build; always 1.",
                  {{"version", std::string(Version())}, {"commit", std::string(Commit())}})
        .Set(1);
}

}  // namespace app
