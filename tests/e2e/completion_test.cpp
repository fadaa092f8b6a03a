// Shell completion in real shells: the generated script is sourced and the
// completion function is called the way the shell calls it on <TAB>.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_runner.hpp"

namespace morvalen::testing {
namespace {

class ShellCompletion : public ::testing::Test {
protected:
    void SetUp() override { env = WithMorvalenOnPath(BaseEnvironment(scratch), scratch); }
    std::vector<std::string> Bash(const std::string& line) { return BashComplete(env, line); }

    ScratchDir scratch;
    std::vector<std::string> env;
};

TEST_F(ShellCompletion, BashCompletesCommandNamesAndAliases) {
    EXPECT_EQ(Bash("morvalen tr"), (std::vector<std::string>{"tracepoint"}));
    EXPECT_EQ(Bash("morvalen ve"), (std::vector<std::string>{"version"}));
    EXPECT_EQ(Bash("morvalen trace "), (std::vector<std::string>{"create"}));
    auto all = Bash("morvalen ");
    EXPECT_NE(std::find(all.begin(), all.end(), "completion"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "__complete"), all.end());
}

TEST_F(ShellCompletion, BashCompletesFlagNamesAndValues) {
    EXPECT_EQ(Bash("morvalen version --h"), (std::vector<std::string>{"--help"}));
    EXPECT_EQ(Bash("morvalen run --f"), (std::vector<std::string>{"--format", "--fail-open"}));
    EXPECT_EQ(Bash("morvalen run --format "), (std::vector<std::string>{"text", "json"}));
    EXPECT_EQ(Bash("morvalen run --format=j"), (std::vector<std::string>{"json"}));
    EXPECT_EQ(Bash("morvalen list --format "), (std::vector<std::string>{"text", "json"}));
    EXPECT_EQ(Bash("morvalen import --w"), (std::vector<std::string>{"--with-token"}));
    EXPECT_EQ(Bash("morvalen doc"), (std::vector<std::string>{"doctor"}));
    EXPECT_EQ(Bash("morvalen doctor --f"), (std::vector<std::string>{"--format"}));
    EXPECT_EQ(Bash("morvalen doctor --p"), (std::vector<std::string>{"--php"}));
    EXPECT_EQ(Bash("morvalen doctor --format "), (std::vector<std::string>{"text", "json"}));
    // After the wrapped command's name, its own options are not ours to complete.
    EXPECT_EQ(Bash("morvalen run php --f"), (std::vector<std::string>{}));
}

TEST_F(ShellCompletion, LayerNamesComeFromTheHistoryWhichCompletionNeverChanges) {
    std::filesystem::create_directories(scratch / "settings");
    const std::string history = scratch / "settings/run-history.json";
    WriteFile(history, R"({"acme/shop":[{"transaction":"GET /","wallTime":5,"layers":{"sql":1,"php":4}}]})");
    EXPECT_EQ(Bash("morvalen run --max-layer "), (std::vector<std::string>{"php=", "sql="}));
    // A damaged history is neither repaired nor removed by a <TAB>.
    const std::string damaged = R"({"acme/shop":[{"transaction":"GET /","wallTime":"x"}],)";
    WriteFile(history, damaged);
    Bash("morvalen run --max-layer ");
    EXPECT_EQ(ReadFile(history), damaged);
}

TEST_F(ShellCompletion, ZshAndFishScriptsLoad) {
    auto zsh = RunProgram(
        "/usr/bin/zsh", {"zsh", "-c", "autoload -U compinit && compinit -u && source <(morvalen completion zsh)"}, env);
    EXPECT_EQ(zsh.status, 0) << zsh.err;
    EXPECT_EQ(zsh.err, "");
    auto fish = RunProgram("/usr/bin/fish",
                           {"fish", "-c", "morvalen completion fish | source; and complete -C'morvalen tr'"}, env);
    EXPECT_EQ(fish.status, 0) << fish.err;
    EXPECT_TRUE(fish.out.starts_with("tracepoint\t")) << fish.out;
}

// A transaction name with a blank is inserted as one word, as each shell
// quotes it, never as two words that the command would refuse.
TEST_F(ShellCompletion, CandidatesWithBlanksAreQuotedInEveryShell) {
    std::filesystem::create_directories(scratch / "settings");
    WriteFile(scratch / "settings/run-history.json",
              R"({"acme/shop":[{"transaction":"GET /shop/cart","wallTime":5},{"transaction":"a$b`c","wallTime":5}]})");
    const std::string line = "morvalen history acme/shop --transaction ";
    struct Case {
        std::string shell;
        std::string typed;
        std::string shown;  // the command line after <TAB>
    };
    const std::vector<Case> cases = {
        {"bash", "G", R"(GET\ /shop/cart)"}, {"bash", "\"G", R"("GET /shop/cart")"},
        {"bash", "'G", "'GET /shop/cart'"},  {"bash", "a", R"(a\$b\`c)"},
        {"zsh", "G", R"(GET\ /shop/cart)"},  {"zsh", "\"G", R"("GET /shop/cart")"},
        {"zsh", "a", R"(a\$b\`c)"},          {"fish", "G", R"(GET\ /shop/cart)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell + " " + c.typed);
        const std::string screen = ScreenAfterTab(c.shell, env, scratch, line + c.typed);
        const std::string shown = screen.substr(0, screen.find('\n'));
        EXPECT_TRUE(shown == "$ " + line + c.shown || shown == "$ " + line + c.shown + " ") << screen;
    }
}

TEST_F(ShellCompletion, RunOffersTheStoredProjectsThenCommands) {
    std::filesystem::create_directories(scratch / "settings");
    WriteFile(scratch / "settings/settings.json",
              R"({"token":"t","apps":{"acme/shop":{"organization":"acme","name":"shop"},)"
              R"("acme/blog":{"organization":"acme","name":"blog"}}})");
    EXPECT_EQ(Bash("morvalen run acme/s"), (std::vector<std::string>{"acme/shop"}));
    EXPECT_EQ(Bash("morvalen run --samples 3 acme/b"), (std::vector<std::string>{"acme/blog"}));
    const auto first = Bash("morvalen run ");
    for (const std::string name : {"acme/shop", "acme/blog", "bash"})
        EXPECT_NE(std::find(first.begin(), first.end(), name), first.end()) << name;
    for (const std::string line : {"morvalen run acme/shop bas", "morvalen run bas"}) {
        const auto commands = Bash(line);
        EXPECT_NE(std::find(commands.begin(), commands.end(), "bash"), commands.end()) << line;
        for (const auto& command : commands) EXPECT_TRUE(command.starts_with("bas")) << command;
    }
    // After the command, the shell's own completion: files.
    EXPECT_EQ(Bash("morvalen run acme/shop bash x"), (std::vector<std::string>{}));
    const std::string zsh = ScreenAfterTab("zsh", env, scratch, "morvalen run acme/s");
    EXPECT_TRUE(zsh.starts_with("$ morvalen run acme/shop")) << zsh;
    const std::string fish = ScreenAfterTab("fish", env, scratch, "morvalen run acme/b");
    EXPECT_TRUE(fish.starts_with("$ morvalen run acme/blog")) << fish;
}

TEST_F(ShellCompletion, ReportArgumentsOfferJsonFilesFirst) {
    WriteFile(scratch / "main.json", "{}");
    WriteFile(scratch / "main.txt", "");
    const std::string dir = scratch.Path().string() + "/";
    EXPECT_EQ(Bash("morvalen compare " + dir + "ma"), (std::vector<std::string>{dir + "main.json"}));
    EXPECT_EQ(Bash("morvalen compare a.json " + dir + "ma"), (std::vector<std::string>{dir + "main.json"}));
    EXPECT_EQ(Bash("morvalen run --baseline " + dir + "ma"), (std::vector<std::string>{dir + "main.json"}));
    EXPECT_EQ(Bash("morvalen run --baseline=" + dir + "ma"), (std::vector<std::string>{dir + "main.json"}));
    const std::string zsh = ScreenAfterTab("zsh", env, scratch, "morvalen compare " + dir + "ma");
    EXPECT_TRUE(zsh.starts_with("$ morvalen compare " + dir + "main.json")) << zsh;
    // Fish lists every file, the reports first.
    const std::string fish = ScreenAfterTab("fish", env, scratch, "morvalen compare " + dir + "ma");
    EXPECT_TRUE(fish.starts_with("$ morvalen compare " + dir + "main.")) << fish;
    EXPECT_LT(fish.find("main.json"), fish.find("main.txt")) << fish;
}

TEST_F(ShellCompletion, CompletionProtocolReportsDirective) {
    auto result = RunMorvalen({"__complete", "ver"}, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "version\tPrint the version of Morvalen CLI\n:4\n");
}

}  // namespace
}  // namespace morvalen::testing
