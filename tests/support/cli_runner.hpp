#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "utils/process.hpp"

namespace morvalen::testing {

// The CLI token of the tests' services, real and fake.
inline constexpr const char* kToken = "cli-token-0123456789";

// The built morvalen binary, handed to the tests by CTest.
std::string MorvalenBinary();

// A private directory for one test, removed when the test ends.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct CliResult {
    int status = 0;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the morvalen binary as a user would, with exactly the given environment
// (PATH and HOME included) and `input` on its standard input.
CliResult RunMorvalen(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& input = "");

// Runs any program with the given environment, collecting its output.
CliResult RunProgram(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input = "");

// A small default environment: PATH from the test process, HOME and the
// settings directory inside `scratch`.
std::vector<std::string> BaseEnvironment(const ScratchDir& scratch);

// What bash completion offers (COMPREPLY) for `line`, completed at its end,
// with the script of `morvalen completion bash` loaded. `env` must have the
// morvalen binary on its PATH.
std::vector<std::string> BashComplete(const std::vector<std::string>& env, const std::string& line);

// What the command line shows in an interactive `shell` (bash, zsh or fish,
// run under tmux with `env`) once `line` is typed and <TAB> pressed, with the
// script of `morvalen completion <shell>` loaded: the screen's lines, blanks
// at their ends removed. `env` must have the morvalen binary on its PATH.
std::string ScreenAfterTab(const std::string& shell, const std::vector<std::string>& env, const ScratchDir& scratch,
                           const std::string& line);

// `env` with the directory of the morvalen binary, linked into `scratch`, first on PATH.
std::vector<std::string> WithMorvalenOnPath(std::vector<std::string> env, const ScratchDir& scratch);

std::string ReadFile(const std::string& path);
// The permission bits of a file or directory.
unsigned FileMode(const std::string& path);
void WriteFile(const std::string& path, const std::string& content,
               std::filesystem::perms mode = std::filesystem::perms(0644));

// A stand-in program: an executable shell script `dir`/`name` running `body`.
// Returns `dir`, ready to be put first on a PATH.
std::string WriteFakeProgram(const std::string& dir, const std::string& name, const std::string& body);

}  // namespace morvalen::testing
