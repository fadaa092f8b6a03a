/*
 * Feeds YAML text to ParseGateFile and checks the scenarios and budget rules it returns, or the
 * one error with its file, line and column. The good file is read once for its contents and again
 * to select scenarios by name; broken and oversized files must be refused with an exact message
 * and within bounded work. The starter file is generated and parsed back, which ties the writer to
 * the reader. The last test covers the glob matching and nearest-word search in utils.
 */
#include "profiler/gate_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "utils/strings.hpp"

namespace morvalen::profiler {
namespace {

// The top-level project, samples and warmup are defaults for the scenarios. Cart overrides only
// samples, the import overrides project and adds a significance, and the second budget leaves out
// both transactions and scenarios to show what their absence means.
constexpr const char* kGoodFile = R"(project: acme/shop
samples: 10
warmup: 2
scenarios:
  - name: cart
    command: [curl, -sf, "https://staging.example.com/cart"]
    reference: [curl, -sf, "https://main.staging.example.com/cart"]
    samples: 20
  - name: nightly import
    project: acme/jobs
    command: [php, bin/console, app:import]
    env: {APP_ENV: prod}
    significance: 0.01
budgets:
  - transactions: "GET /cart*"
    scenarios: [cart]
    max-response-time: 200
    max-layer: {sql: 50}
    max-regression: 10
  - max-response-time: 900
    level: warn
)";

TEST(GateFile, ReadsScenariosWithTheirDefaultsAndTheRules) {
    auto file = ParseGateFile(kGoodFile, "morvalen.yaml");
    ASSERT_TRUE(file) << file.error();
    // This must stop the test on a mismatch, since the lines below index both scenarios. The
    // references taken there point into file.
    ASSERT_EQ(file->scenarios.size(), 2u);
    const GateScenario& cart = file->scenarios[0];
    EXPECT_EQ(cart.name, "cart");
    EXPECT_EQ(cart.command, (std::vector<std::string>{"curl", "-sf", "https://staging.example.com/cart"}));
    EXPECT_EQ(cart.reference, (std::vector<std::string>{"curl", "-sf", "https://main.staging.example.com/cart"}));
    // The 20 is the scenario's own, while the project and the warmup of 2 come from the top of the
    // file. Significance is not given anywhere for cart and keeps the default of the struct.
    EXPECT_EQ(cart.settings, (ScenarioSettings{.project = "acme/shop", .samples = 20, .warmup = 2}));
    const GateScenario& import = file->scenarios[1];
    EXPECT_TRUE(import.reference.empty());
    // The mapping under env is flattened into NAME=value words, the form a process environment
    // uses.
    EXPECT_EQ(import.env, std::vector<std::string>{"APP_ENV=prod"});
    EXPECT_EQ(import.settings,
              (ScenarioSettings{.project = "acme/jobs", .samples = 10, .warmup = 2, .significance = 0.01}));

    ASSERT_EQ(file->budgets.size(), 2u);
    const BudgetRule& first = file->budgets[0];
    EXPECT_EQ(first.transactions, "GET /cart*");
    EXPECT_EQ(first.scenarios, std::vector<std::string>{"cart"});
    EXPECT_EQ(first.limits.maxResponseTime, 200);
    EXPECT_EQ(first.limits.maxLayers, (std::vector<LayerLimit>{{"sql", 50}}));
    // The rule gives no level, and a rule without one fails the gate rather than warns.
    EXPECT_EQ(first.level, RuleLevel::Fail);
    EXPECT_TRUE(first.AppliesTo("cart"));
    EXPECT_FALSE(first.AppliesTo("nightly import"));
    const BudgetRule& second = file->budgets[1];
    // Leaving out transactions gives "*", and leaving out scenarios makes AppliesTo true for each
    // name asked.
    EXPECT_EQ(second.transactions, "*");
    EXPECT_EQ(second.level, RuleLevel::Warn);
    EXPECT_TRUE(second.AppliesTo("nightly import"));

    // The limits come from the rule and the significance from the scenario: 10 from the first
    // budget, 0.01 from the import. They are combined here even though first.AppliesTo is false
    // for this scenario.
    const Budget budget = BudgetFor(first, import);
    EXPECT_EQ(budget.significance, 0.01);
    EXPECT_EQ(budget.maxRegression, 10);
}

struct BrokenFile {
    const char* text;
    // The full message with its position; lines and columns count from 1.
    const char* error;
};

TEST(GateFile, SaysWhereAWrongFileIsWrong) {
    // A bad value is reported where the value starts: in "samples: 0" the 0 is at column 10. An
    // unknown or repeated key is reported at the key, and something missing at the mapping that
    // lacks it. A near key is suggested only where it is allowed, so "max-regresion" gets a hint
    // in a budget but none in a scenario. The NUL and escape characters are written as YAML
    // escapes, since a real NUL would end the C string early.
    const BrokenFile cases[] = {
        {"", "morvalen.yaml:1:1: the file has no scenarios"},
        {"scenarios: [\n", "morvalen.yaml:2:1: not YAML: end of sequence flow not found"},
        {"- a\n- b\n", "morvalen.yaml:1:1: the file must be a mapping of keys to values"},
        {"samples: 3\n", "morvalen.yaml:1:1: the file has no scenarios"},
        {"scenarios: []\n", "morvalen.yaml:1:12: the file has no scenarios"},
        {"scenarios:\n  - name: a\n    command: [x]\n    max-regresion: 5\n",
         "morvalen.yaml:4:5: unknown key \"max-regresion\""},
        {"scenarios:\n  - {name: a, command: [x]}\nbudgets:\n  - max-regresion: 5\n",
         "morvalen.yaml:4:5: unknown key \"max-regresion\" (did you mean \"max-regression\"?)"},
        {"scenarios:\n  - {name: a, command: [x]}\nbogus: 1\n", "morvalen.yaml:3:1: unknown key \"bogus\""},
        {"scenarios:\n  - {name: a, command: [x], name: b}\n", "morvalen.yaml:2:29: key \"name\" given twice"},
        {"scenarios:\n  - {name: a}\n", "morvalen.yaml:2:5: scenario \"a\" has no command"},
        {"scenarios:\n  - {command: [x]}\n", "morvalen.yaml:2:5: a scenario needs a name"},
        {"scenarios:\n  - {name: a, command: php x.php}\n",
         "morvalen.yaml:2:24: command must be a list of words, for example [php, bin/console, app:import]"},
        {"scenarios:\n  - {name: a, command: [php, [x]]}\n", "morvalen.yaml:2:30: each word of command must be text"},
        {"scenarios:\n  - {name: a, command: [x]}\n  - {name: a, command: [y]}\n",
         "morvalen.yaml:3:5: two scenarios are named \"a\""},
        {"samples: 0\nscenarios:\n  - {name: a, command: [x]}\n",
         "morvalen.yaml:1:10: samples must be between 1 and 100"},
        {"scenarios:\n  - {name: a, command: [x], warmup: many}\n",
         "morvalen.yaml:2:37: warmup must be a whole number"},
        {"scenarios:\n  - {name: a, command: [x], samples: \"5\"}\n",
         "morvalen.yaml:2:38: samples must be a whole number"},
        {"scenarios:\n  - {name: a, command: [x], significance: 0.9}\n",
         "morvalen.yaml:2:43: significance must be a decimal between 0.001 and 0.5"},
        {"scenarios:\n  - {name: a, command: [x], env: {MORVALEN_SESSION: x}}\n",
         "morvalen.yaml:2:35: \"MORVALEN_SESSION\" is the tool's own variable"},
        {"scenarios:\n  - {name: a, command: [x], env: {\"A=B\": x}}\n",
         "morvalen.yaml:2:35: \"A=B\" is no variable name"},
        {"scenarios:\n  - {name: a, command: [x, \"a\\0b\"]}\n",
         "morvalen.yaml:2:28: each word of command cannot hold a NUL byte"},
        {"scenarios:\n  - {name: a, command: [x], reference: []}\n",
         "morvalen.yaml:2:40: reference must be a list of words, for example [php, bin/console, app:import]"},
        {"scenarios:\n  - {name: a, command: [x], reference: [\"\", y]}\n",
         "morvalen.yaml:2:40: reference must start with a program"},
        {"scenarios:\n  - {name: a, command: [x], max-samples: 50}\n",
         "morvalen.yaml:2:42: max-samples is not supported yet"},
        {"scenarios:\n  - {name: cart, command: [x]}\nbudgets:\n  - {scenarios: [cat], max-response-time: 5}\n",
         "morvalen.yaml:4:18: no scenario \"cat\" in the file (did you mean \"cart\"?)"},
        {"scenarios:\n  - {name: a, command: [x]}\nbudgets:\n  - {transactions: \"*\"}\n",
         "morvalen.yaml:4:5: a budget needs a limit: max-response-time, max-layer or max-regression"},
        {"scenarios:\n  - {name: a, command: [x]}\nbudgets:\n  - {max-regression: 1001}\n",
         "morvalen.yaml:4:22: max-regression must be between 1 and 1000"},
        {"scenarios:\n  - {name: a, command: [x]}\nbudgets:\n  - {max-layer: {sql: -1}}\n",
         "morvalen.yaml:4:23: max-layer sql must be between 0 and 1000000000"},
        {"scenarios:\n  - {name: a, command: [x]}\nbudgets:\n  - {max-layer: 50}\n",
         "morvalen.yaml:4:17: max-layer must map layer names to milliseconds, for example {sql: 50}"},
        {"scenarios:\n  - {name: a, command: [x]}\nbudgets:\n  - {max-response-time: 5, level: error}\n",
         "morvalen.yaml:4:35: level must be fail or warn, not \"error\""},
        {"scenarios:\n  - !!map {name: a, command: [x]}\n",
         "morvalen.yaml:2:5: tags are not supported (tag:yaml.org,2002:map)"},
        {"scenarios:\n  - {name: \"a\\x1b[31m\", command: [x]}\n",
         "morvalen.yaml:2:12: name must be 1 to 100 printable characters"},
    };
    for (const auto& [text, error] : cases) {
        auto file = ParseGateFile(text, "morvalen.yaml");
        // If a broken file were accepted there would be no error to read, so the test stops here
        // and shows the text.
        ASSERT_FALSE(file) << text;
        EXPECT_EQ(file.error(), error) << text;
    }
}

TEST(GateFile, HostileFilesAreRefusedWithinBounds) {
    // Each level of aliases multiplies by ten: a billion words from a page of text.
    std::string laughs = "x-a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // Each list holds ten aliases of the list one letter before it, so "b" refers to "a" and "j"
    // to "i".
    for (char level = 'b'; level <= 'j'; ++level) {
        laughs += fmt::format("x-{0}: &{0} [", level);
        // Subtracting from a char gives an int, which fmt would print as a number; the cast back
        // makes it "*a" instead of "*97".
        for (int i = 0; i < 10; ++i) laughs += fmt::format("{}*{}", i == 0 ? "" : ", ", static_cast<char>(level - 1));
        laughs += "]\n";
    }
    // Each scenario is valid by itself, but 100 aliases of a 4000-word list come to 400,000
    // values. Only a count kept over the whole file, with aliases expanded, can refuse this.
    std::string wide = "x-w: &w [" + utils::Join(std::vector<std::string>(4000, "x"), ", ") + "]\nscenarios:\n";
    for (int i = 0; i < 100; ++i) wide += fmt::format("  - {{name: s{}, command: *w}}\n", i);
    // Deep nesting costs stack in a reader that recurses, so it has to be cut off early, long
    // before the 100,000th bracket.
    const std::string deep = "scenarios: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
    // Size alone is no reason for refusal: this one word of 900,000 characters must be accepted.
    const std::string huge = "scenarios:\n  - {name: a, command: [x, \"" + std::string(900000, 'y') + "\"]}\n";

    const auto started = std::chrono::steady_clock::now();
    // Gives an empty string when the text is accepted, so an unexpected success shows up as a
    // failed comparison instead of a read of an error that is not there.
    const auto refused = [](const std::string& text) {
        auto file = ParseGateFile(text, "morvalen.yaml");
        return file ? std::string() : file.error();
    };
    EXPECT_EQ(refused(laughs + "scenarios: [{name: a, command: *j}]\n"),
              "morvalen.yaml:9:6: each word of command must be text");
    EXPECT_EQ(refused(laughs + "scenarios: *j\n"), "morvalen.yaml:9:6: a scenario must be a mapping of keys to values");
    // Words start at column 10 and are three columns apart, so column 11623 is the 3872nd word of
    // the shared list, the place reached when the count passed the cap.
    EXPECT_EQ(refused(wide), "morvalen.yaml:1:11623: the file expands to more than 100000 values (through aliases)");
    // The first bracket is at column 12, so column 268 is the 257th: reading stops there and does
    // not descend any further.
    EXPECT_EQ(refused(deep), "morvalen.yaml:1:268: nested too deeply");
    // A huge scalar within the size cap is read once and kept.
    auto big = ParseGateFile(huge, "morvalen.yaml");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->scenarios[0].command[1].size(), 900000u);
    // Not a timing assertion: a bound far above the milliseconds these take
    // catches an exponential walk, which would take hours.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

TEST(GateFile, TheStarterFileReadsBack) {
    // No projects and two projects are both tried. The second name holds a quote and ends in a
    // backslash, so it reads back unchanged only if the writer escapes both.
    for (const auto& projects : {std::vector<std::string>{}, std::vector<std::string>{"acme/shop", "acme/\"odd\\"}}) {
        auto file = ParseGateFile(StarterGateFile(projects), "morvalen.yaml");
        ASSERT_TRUE(file) << file.error();
        // Without any project the starter still needs one scenario, because a file with none is
        // refused. The template argument is given since size() and the literal 1 differ in type.
        EXPECT_EQ(file->scenarios.size(), std::max<std::size_t>(projects.size(), 1));
        // Index 1 exists only when two projects were given.
        if (!projects.empty()) {
            EXPECT_EQ(file->scenarios[1].settings.project, projects[1]);
        }
        ASSERT_EQ(file->budgets.size(), 1u);
        // A warning does not fail the gate by default, so the generated limit cannot turn a first
        // run red.
        EXPECT_EQ(file->budgets[0].level, RuleLevel::Warn);
    }
}

TEST(GateFile, SelectsTheNamedScenariosInFileOrder) {
    auto file = ParseGateFile(kGoodFile, "morvalen.yaml");
    ASSERT_TRUE(file);
    // An empty list of names selects all scenarios.
    auto all = SelectScenarios(*file, {}, "morvalen.yaml");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    // The names are given in reverse, yet cart comes first, because the result follows the file
    // and not the request. Its elements point to scenarios, so file is kept alive while they are
    // used.
    auto some = SelectScenarios(*file, {"nightly import", "cart"}, "morvalen.yaml");
    ASSERT_TRUE(some);
    EXPECT_EQ(some->front()->name, "cart");
    auto missing = SelectScenarios(*file, {"carts"}, "morvalen.yaml");
    ASSERT_FALSE(missing);
    // The wanted name does not come from the file, so the message has the file's name but no line
    // or column.
    EXPECT_EQ(missing.error(), "morvalen.yaml: no scenario \"carts\" in the file (did you mean \"cart\"?)");
}

TEST(Strings, GlobsAndClosestWords) {
    // A pattern must cover the whole text: "a*b*c" fails for want of a c, and the empty pattern
    // does not match "x". A star may stand for nothing, as in "a*b" against "ab".
    const struct {
        const char* pattern;
        const char* text;
        bool matches;
    } globs[] = {
        {"*", "", true},
        {"GET /cart*", "GET /cart/items", true},
        {"GET /cart*", "POST /cart", false},
        {"?ET /*", "GET /a", true},
        {"*/api/*", "GET /api/v1", true},
        {"a*b*c", "aXbYbZ", false},
        {"a*b", "ab", true},
        {"", "x", false},
    };
    for (const auto& [pattern, text, matches] : globs) EXPECT_EQ(utils::GlobMatches(pattern, text), matches) << pattern;
    // A pattern of many stars against a long text stays quadratic at most.
    EXPECT_FALSE(utils::GlobMatches(std::string(2000, '*') + "b", std::string(2000, 'a')));

    const std::vector<std::string> keys = {"max-regression", "max-response-time", "samples"};
    // "max-regresion" lacks one letter of its match. "project" is near none of the keys and gives
    // nullopt, which lets an error leave out its hint rather than offer a misleading one.
    EXPECT_EQ(utils::ClosestWord("max-regresion", keys), "max-regression");
    EXPECT_EQ(utils::ClosestWord("sample", keys), "samples");
    EXPECT_EQ(utils::ClosestWord("project", keys), std::nullopt);
}

}  // namespace
}  // namespace morvalen::profiler
