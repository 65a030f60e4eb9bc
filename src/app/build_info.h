#pragma once
// What was built: the version and the commit, fixed when the build was configured.

#include <string_view>

#include "metrics/metrics.h"

namespace app {

std::string_view Version();
std::string_view Commit();

// collector_build_info{version, commit} 1, the series a dashboard joins the others with.
void AddBuildInfo(metrics::Registry& registry);

}  // namespace app
