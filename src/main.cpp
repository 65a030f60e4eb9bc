// The collector's entry point: reads the settings once, makes the service, waits for SIGINT or
// SIGTERM, and stops it.
//
// The process ends with _Exit, so the service is never destroyed under a thread that still uses
// it (the level watcher, the ZooKeeper client's threads).

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/collector.h"
#include "config/config.h"
#include "httpclient/httpclient.h"
#include "lifecycle/lifecycle.h"
#include "logging/logging.h"

namespace {

// How long the stop may take beyond the drain time, for the steps around it.
constexpr std::chrono::seconds kStopGrace{5};

}  // namespace

int main() {
    const config::Loaded loaded = config::Load(config::ProcessEnv());
    lifecycle::FixAllocatorSettings(loaded.settings.allocator);
    lifecycle::IgnoreBrokenPipes();
    lifecycle::HoldSignals();
    // libcurl's global set-up is not thread-safe: it comes before anything starts a thread.
    errs::Error httpInit = httpclient::GlobalInit();

    // Never destroyed: the process ends with _Exit.
    app::Collector collector(loaded, std::move(httpInit));
    if (collector.Start()) {
        lifecycle::WaitSignal();
        logging::Info("Shutting down OLTA Collector Service.");
    }
    // A step still waiting at the limit (a statement blocked in the store, a handler on it) ends
    // the process with status 1: what was acknowledged and not yet applied is in the journal for
    // the next start, and a transaction cut off is rolled back by the server.
    const std::chrono::milliseconds limit = loaded.settings.pool.drainTime + kStopGrace;
    lifecycle::RunWithin(
        limit, [&collector] { collector.Stop(); },
        [limit] {
            logging::Errorf(
                "Shutdown did not finish within %v, exiting now; chunks not yet applied stay in the "
                "journal for the next start",
                limit);
            std::fflush(stdout);
            std::_Exit(1);
        });
    std::fflush(stdout);
    std::_Exit(0);
}
