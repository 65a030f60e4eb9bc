#pragma once
// The build as a metric series.

#include "metrics/metrics.h"

namespace app {

// collector_build_info{version, commit} 1, the series a dashboard joins the others with.
void AddBuildInfo(metrics::Registry& registry);

}  // namespace app
