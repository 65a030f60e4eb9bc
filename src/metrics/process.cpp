/*
 * Registers callbacks that read the process's figures from /proc and system calls whenever the
 * registry renders. StatField reads the stat file afresh on each call and picks one of the fields
 * that StatFields splits off. A figure that cannot be read becomes 0 instead of an error, so the
 * rest of the page still renders.
 */
#include "metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace metrics {

namespace {

// Reads to the end of the stream rather than by file size, which /proc reports as zero. A file
// that does not open gives an empty string.
std::string ReadAll(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The index counts from the state as 0, so utime, field 14, is index 11.
double StatField(size_t index) {
    const std::vector<std::string> fields = StatFields(ReadAll("/proc/self/stat"));
    if (index >= fields.size()) return 0;
    try {
        return std::stod(fields[index]);
    } catch (const std::exception&) {
        return 0;
    }
}

// Fields after the command name count from the state, the third field of proc(5).
constexpr size_t kUtime = 14 - 3;
constexpr size_t kStime = 15 - 3;
constexpr size_t kStartTime = 22 - 3;
constexpr size_t kVsize = 23 - 3;
constexpr size_t kRss = 24 - 3;

double BootTimeSeconds() {
    std::istringstream in(ReadAll("/proc/stat"));
    std::string word;
    // Goes word by word until the btime label; the next word is the boot time in seconds since the
    // epoch.
    while (in >> word) {
        if (word == "btime") {
            double t = 0;
            in >> t;
            return t;
        }
    }
    return 0;
}

double OpenFds() {
    std::error_code ec;
    double n = 0;
    // Bounded by the process's own descriptor limit.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    // The directory's own descriptor, open while it is read, is not one of the service's.
    return n > 0 ? n - 1 : 0;
}

}  // namespace

std::vector<std::string> StatFields(std::string_view stat) {
    // Searches from the end because the name may itself hold a parenthesis: "7 (a) b) S 1" gives
    // "S" and "1".
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return {};
    std::istringstream in{std::string(stat.substr(close + 1))};
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

void AddProcessMetrics(Registry& registry) {
    // CPU and start times in stat are in clock ticks: at 100 a second, 5000 ticks are 50 seconds.
    // The callbacks capture such values by copy, as they outlive this function.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    registry.AddCallback("process_cpu_seconds_total",
                         "User and system CPU time the process has spent, in seconds.", Type::kCounter,
                         [ticks] { return (StatField(kUtime) + StatField(kStime)) / ticks; });
    // The resident size is counted in pages, hence the factor: 256 pages of 4096 bytes are
    // 1048576. The virtual size below is already in bytes.
    registry.AddCallback("process_resident_memory_bytes", "Resident memory of the process, in bytes.",
                         Type::kGauge, [page] { return StatField(kRss) * page; });
    registry.AddCallback("process_virtual_memory_bytes", "Virtual memory of the process, in bytes.",
                         Type::kGauge, [] { return StatField(kVsize); });
    registry.AddCallback("process_open_fds", "File descriptors the process holds open.", Type::kGauge,
                         OpenFds);
    registry.AddCallback(
        "process_max_fds", "The process's limit of open file descriptors.", Type::kGauge, [] {
            rlimit limit{};
            return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0.0;
        });
    // Fixed for the life of the process: read once.
    const double start = BootTimeSeconds() + StatField(kStartTime) / ticks;
    registry.AddCallback("process_start_time_seconds",
                         "When the process started, in seconds since the epoch.", Type::kGauge,
                         [start] { return start; });
}

}  // namespace metrics
