// The collector's entry point: without an argument it reads the settings once, makes the service,
// waits for SIGINT or SIGTERM, and stops it; `check`, `--version` and `--help` answer and end
// without starting anything.
//
// The process ends with _Exit, so the service is never destroyed under a thread that still uses
// it (the level watcher, the ZooKeeper client's threads).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/check.h"
#include "app/collector.h"
#include "app/command_line.h"
#include "config/config.h"
#include "httpclient/httpclient.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/service_manager.h"
#include "logging/logging.h"

namespace {

// How long the stop may take beyond the drain time, for the steps around it.
constexpr std::chrono::seconds kStopGrace{5};

[[noreturn]] void RunCheck() {
    const config::Loaded loaded = config::Load(config::ProcessEnv());
    lifecycle::IgnoreBrokenPipes();
    errs::Error httpInit = httpclient::GlobalInit();
    const int status = app::Check(loaded, std::move(httpInit), std::cout);
    std::cout.flush();
    std::_Exit(status);
}

// The commands that answer and end; the service itself is started by main, whose name its log lines
// carry.
int Answer(const app::CommandLine& commandLine) {
    switch (commandLine.command) {
        case app::Command::kCheck:
            RunCheck();
        case app::Command::kHelp:
            std::cout << app::UsageText();
            return 0;
        case app::Command::kVersion:
            std::cout << app::VersionText();
            return 0;
        case app::Command::kServe:
        case app::Command::kUsageError:
            break;
    }
    std::cerr << "collector: " << commandLine.error << "\n\n" << app::UsageText();
    return app::kUsageExit;
}

}  // namespace

int main(int argc, char** argv) {
    const app::CommandLine commandLine = app::ParseCommandLine({argv + std::min(argc, 1), argv + argc});
    if (commandLine.command != app::Command::kServe) return Answer(commandLine);

    const config::Loaded loaded = config::Load(config::ProcessEnv());
    lifecycle::FixAllocatorSettings(loaded.settings.allocator);
    lifecycle::IgnoreBrokenPipes();
    lifecycle::HoldSignals();
    // libcurl's global set-up is not thread-safe: it comes before anything starts a thread.
    errs::Error httpInit = httpclient::GlobalInit();

    // Never destroyed: the process ends with _Exit.
    app::Collector collector(loaded, std::move(httpInit));
    lifecycle::ServiceManager systemd(loaded.settings.serviceManager);
    if (collector.Start()) {
        systemd.Ready();
        // Nothing is read again on SIGHUP: the settings are read once, and the log level follows
        // ZooKeeper by itself.
        while (lifecycle::WaitSignal() == SIGHUP) {
            logging::Info("Received SIGHUP; nothing to reload, the service keeps running");
        }
        logging::Info("Shutting down OLTA Collector Service.");
    }
    systemd.Stopping();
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
