// The arguments the binary takes: none (the service), one command, and nothing else.

#include "app/command_line.h"

#include <gtest/gtest.h>

namespace {

// Runs a table of argument lists through the parser and compares the resulting command, then
// checks the wording of one error.
TEST(CommandLineParse, OneCommandOrNone) {
    // Matching is exact: "check " with its trailing space is refused, and one empty argument is an
    // error although no argument means serve. Two arguments fail even when each is valid alone.
    const struct {
        std::vector<std::string_view> args;
        app::Command want;
    } cases[] = {
        {{}, app::Command::kServe},
        {{"check"}, app::Command::kCheck},
        {{"--help"}, app::Command::kHelp},
        {{"-h"}, app::Command::kHelp},
        {{"--version"}, app::Command::kVersion},
        {{""}, app::Command::kUsageError},
        {{"-v"}, app::Command::kUsageError},
        {{"--check"}, app::Command::kUsageError},
        {{"check "}, app::Command::kUsageError},
        {{"check", "check"}, app::Command::kUsageError},
        {{"--help", "check"}, app::Command::kUsageError},
    };
    for (const auto& c : cases) {
        const app::CommandLine got = app::ParseCommandLine(c.args);
        EXPECT_EQ(got.command, c.want) << ::testing::PrintToString(c.args);
        // The error text is filled for usage errors and empty otherwise.
        EXPECT_EQ(got.error.empty(), c.want != app::Command::kUsageError) << got.error;
    }
}

TEST(CommandLineParse, TheErrorNamesTheArgument) {
    EXPECT_EQ(app::ParseCommandLine({"--bogus"}).error, "unknown argument \"--bogus\"");
}

}  // namespace
