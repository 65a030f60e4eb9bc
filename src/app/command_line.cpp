#include "app/command_line.h"

#include "buildinfo/buildinfo.h"

namespace app {

CommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
    if (args.empty()) return {Command::kServe, {}};
    if (args.size() > 1) {
        return {Command::kUsageError,
                "one command at most, got " + std::to_string(args.size()) + " arguments"};
    }
    const std::string_view arg = args[0];
    if (arg == "check") return {Command::kCheck, {}};
    if (arg == "--help" || arg == "-h") return {Command::kHelp, {}};
    if (arg == "--version") return {Command::kVersion, {}};
    return {Command::kUsageError, "unknown argument \"" + std::string(arg) + "\""};
}

std::string UsageText() {
    return "Usage: collector [check | --version | --help]\n"
           "\n"
           "Without an argument the collector service starts; its settings come from the environment\n"
           "(docs/configuration.md), and it stops on SIGTERM or SIGINT.\n"
           "\n"
           "  check      read the settings, the TLS files and the key files as the service does, reach\n"
           "             ZooKeeper, the database and the brokers, and print one line per check (\"ok ...\"\n"
           "             or \"FAILED ...: why\"); exit 1 at the first that fails, 0 when all pass.\n"
           "             Nothing is created or written, and nothing is served.\n"
           "  --version  print the version, the build id and the client libraries' releases\n"
           "  --help     print this text\n"
           "\n"
           "Exit status: 0 done, 1 a check or the start failed, 2 a usage error.\n";
}

std::string VersionText() {
    std::string text = "collector " + std::string(buildinfo::Version()) + " (build " +
                       std::string(buildinfo::BuildId()) + ")\n";
    for (const auto& lib : buildinfo::Libraries()) text += lib.name + " " + lib.version + "\n";
    return text;
}

}  // namespace app
