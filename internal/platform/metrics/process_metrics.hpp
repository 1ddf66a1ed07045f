// The process's own figures, read from /proc at each scrape under the names
// every Prometheus client uses, and the build the process runs.
#pragma once

#include "internal/platform/metrics/exposition.hpp"

namespace kestrova::metrics {

// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_cpu_seconds_total and
// process_start_time_seconds; a figure that cannot be read is left out.
void WriteProcess(Exposition& out);

// kestrova_build_info{version, commit} 1.
void WriteBuildInfo(Exposition& out);

}  // namespace kestrova::metrics
