// What each command line parses to: the options record and the arguments
// that reach the command's run function, through the factory's run hook.
#include <gtest/gtest.h>

#include <optional>

#include "cli/program.hpp"
#include "commands/commands.hpp"
#include "commands/doctor.hpp"
#include "commands/event.hpp"
#include "commands/history.hpp"
#include "commands/import.hpp"
#include "commands/list.hpp"
#include "commands/run.hpp"
#include "commands/tracepoints.hpp"
#include "support/in_process.hpp"

namespace morvalen::commands {
namespace {

// One command line with what must come of it. A row with options expects exit status 0 and a call
// of the run function with those options and args; a row with nothing there expects exit status 1
// and no call. A passing row leaves error empty, and since any text starts with an empty string,
// nothing is asked of its standard error.
template <class Options>
struct Case {
    std::vector<std::string> argv;
    std::optional<Options> options;  // nothing: the line fails before the run function
    // Compared only when options has a value; a failing row writes {} here just to reach error, as
    // the rows are initialised by position.
    std::vector<std::string> args = {};
    std::string error = {};  // the start of standard error when it fails
};

// Runs each line through a root holding only the command under test, its run
// hook capturing what the run function would get.
template <class Options, class Factory>
void expectOptions(Factory factory, const std::vector<Case<Options>>& cases) {
    // A fresh context, root and pair of captures for each row, so that a flag value or an earlier
    // error text can't carry over to the next line.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        testing::InProcessContext world({});
        // Empty until the hook runs. Without the optional, a hook that was never called would look
        // the same as one called with default options, which is what the O{} rows expect.
        std::optional<Options> seen;
        std::vector<std::string> seenArgs;
        cli::Command root("morvalen", "root");
        // Both parameters are copied out, because they are compared after Run has returned. The
        // empty Status is success, so a line that gets this far must give exit status 0.
        root.Add(factory(world.ctx, [&](const Options& options, const std::vector<std::string>& args) -> cli::Status {
            seen = options;
            seenArgs = args;
            return {};
        }));
        cli::AddGeneratedCommands(root, world.out);
        const int status = cli::Run(root, c.argv, world.out, world.err);
        EXPECT_EQ(status, c.options ? 0 : 1) << world.err.str();
        EXPECT_EQ(seen.has_value(), c.options.has_value());
        // The expectation above doesn't stop the test when it fails, so both optionals are checked
        // again before they are dereferenced.
        if (seen && c.options) {
            // A mismatch reports just false, not the field that differs; the traced command line
            // tells which row to look at.
            EXPECT_TRUE(*seen == *c.options);
            EXPECT_EQ(seenArgs, c.args);
        }
        // The prefix alone is compared, as the usage text may follow the error.
        EXPECT_TRUE(world.err.str().starts_with(c.error)) << world.err.str();
    }
}

// Numbers are read with their prefix: 0x10 is 16, 010 is octal and gives 8, 1_000 is 1000, and 08
// is refused because 8 is no octal digit. Parsing stops at the first word that is neither a flag
// nor a flag's value: in the second row the first -o sets output, while the one after php stays in
// the arguments. The refused lines fail before the run function: a significance of 0.7 lies above
// 0.5, and --reference can't go with a sampling of 10.
TEST(CommandOptions, Run) {
    using O = RunOptions;
    // A line with budget flags fills two records. budgetFlags keeps "php=0x9" and "0.01" as typed,
    // while budget holds the parsed values, here {"php", 9} and 0.01. --reference is split into
    // words as a shell would: the quotes keep "old dir/x.php" in one piece and the backslash keeps
    // the space in "-d x", giving three words. It also sets againstReference and gate, with
    // budgetFlags left at its defaults.
    expectOptions<O>(
        NewRunCmd, std::vector<Case<O>>{
                       {{"run", "acme/shop", "php", "x.php"}, O{}, {"acme/shop", "php", "x.php"}},
                       {{"run", "-o", "--sampling=0x10", "--format", "json", "--fail-open", "php", "-o"},
                        O{.sampling = 16, .output = true, .format = "json", .failOpen = true},
                        {"php", "-o"}},
                       {{"run", "--sampling", "010", "php"}, O{.sampling = 8}, {"php"}},
                       {{"run", "--sampling=1_000", "php"}, O{.sampling = 1000}, {"php"}},
                       // Flags after the first argument belong to the wrapped command.
                       {{"run", "acme/shop", "--sampling=5", "php"}, O{}, {"acme/shop", "--sampling=5", "php"}},
                       // Any format is read; what is neither text nor json prints no summary.
                       {{"run", "--format=yaml", "php"}, O{.format = "yaml"}, {"php"}},
                       // Any gate flag makes a gate, --samples=1 and --warmup=0 included.
                       {{"run", "--samples=1", "php"}, O{.samples = 1, .gate = true}, {"php"}},
                       {{"run", "--warmup=0", "php"}, O{.warmup = 0, .gate = true}, {"php"}},
                       {{"run", "--samples=3", "--warmup", "2", "--max-response-time=200", "--max-layer", "sql=5",
                         "--max-layer=php=0x9", "--max-regression=15", "--baseline", "main.json", "--significance=0.01",
                         "--min-samples=2", "--require-baseline", "php"},
                        O{.samples = 3,
                          .warmup = 2,
                          .budgetFlags = {.maxResponseTime = 200,
                                          .maxLayers = {"sql=5", "php=0x9"},
                                          .maxRegression = 15,
                                          .baselineFile = "main.json",
                                          .significance = "0.01",
                                          .minSamples = 2,
                                          .requireBaseline = true},
                          .budget = {.maxResponseTime = 200,
                                     .maxLayers = {{"sql", 5}, {"php", 9}},
                                     .maxRegression = 15,
                                     .baselineFile = "main.json",
                                     .significance = 0.01,
                                     .minSamples = 2,
                                     .requireBaseline = true},
                          .gate = true},
                        {"php"}},
                       {{"run", "--reference", "php 'old dir/x.php' -d\\ x", "php"},
                        O{.reference = "php 'old dir/x.php' -d\\ x",
                          .budget = {.againstReference = true},
                          .referenceCommand = {"php", "old dir/x.php", "-d x"},
                          .gate = true},
                        {"php"}},
                       {{"run", "--sampling=10", "--reference=php", "php"},
                        std::nullopt,
                        {},
                        "Error: cannot use --reference together with --sampling below 100\n"},
                       {{"run", "--significance=0.7", "php"},
                        std::nullopt,
                        {},
                        "Error: invalid argument \"0.7\" for \"--significance\" flag: must be a decimal between "
                        "0.001 and 0.5\n"},
                       {{"run", "--sampling=08", "php"},
                        std::nullopt,
                        {},
                        "Error: invalid argument \"08\" for \"--sampling\" flag: parsing \"08\": invalid syntax\n"},
                   });
}

// The factory returns the whole event command and the hook is reached through its create child, so
// neither word shows up in the arguments. Unlike run, which takes --format=yaml, create refuses a
// format other than text or json while parsing.
TEST(CommandOptions, EventCreate) {
    using O = EventCreateOptions;
    // In the third row the value of -e has to be consumed before the search for a subcommand goes
    // on; otherwise "x" would be taken for the subcommand's name.
    expectOptions<O>(
        NewEventCmd,
        std::vector<Case<O>>{
            {{"event", "create", "acme/shop", "release", "v1"}, O{}, {"acme/shop", "release", "v1"}},
            {{"event", "create", "-m", "15", "-e", "staging", "-s", "api", "-d", "why", "p", "t", "x"},
             O{.compareAfterMinutes = 15, .description = "why", .environment = "staging", .service = "api"},
             {"p", "t", "x"}},
            // A flag of create before "create": looked up on "event", it takes "x" as its value.
            {{"event", "-e", "x", "create", "p", "t", "x"}, O{.environment = "x"}, {"p", "t", "x"}},
            {{"event", "create", "--format=json", "p", "t", "x"}, O{.format = "json"}, {"p", "t", "x"}},
            {{"event", "create", "--format", "xml", "p", "t", "x"},
             std::nullopt,
             {},
             "Error: invalid argument \"xml\" for \"--format\" flag: must be text or json\n"},
            {{"event", "create", "p", "t", "x", "d", "surplus"},
             std::nullopt,
             {},
             "Error: accepts between 3 and 4 arg(s), received 5\n"},
        });
}

// Flags may follow the arguments here, which run doesn't allow: in the second row p and t come
// first, and the flags after them are still parsed. That row also uses other names for the same
// command, trace for tracepoint and boost for create.
TEST(CommandOptions, TracepointCreate) {
    using O = TracepointCreateOptions;
    // 0x1f4 is 500. --callgraph-duration is handed on as typed, so "weekly" gets through parsing.
    // -t and -m exclude each other; the second bracket of the error names the flags that were set,
    // sorted by name and not in the order typed.
    expectOptions<O>(NewTracepointCmd,
                     std::vector<Case<O>>{
                         {{"tracepoint", "create", "p", "t"}, O{}, {"p", "t"}},
                         {{"trace",
                           "boost",
                           "p",
                           "t",
                           "-t",
                           "0x1f4",
                           "-d",
                           "90",
                           "--http-code=404",
                           "--http-method",
                           "POST",
                           "--http-host=h",
                           "--http-url=/u",
                           "-e",
                           "dev",
                           "-s",
                           "api",
                           "--disable-notification",
                           "--enable-callgraph",
                           "--callgraph-duration=full"},
                          O{.minResponseTimeMs = 500,
                            .durationMinutes = 90,
                            .httpCode = 404,
                            .httpMethod = "POST",
                            .httpHost = "h",
                            .httpUrl = "/u",
                            .environment = "dev",
                            .service = "api",
                            .disableNotification = true,
                            .enableCallgraph = true,
                            .callgraphDuration = "full"},
                          {"p", "t"}},
                         {{"tracepoint", "create", "p", "t", "--callgraph-duration=weekly"},
                          O{.callgraphDuration = "weekly"},
                          {"p", "t"}},
                         {{"tracepoint", "create", "--format", "json", "p", "t"}, O{.format = "json"}, {"p", "t"}},
                         {{"tracepoint", "create", "p", "t", "-t", "1", "-m", "2"},
                          std::nullopt,
                          {},
                          "Error: if any flags in the group [min-response-time-ms "
                          "min-memory-usage-mb] are set none of the others can "
                          "be; [min-memory-usage-mb min-response-time-ms] were all set\n"},
                     });
}

// limitGiven records that --limit was on the line, so that a given limit can be told from the
// default even when the two are equal. The transaction arrives whole despite its space, since each
// argv entry is one word.
TEST(CommandOptions, History) {
    using O = HistoryOptions;
    expectOptions<O>(NewHistoryCmd,
                     std::vector<Case<O>>{
                         {{"history"}, O{}, {}},
                         {{"history", "acme/shop", "--transaction", "GET /cart", "--limit=0x10", "--format", "json"},
                          O{.transaction = "GET /cart", .limit = 16, .limitGiven = true, .format = "json"},
                          {"acme/shop"}},
                         {{"history", "a", "b"}, std::nullopt, {}, "Error: accepts at most 1 arg(s), received 2\n"},
                         {{"history", "--format=yaml"},
                          std::nullopt,
                          {},
                          "Error: invalid argument \"yaml\" for \"--format\" flag: must be text or json\n"},
                     });
}

TEST(CommandOptions, ImportListDoctor) {
    // The token is a plain argument and so lands in args rather than in the options. Parsing asks
    // for neither it nor --with-token: the bare line reaches the run function too.
    expectOptions<ImportOptions>(
        NewImportCmd,
        std::vector<Case<ImportOptions>>{
            {{"import"}, ImportOptions{}, {}},
            {{"import", "tok", "--endpoint", "https://eu.test"}, ImportOptions{.endpoint = "https://eu.test"}, {"tok"}},
            {{"import", "--with-token"}, ImportOptions{.withToken = true}, {}},
        });
    expectOptions<ListOptions>(NewListCmd,
                               std::vector<Case<ListOptions>>{
                                   {{"list"}, ListOptions{}, {}},
                                   {{"list", "--format=json"}, ListOptions{.format = "json"}, {}},
                                   {{"list", "--format", "yaml"},
                                    std::nullopt,
                                    {},
                                    "Error: invalid argument \"yaml\" for \"--format\" flag: must be text or json\n"},
                               });
    // --php comes after the argument and is still taken as a flag, with the next word as its
    // value, so acme/shop is the one argument left.
    expectOptions<DoctorOptions>(NewDoctorCmd,
                                 std::vector<Case<DoctorOptions>>{
                                     {{"doctor", "acme/shop", "--php", "/usr/bin/php8.3"},
                                      DoctorOptions{.php = "/usr/bin/php8.3"},
                                      {"acme/shop"}},
                                     {{"doctor", "--format=json"}, DoctorOptions{.format = "json"}, {}},
                                     {{"doctor", "--format=xml"},
                                      std::nullopt,
                                      {},
                                      "Error: invalid argument \"xml\" for \"--format\" flag: must be text or json\n"},
                                 });
}

}  // namespace
}  // namespace morvalen::commands
