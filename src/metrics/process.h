#pragma once
// The process's own figures under Prometheus's standard `process_*` names, read from /proc when the
// page is rendered, so that a dashboard made for any other exporter reads them as it is.

#include "metrics/metrics.h"

namespace metrics {

// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds.
void AddProcessMetrics(Registry& registry);

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
// parentheses; exposed for tests. Empty when the text has no closing parenthesis.
std::vector<std::string> StatFields(std::string_view stat);

}  // namespace metrics
