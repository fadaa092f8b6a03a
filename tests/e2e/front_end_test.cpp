// The command tree as a user meets it: help, version, argument rules, flag
// errors and exit statuses, run against the built binary.
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "version.hpp"

namespace morvalen::testing {
namespace {

class FrontEnd : public ::testing::Test {
protected:
    CliResult Run(const std::vector<std::string>& args) { return RunMorvalen(args, BaseEnvironment(scratch)); }
    ScratchDir scratch;
};

TEST_F(FrontEnd, VersionPrintsTheVersion) {
    for (const auto& args : {std::vector<std::string>{"version"}, std::vector<std::string>{"--version"}}) {
        auto result = Run(args);
        SCOPED_TRACE(args.front());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, std::string(kVersion) + "\n");
        EXPECT_EQ(result.err, "");
    }
    // Only the root has it: after a command it is that command's unknown flag.
    EXPECT_TRUE(Run({"version", "--version"}).err.starts_with("Error: unknown flag: --version\n"));
}

TEST_F(FrontEnd, SurplusArgumentIsAnUnknownCommandWithUsage) {
    auto result = Run({"version", "x"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: unknown command \"x\" for \"morvalen version\"\n"
              "Usage:\n"
              "  morvalen version [flags]\n\n"
              "Flags:\n"
              "  -h, --help   help for version\n\n");
}

TEST_F(FrontEnd, RootHelpListsCommandsSorted) {
    auto result = Run({});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(
        result.out.starts_with("Morvalen command-line utilities\n\nUsage:\n  morvalen [command]\n\n"
                               "Available Commands:\n"
                               "  compare     Compare two reports of 'morvalen run'\n"
                               "  completion  Generate the autocompletion script for the specified shell\n"))
        << result.out;
    EXPECT_NE(result.out.find("  help        Help about any command\n"), std::string::npos);
    EXPECT_EQ(result.out.find("__complete"), std::string::npos);
    EXPECT_TRUE(
        result.out.ends_with("Flags:\n  -h, --help      help for morvalen\n      --version   version for morvalen\n\n"
                             "Use \"morvalen [command] --help\" for more information about a command.\n"));
}

TEST_F(FrontEnd, GroupsAndUnknownWordsShowHelpOnStdout) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"event"},
        {"trace"},
        {"tracepoint", "bogus"},
        {"help"},
        {"version", "--help"},
        {"help", "version"},
    };
    for (const auto& args : cases) {
        auto result = Run(args);
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find("Usage:"), std::string::npos);
    }
    auto trace = Run({"trace"});
    EXPECT_TRUE(trace.out.starts_with("Manage trace triggering rules of a project\n\nUsage:")) << trace.out;
    EXPECT_NE(trace.out.find("\n\nAliases:\n  tracepoint, trace\n"), std::string::npos) << trace.out;
    EXPECT_EQ(Run({"help", "version"}).out, Run({"version", "-h"}).out);
    EXPECT_TRUE(Run({"version", "-h"}).out.starts_with("Prints the version of Morvalen CLI then quits.\n\nUsage:\n"));
}

TEST_F(FrontEnd, FlagErrorsAreOneLineAndExitOne) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    const std::vector<Case> cases = {
        {{"version", "--x"}, "Error: unknown flag: --x"},
        {{"version", "-x"}, "Error: unknown shorthand flag: 'x' in -x"},
        {{"--bogus"}, "Error: unknown flag: --bogus"},
        {{"version", "--help=maybe"},
         "Error: invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax"},
    };
    for (const auto& c : cases) {
        auto result = Run(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.firstLine);
        EXPECT_NE(result.err.find("\nUsage:\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace morvalen::testing
