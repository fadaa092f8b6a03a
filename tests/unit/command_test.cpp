/*
 * Three parts of the command line layer are tried here: the parent links of the command tree, the
 * help text made from bound flags, and what cli::Run prints and returns. The tree and help tests
 * inspect the objects directly. The front-end tests build a root, let AddGeneratedCommands
 * complete it, and then compare the exit status and the output streams with the expected text.
 */
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/help.hpp"
#include "cli/program.hpp"

namespace morvalen::cli {
namespace {

// Children point back to their parent, so each move has to repoint them to the new address. Three
// moves are tried: into moved, into the root by Add, and by assignment.
TEST(CommandTree, MovedCommandsKeepTheirChildrenAttached) {
    Command group("event", "Manage events");
    group.Add(Command("create [flags] <project>", "Create"));
    Command moved = std::move(group);
    Command root("morvalen", "root");
    Command& attached = root.Add(std::move(moved));
    const Command* create = attached.FindChild("create");
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->Parent(), &attached);
    EXPECT_EQ(create->Path(), "morvalen event create");

    // Now the root itself moves, by assignment, which doesn't go through the move constructor.
    Command assigned;
    assigned = std::move(root);
    EXPECT_EQ(assigned.FindChild("event")->Parent(), &assigned);
}

// The listing is sorted by name, not by the order of Bind, and the longest flag sets the column
// where the descriptions start. samples has no backquoted word, so its type, int, stands in.
TEST(Help, ABackquotedWordNamesTheFlagsValue) {
    FlagSet flags;
    std::vector<std::string> files;
    std::string level;
    std::int64_t count = 0;
    flags.Bind(&files, "export-json", 0, "Also write the report to this `file`. Once.");
    flags.Bind(&level, "significance", 0, "The level, a `number` from 0.001 to 0.5");
    flags.Bind(&count, "samples", 0, "Runs");
    EXPECT_EQ(FlagUsages(flags),
              "      --export-json file      Also write the report to this file. Once.\n"
              "      --samples int           Runs\n"
              "      --significance number   The level, a number from 0.001 to 0.5\n");
    EXPECT_EQ(UnquotedUsage(*flags.Find("export-json")), "Also write the report to this file. Once.");
}

// How the front end prints what a handler returns: the designed "Error:" with
// the usage, or one line where the usage would only hide the reason.
TEST(FrontEnd, FailuresAreOneLineWhereAskedAndUsageErrorsKeepTheUsage) {
    struct Case {
        std::string name;
        Status status;
        int exit;
        std::string err;
    };
    const std::string usage = "Usage:\n  tool job [flags]\n\nFlags:\n  -h, --help   help for job\n\n";
    // OneLineFailures drops the usage and joins the lines of a message, so "not valid:\nexec: no
    // such file\n" comes out as one line. A usage error passes through it with the usage kept, and
    // a quiet failure prints nothing but still sets the exit status, here 5.
    const std::vector<Case> cases = {
        {"designed", std::unexpected(WrappedCommandError(3, "exit status 3")), 3, "Error: \nexit status 3\n" + usage},
        {"one line", OneLineFailures(std::unexpected(WrappedCommandError(3, "exit status 3"))), 3,
         "Error: exit status 3\n"},
        {"lines joined", OneLineFailures(std::unexpected(PlainError("not valid:\nexec: no such file\n"))), 1,
         "Error: not valid: exec: no such file\n"},
        {"usage error", OneLineFailures(std::unexpected(UsageError("invalid argument \"0\" for \"--n\" flag"))), 1,
         "Error: invalid argument \"0\" for \"--n\" flag\n" + usage},
        {"quiet", OneLineFailures(std::unexpected(QuietFailure(ExitStatus::BudgetExceeded))), 5, ""},
        {"success", OneLineFailures({}), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        std::ostringstream err;
        Command root("tool", "A tool");
        root.version = "1.2.3";
        Command job("job", "A job");
        job.handler = [&c](const Invocation&) { return c.status; };
        root.Add(std::move(job));
        AddGeneratedCommands(root, out);
        EXPECT_EQ(cli::Run(root, {"job"}, out, err), c.exit);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(out.str(), "");
    }
}

TEST(FrontEnd, VersionFlagOnTheRootOnly) {
    std::ostringstream out;
    std::ostringstream err;
    Command root("tool", "A tool");
    root.version = "1.2.3";
    // This adds the completion command that the second run below needs.
    AddGeneratedCommands(root, out);
    EXPECT_EQ(cli::Run(root, {"--version"}, out, err), 0);
    EXPECT_EQ(out.str(), "1.2.3\n");
    EXPECT_EQ(cli::Run(root, {"completion", "--version"}, out, err), 1);
    EXPECT_TRUE(err.str().starts_with("Error: unknown flag: --version\n")) << err.str();
}

}  // namespace
}  // namespace morvalen::cli
