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

TEST_F(ShellCompletion, CompletionProtocolReportsDirective) {
    auto result = RunMorvalen({"__complete", "ver"}, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "version\tPrint the version of Morvalen CLI\n:4\n");
}

}  // namespace
}  // namespace morvalen::testing
