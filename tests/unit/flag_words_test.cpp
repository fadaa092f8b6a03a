// Whether a flag word takes the next word as its value is decided once; command
// lookup, completion and flag parsing must agree on every command line.
#include <gtest/gtest.h>

#include "cli/completion.hpp"
#include "cli/flags.hpp"

namespace morvalen::cli {
namespace {

struct Options {
    bool output = false;
    bool verbose = false;
    std::string format = "text";
    std::int64_t sampling = 100;
    std::string environment = "production";
};

// prog -> cmd (with flags) -> sub (with --environment/-e of its own).
Command tree(Options& options) {
    Command cmd("cmd", "A command with flags");
    cmd.handler = [](const Invocation&) -> Status { return {}; };
    cmd.flags.Bind(&options.output, "output", 'o', "Show output");
    cmd.flags.Bind(&options.verbose, "verbose", 'v', "More");
    cmd.flags.Bind(&options.format, "format", 'f', "Format");
    cmd.flags.Bind(&options.sampling, "sampling", 0, "Sampling rate");
    // Completing a flag's value offers this one candidate.
    for (const char* name : {"format", "sampling"}) {
        cmd.completeFlagValues[name] = [](const Invocation&, const std::string&) {
            return Completion{{"VALUE"}, {}, kDirectiveDefault};
        };
    }
    Command sub("sub", "A subcommand");
    sub.handler = cmd.handler;
    sub.flags.Bind(&options.environment, "environment", 'e', "Environment");
    cmd.Add(std::move(sub));
    Command root("prog", "The program");
    root.Add(std::move(cmd));
    return root;
}

TEST(FlagWords, LookupCompletionAndParsingAgreeOnWhatIsAValue) {
    struct Case {
        std::vector<std::string> words;  // after "cmd"
        bool nextWordIsValue;
        bool known = true;  // whether cmd itself knows every flag in the words
    };
    const std::vector<Case> cases = {
        {{"-f"}, true},
        {{"-o"}, false},
        {{"-of"}, true},  // clustered booleans, then a flag that wants a value
        {{"-ovf"}, true},
        {{"-fo"}, false},  // "o" is the value of -f
        {{"-vfjson"}, false},
        {{"-f=json"}, false},
        {{"-o=true"}, false},
        {{"--format"}, true},
        {{"--format=json"}, false},
        {{"--sampling"}, true},
        {{"--output"}, false},
        {{"-o", "-f"}, true},
        {{"-f", "-o"}, false},  // "-o" is the value of -f
        // A flag cmd does not know may be sub's: in lookup "--name" and "-n"
        // take the next word as their value, other unknown words do not.
        {{"--unknown"}, true, false},
        {{"-x"}, true, false},
        {{"--unknown=1"}, false, false},
        {{"-xy"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));

        Options options;
        Command root = tree(options);
        std::vector<std::string> line{"cmd"};
        line.insert(line.end(), c.words.begin(), c.words.end());
        line.push_back("sub");
        auto [found, rest] = root.Find(line);
        std::vector<std::string> expectedRest = c.words;
        if (c.nextWordIsValue) expectedRest.push_back("sub");
        EXPECT_EQ(found->Name(), c.nextWordIsValue ? "cmd" : "sub");
        EXPECT_EQ(rest, expectedRest);

        Command* cmd = root.FindChild("cmd");
        ASSERT_EQ(cmd->flags.TakesNextWord(c.words.back()), c.nextWordIsValue);
        std::vector<std::string> args = c.words;
        args.push_back("7");
        auto positional = cmd->flags.Parse(args, true);
        ASSERT_EQ(positional.has_value(), c.known);
        if (positional) {
            EXPECT_EQ(*positional, c.nextWordIsValue ? std::vector<std::string>{} : std::vector<std::string>{"7"});
        }

        Options freshOptions;
        Command fresh = tree(freshOptions);
        std::vector<std::string> typed{"cmd"};
        typed.insert(typed.end(), c.words.begin(), c.words.end());
        typed.push_back("");
        Completion completion = Complete(fresh, typed);
        if (!c.known) {
            EXPECT_EQ(completion.directive, kDirectiveError);
        } else if (c.nextWordIsValue) {
            EXPECT_EQ(completion.candidates, (std::vector<std::string>{"VALUE"}));
        } else {
            EXPECT_EQ(completion.candidates, (std::vector<std::string>{"sub\tA subcommand"}));
        }
    }
}

// A flag word before a subcommand's name is judged by the command found so
// far, the way the Go-style front ends look commands up.
TEST(FlagWords, FlagsBeforeTheSubcommandAreJudgedOnThePathAsItStands) {
    struct Case {
        std::vector<std::string> line;  // after "prog"
        std::string found;
        std::vector<std::string> rest;
        bool parses;  // whether the found command accepts the rest
    };
    const std::vector<Case> cases = {
        // sub's flag before sub: cmd does not know -e, so "x" is its value and "sub" names the subcommand.
        {{"cmd", "-e", "x", "sub", "a"}, "sub", {"-e", "x", "a"}, true},
        {{"cmd", "--environment", "x", "sub"}, "sub", {"--environment", "x"}, true},
        {{"cmd", "--environment=x", "sub"}, "sub", {"--environment=x"}, true},
        // cmd's own boolean before sub: it takes no value, sub is found, and sub does not know it.
        {{"cmd", "-o", "sub"}, "sub", {"-o"}, false},
        // A flag before "cmd" that prog does not know takes "cmd" as its value.
        {{"-o", "cmd", "a"}, "prog", {"-o", "cmd", "a"}, false},
        {{"--help", "cmd"}, "cmd", {"--help"}, true},
        {{"cmd", "--", "sub"}, "cmd", {"--", "sub"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        Options options;
        Command root = tree(options);
        bool help = false;
        root.flags.Bind(&help, "help", 'h', "help");
        root.FindChild("cmd")->flags.Bind(&help, "help", 'h', "help");
        auto [found, rest] = root.Find(c.line);
        EXPECT_EQ(found->Name(), c.found);
        EXPECT_EQ(rest, c.rest);
        EXPECT_EQ(found->flags.Parse(rest, true).has_value(), c.parses);
    }
}

TEST(FlagWords, CompletionOffersNoFlagsAfterTheEndOfFlagsNorAnExcludedOne) {
    Options options;
    Command root = tree(options);
    Command* cmd = root.FindChild("cmd");
    std::int64_t low = 0, high = 0;
    cmd->flags.Bind(&low, "low", 0, "Low");
    cmd->flags.Bind(&high, "high", 0, "High");
    cmd->exclusiveFlagGroups.push_back({"low", "high"});

    auto names = [&](const std::vector<std::string>& words) {
        std::vector<std::string> offered;
        for (const auto& candidate : Complete(root, words).candidates)
            offered.push_back(candidate.substr(0, candidate.find('\t')));
        return offered;
    };
    EXPECT_EQ(names({"cmd", "--l"}), (std::vector<std::string>{"--low"}));
    EXPECT_EQ(names({"cmd", "--low=5", "--"}),
              (std::vector<std::string>{"--output", "--verbose", "--format", "--sampling"}));
    EXPECT_EQ(names({"cmd", "--high", "5", "--l"}), std::vector<std::string>{});
    EXPECT_EQ(names({"cmd", "--", "-"}), std::vector<std::string>{});
    EXPECT_EQ(names({"cmd", "--", "--f"}), std::vector<std::string>{});
    // After "--", "-f" is an argument, not a flag waiting for its value.
    EXPECT_EQ(names({"cmd", "--", "-f", ""}), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvalen::cli
