/*
 * Parses argument lists with a FlagSet whose five flags are bound to the fields of an Options
 * record, then compares the record, the positional words or the error text with what is expected.
 * Parse writes through the bound pointers, so a successful case is judged by the record it leaves
 * behind as well as by the words it returns. Integer reading is also tested directly through
 * ParseIntText, whose error text appears again inside the message Parse gives for a bad --sampling
 * value.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

namespace morvalen::cli {
namespace {

// An options record like a command's, every kind of flag bound to a field.
struct Options {
    std::int64_t sampling = 100;
    bool output = false;
    bool verbose = false;
    std::string format = "text";
    std::string mode = "fast";

    // Comparing every field means a case also notices a write to a flag its words did not mention.
    bool operator==(const Options&) const = default;
};

// The set keeps pointers into the caller's record, so options must outlive the returned FlagSet
// and stay at the same address. Returning the set by value is fine because the pointers refer to
// the record, not to the set.
FlagSet bind(Options& options) {
    FlagSet flags;
    // A shorthand of 0 gives the flag no single-letter form: errors then name it "--sampling",
    // where output is named "-o, --output".
    flags.Bind(&options.sampling, "sampling", 0, "Sampling rate");
    flags.Bind(&options.output, "output", 'o', "Show output");
    flags.Bind(&options.verbose, "verbose", 'v', "More");
    flags.Bind(&options.format, "format", 'f', "Format");
    // The braced list limits the accepted values and is also the source of the "must be fast or
    // slow" error.
    flags.Bind(&options.mode, "mode", 0, {"fast", "slow"}, "Mode");
    return flags;
}

TEST(FlagSet, AcceptsTheConventionalForms) {
    struct Case {
        std::vector<std::string> args;
        // Fields not named in the initializer keep their defaults, so {} means that parsing
        // changed no value.
        Options expected;
        std::vector<std::string> positional;
    };
    // A value flag takes the next word even when it starts with a dash, as in "--sampling -5". A
    // boolean takes a value only after "=", so "b" after "--output" stays positional. "--" is
    // dropped and all words after it are positional, while a lone "-" is positional itself.
    const std::vector<Case> cases = {
        {{}, {}, {}},
        {{"--sampling=5", "a"}, {.sampling = 5}, {"a"}},
        {{"--sampling", "-5"}, {.sampling = -5}, {}},
        {{"--sampling=-5"}, {.sampling = -5}, {}},
        {{"-ov", "x"}, {.output = true, .verbose = true}, {"x"}},
        {{"-vfjson"}, {.verbose = true, .format = "json"}, {}},
        {{"-f", "json", "-o=false"}, {.format = "json"}, {}},
        {{"-f=json"}, {.format = "json"}, {}},
        {{"--output=false", "--format", "x y"}, {.format = "x y"}, {}},
        {{"a", "--output", "b"}, {.output = true}, {"a", "b"}},
        {{"--", "--output", "-"}, {}, {"--output", "-"}},
        {{"-", "--output=T"}, {.output = true}, {"-"}},
        {{"--mode=slow"}, {.mode = "slow"}, {}},
        {{"--mode", "fast"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A fresh record for each case keeps values from leaking into the next. It is declared
        // before the set, so it is destroyed after it.
        Options options;
        FlagSet flags = bind(options);
        auto positional = flags.Parse(c.args, true);
        ASSERT_TRUE(positional) << positional.error();
        EXPECT_EQ(*positional, c.positional);
        EXPECT_TRUE(options == c.expected);
    }
}

TEST(FlagSet, StopsAtFirstPositionalWhenNotInterspersed) {
    Options options;
    FlagSet flags = bind(options);
    // Parsing ends at "acme/shop": "-o" before it is applied, while "-v" and "--sampling=3" after
    // it are handed back untouched, as a wrapped command would need them.
    auto positional = flags.Parse({"-o", "acme/shop", "php", "-v", "--sampling=3"}, false);
    ASSERT_TRUE(positional);
    EXPECT_EQ(*positional, (std::vector<std::string>{"acme/shop", "php", "-v", "--sampling=3"}));
    EXPECT_TRUE(options == (Options{.output = true}));
    // Changed tells a flag that was set from one that merely holds its default; the --sampling
    // behind the stop does not count.
    EXPECT_TRUE(flags.Changed("output"));
    EXPECT_FALSE(flags.Changed("sampling"));
}

// Integers are read as Go's ParseInt reads them with base 0, the convention
// scripts written for Go-style command lines rely on.
TEST(FlagSet, ReadsIntegersWithTheirBasePrefix) {
    // A leading 0 alone means octal, so "010" is 8, and an underscore may follow a prefix or stand
    // between digits. INT64_MIN has a magnitude one above INT64_MAX, so the range limit depends on
    // the sign.
    const std::vector<std::pair<std::string, std::int64_t>> values = {
        {"16", 16},
        {"+16", 16},
        {"-16", -16},
        {"0x10", 16},
        {"0X1f", 31},
        {"010", 8},
        {"-010", -8},
        {"0o17", 15},
        {"0O17", 15},
        {"0b101", 5},
        {"0B11", 3},
        {"0", 0},
        {"00", 0},
        {"1_000", 1000},
        {"0x_1F", 31},
        {"0_7", 7},
        {"-0x10", -16},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"0x7fffffffffffffff", INT64_MAX},
    };
    for (const auto& [text, value] : values) {
        auto parsed = ParseIntText(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, value) << text;
    }
    // Bad syntax and overflow are told apart: "08" fails because 8 is no octal digit, while
    // 0x10000000000000000 is well formed but equals 2^64.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"08", "invalid syntax"},
        {"0x", "invalid syntax"},
        {"0b2", "invalid syntax"},
        {"_1", "invalid syntax"},
        {"1_", "invalid syntax"},
        {"1__0", "invalid syntax"},
        {"0x_", "invalid syntax"},
        {"", "invalid syntax"},
        {"+", "invalid syntax"},
        {"+-5", "invalid syntax"},
        {"1.5", "invalid syntax"},
        {" 1", "invalid syntax"},
        {"9223372036854775808", "value out of range"},
        {"-9223372036854775809", "value out of range"},
        {"0x10000000000000000", "value out of range"},
        {"99999999999999999999", "value out of range"},
    };
    for (const auto& [text, why] : failures) {
        auto parsed = ParseIntText(text);
        ASSERT_FALSE(parsed) << text;
        // PrintToString puts the text in quotes, so the empty string is expected as parsing "":
        // invalid syntax.
        EXPECT_EQ(parsed.error(), "parsing " + testing::PrintToString(text) + ": " + why);
    }
}

TEST(FlagSet, ReportsErrorsInOneLine) {
    // An unknown long flag is reported without its "=1". In a cluster, the part after "in" starts
    // at the letter that failed: "-ox" is reported as "-x" because o was already consumed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--x"}, "unknown flag: --x"},
        {{"--x=1"}, "unknown flag: --x"},
        {{"-x"}, "unknown shorthand flag: 'x' in -x"},
        {{"-ox"}, "unknown shorthand flag: 'x' in -x"},
        // A non-ASCII shorthand is quoted whole, so standard error stays UTF-8.
        {{"-é"}, "unknown shorthand flag: 'é' in -é"},
        {{"-o€x"}, "unknown shorthand flag: '€' in -€x"},
        {{"-\xe9"}, "unknown shorthand flag: '\\xe9' in -\xe9"},
        {{"--sampling"}, "flag needs an argument: --sampling"},
        {{"-f"}, "flag needs an argument: 'f' in -f"},
        {{"--sampling", "abc"}, "invalid argument \"abc\" for \"--sampling\" flag: parsing \"abc\": invalid syntax"},
        {{"--sampling=1.5"}, "invalid argument \"1.5\" for \"--sampling\" flag: parsing \"1.5\": invalid syntax"},
        {{"--sampling=08"}, "invalid argument \"08\" for \"--sampling\" flag: parsing \"08\": invalid syntax"},
        {{"--sampling=99999999999999999999"},
         "invalid argument \"99999999999999999999\" for \"--sampling\" flag: parsing \"99999999999999999999\": value "
         "out of range"},
        {{"--output=yes"}, "invalid argument \"yes\" for \"-o, --output\" flag: parsing \"yes\": invalid syntax"},
        {{"--mode=xml"}, "invalid argument \"xml\" for \"--mode\" flag: must be fast or slow"},
        {{"--mode", "a\"b"}, "invalid argument \"a\\\"b\" for \"--mode\" flag: must be fast or slow"},
    };
    for (const auto& [args, message] : cases) {
        Options options;
        FlagSet flags = bind(options);
        auto positional = flags.Parse(args, true);
        ASSERT_FALSE(positional) << testing::PrintToString(args);
        EXPECT_EQ(positional.error(), message);
    }
}

}  // namespace
}  // namespace morvalen::cli
