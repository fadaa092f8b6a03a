#include "cli/flags.hpp"

#include <gtest/gtest.h>

namespace morvalen::cli {
namespace {

FlagSet runFlags() {
    FlagSet flags;
    flags.Add({"sampling", 0, FlagType::Int, "100", "Sampling rate"});
    flags.Add({"output", 'o', FlagType::Bool, "false", "Show output"});
    flags.Add({"verbose", 'v', FlagType::Bool, "false", "More"});
    flags.Add({"format", 'f', FlagType::String, "text", "Format"});
    return flags;
}

TEST(FlagSet, AcceptsTheConventionalForms) {
    struct Case {
        std::vector<std::string> args;
        std::int64_t sampling;
        bool output;
        bool verbose;
        std::string format;
        std::vector<std::string> positional;
    };
    const std::vector<Case> cases = {
        {{}, 100, false, false, "text", {}},
        {{"--sampling=5", "a"}, 5, false, false, "text", {"a"}},
        {{"--sampling", "-5"}, -5, false, false, "text", {}},
        {{"--sampling=-5"}, -5, false, false, "text", {}},
        {{"-ov", "x"}, 100, true, true, "text", {"x"}},
        {{"-vfjson"}, 100, false, true, "json", {}},
        {{"-f", "json", "-o=false"}, 100, false, false, "json", {}},
        {{"-f=json"}, 100, false, false, "json", {}},
        {{"--output=false", "--format", "x y"}, 100, false, false, "x y", {}},
        {{"a", "--output", "b"}, 100, true, false, "text", {"a", "b"}},
        {{"--", "--output", "-"}, 100, false, false, "text", {"--output", "-"}},
        {{"-", "--output=T"}, 100, true, false, "text", {"-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        FlagSet flags = runFlags();
        auto positional = flags.Parse(c.args, true);
        ASSERT_TRUE(positional) << positional.error();
        EXPECT_EQ(*positional, c.positional);
        EXPECT_EQ(flags.GetInt("sampling"), c.sampling);
        EXPECT_EQ(flags.GetBool("output"), c.output);
        EXPECT_EQ(flags.GetBool("verbose"), c.verbose);
        EXPECT_EQ(flags.GetString("format"), c.format);
    }
}

TEST(FlagSet, StopsAtFirstPositionalWhenNotInterspersed) {
    FlagSet flags = runFlags();
    auto positional = flags.Parse({"-o", "acme/shop", "php", "-v", "--sampling=3"}, false);
    ASSERT_TRUE(positional);
    EXPECT_EQ(*positional, (std::vector<std::string>{"acme/shop", "php", "-v", "--sampling=3"}));
    EXPECT_TRUE(flags.GetBool("output"));
    EXPECT_FALSE(flags.GetBool("verbose"));
    EXPECT_EQ(flags.GetInt("sampling"), 100);
    EXPECT_FALSE(flags.Changed("sampling"));
}

TEST(FlagSet, ReportsErrorsInOneLine) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--x"}, "unknown flag: --x"},
        {{"--x=1"}, "unknown flag: --x"},
        {{"-x"}, "unknown shorthand flag: 'x' in -x"},
        {{"-ox"}, "unknown shorthand flag: 'x' in -x"},
        {{"--sampling"}, "flag needs an argument: --sampling"},
        {{"-f"}, "flag needs an argument: 'f' in -f"},
        {{"--sampling", "abc"}, "invalid argument \"abc\" for \"--sampling\" flag: parsing \"abc\": invalid syntax"},
        {{"--sampling=1.5"}, "invalid argument \"1.5\" for \"--sampling\" flag: parsing \"1.5\": invalid syntax"},
        {{"--sampling=99999999999999999999"},
         "invalid argument \"99999999999999999999\" for \"--sampling\" flag: parsing \"99999999999999999999\": value "
         "out of range"},
        {{"--output=yes"}, "invalid argument \"yes\" for \"-o, --output\" flag: parsing \"yes\": invalid syntax"},
    };
    for (const auto& [args, message] : cases) {
        FlagSet flags = runFlags();
        auto positional = flags.Parse(args, true);
        ASSERT_FALSE(positional) << testing::PrintToString(args);
        EXPECT_EQ(positional.error(), message);
    }
}

}  // namespace
}  // namespace morvalen::cli
