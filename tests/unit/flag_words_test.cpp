// Whether a flag word takes the next word as its value is decided once; command
// lookup, completion and flag parsing must agree on every command line.
#include <gtest/gtest.h>

#include "cli/completion.hpp"
#include "cli/flags.hpp"

namespace morvalen::cli {
namespace {

Command tree() {
    Command cmd("cmd", "A command with flags");
    cmd.handler = [](const Invocation&) -> Status { return {}; };
    cmd.flags.Add({"output", 'o', FlagType::Bool, "false", "Show output"});
    cmd.flags.Add({"verbose", 'v', FlagType::Bool, "false", "More"});
    cmd.flags.Add({"format", 'f', FlagType::String, "text", "Format"});
    cmd.flags.Add({"sampling", 0, FlagType::Int, "100", "Sampling rate"});
    // Completing a flag's value offers this one candidate.
    for (const char* name : {"format", "sampling"}) {
        cmd.completeFlagValues[name] = [](const Invocation&, const std::string&) {
            return Completion{{"VALUE"}, {}, kDirectiveDefault};
        };
    }
    Command sub("sub", "A subcommand");
    sub.handler = cmd.handler;
    cmd.Add(std::move(sub));
    Command root("prog", "The program");
    root.Add(std::move(cmd));
    return root;
}

TEST(FlagWords, LookupCompletionAndParsingAgreeOnWhatIsAValue) {
    struct Case {
        std::vector<std::string> words;  // after "cmd"
        bool nextWordIsValue;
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
        {{"--unknown"}, false},
        {{"-x"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));

        Command root = tree();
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
        if (positional) {
            EXPECT_EQ(*positional, c.nextWordIsValue ? std::vector<std::string>{} : std::vector<std::string>{"7"});
        } else {
            EXPECT_FALSE(c.nextWordIsValue) << positional.error();  // only unknown flags fail here
        }

        Command fresh = tree();
        std::vector<std::string> typed{"cmd"};
        typed.insert(typed.end(), c.words.begin(), c.words.end());
        typed.push_back("");
        Completion completion = Complete(fresh, typed);
        if (c.nextWordIsValue) {
            EXPECT_EQ(completion.candidates, (std::vector<std::string>{"VALUE"}));
        } else if (positional) {
            EXPECT_EQ(completion.candidates, (std::vector<std::string>{"sub\tA subcommand"}));
        }
    }
}

}  // namespace
}  // namespace morvalen::cli
