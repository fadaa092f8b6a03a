// Shell completion in real shells: the generated script is sourced and the
// completion function is called the way the shell calls it on <TAB>.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_runner.hpp"

namespace morvalen::testing {
namespace {

class ShellCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch / "bin");
        std::filesystem::create_symlink(MorvalenBinary(), scratch / "bin/morvalen");
        env = BaseEnvironment(scratch);
        env[0] = "PATH=" + scratch / "bin" + ":" + env[0].substr(5);
    }

    // The words of COMPREPLY after completing `line` at its end in bash.
    std::vector<std::string> Bash(const std::string& line) {
        const std::string script = R"(
source <(morvalen completion bash) || exit 9
COMP_LINE="$1"; COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
__morvalen_complete
printf '%s\n' "${COMPREPLY[@]}"
)";
        auto result = RunProgram("/bin/bash", {"bash", "-c", script, "bash", line}, env);
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::string> words;
        std::size_t start = 0;
        for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
            words.push_back(result.out.substr(start, end - start));
        }
        if (words == std::vector<std::string>{""}) words.clear();
        return words;
    }

    ScratchDir scratch;
    std::vector<std::string> env;
};

TEST_F(ShellCompletion, BashCompletesCommandNamesAndAliases) {
    EXPECT_EQ(Bash("morvalen tr"), (std::vector<std::string>{"tracepoint"}));
    EXPECT_EQ(Bash("morvalen ve"), (std::vector<std::string>{"version"}));
    EXPECT_EQ(Bash("morvalen trace "), (std::vector<std::string>{}));
    auto all = Bash("morvalen ");
    EXPECT_NE(std::find(all.begin(), all.end(), "completion"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "__complete"), all.end());
}

TEST_F(ShellCompletion, BashCompletesFlagNames) {
    EXPECT_EQ(Bash("morvalen version --h"), (std::vector<std::string>{"--help"}));
}

TEST_F(ShellCompletion, ZshAndFishScriptsLoad) {
    auto zsh = RunProgram("/usr/bin/zsh", {"zsh", "-c", "autoload -U compinit && compinit -u && source <(morvalen completion zsh)"}, env);
    EXPECT_EQ(zsh.status, 0) << zsh.err;
    EXPECT_EQ(zsh.err, "");
    auto fish = RunProgram("/usr/bin/fish", {"fish", "-c", "morvalen completion fish | source; and complete -C'morvalen tr'"}, env);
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
