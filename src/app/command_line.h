#pragma once
// The binary's command line: without an argument it runs the service; it also answers --help and
// --version, and runs the check made before a start (`check`). Nothing else is taken.

#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class Command { kServe, kCheck, kHelp, kVersion, kUsageError };

struct CommandLine {
    Command command = Command::kServe;
    std::string error;  // what is wrong with the arguments, for kUsageError
};

// The arguments after the program's name.
CommandLine ParseCommandLine(const std::vector<std::string_view>& args);

// Exit statuses beside 0 (done) and 1 (a check failed, or the service's start did).
inline constexpr int kUsageExit = 2;

std::string UsageText();
// The version, the build id and the client libraries with their releases, one a line.
std::string VersionText();

}  // namespace app
