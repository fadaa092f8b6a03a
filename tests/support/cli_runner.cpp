/*
 * Runs programs for the tests, the tool itself among them, and hands back their exit status and
 * output. RunMorvalen, BashComplete and ScreenAfterTab all go through RunProgram, which passes on
 * just the environment it is given. The files they work with live in a ScratchDir that is deleted
 * with its object. The two completion helpers call the tool by name, so their environment should
 * first go through WithMorvalenOnPath. Trouble in the setup is thrown as an exception, while a
 * failing exit of the program under test is an ordinary result.
 */
#include "support/cli_runner.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace morvalen::testing {

namespace fs = std::filesystem;

std::string MorvalenBinary() {
    const char* binary = std::getenv("MORVALEN_BINARY");
    // Checked before the return, because building a std::string from a null pointer is undefined.
    if (binary == nullptr) throw std::runtime_error("MORVALEN_BINARY is not set; run the tests through ctest");
    return binary;
}

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "morvalen-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer it is given, so the pattern must be writable, and
    // holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // A test may have taken away the owner's rights on the directory, which would keep its entries
    // from being removed. The error_code overloads are used because an exception leaving a
    // destructor ends the process.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

CliResult RunProgram(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input) {
    const utils::ProcessSpec launch{.path = path,
                                    .argv = argv,
                                    .env = env,
                                    .in = utils::Stream::Capture,
                                    .out = utils::Stream::Capture,
                                    .err = utils::Stream::Capture,
                                    .input = input};
    auto result = utils::RunProcess(launch);
    if (!result) throw std::runtime_error(result.error());
    // Death by a signal is folded into the status the way shells do it: signal 9 becomes 137. A
    // program that could not be run at all has thrown above.
    return {result->signal ? 128 + *result->signal : result->exitCode, result->out, result->err};
}

CliResult RunMorvalen(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& input) {
    // argv[0] is the program's own name by convention, so the binary's path goes in front of the
    // arguments.
    std::vector<std::string> argv{MorvalenBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(MorvalenBinary(), argv, env, input);
}

std::vector<std::string> BaseEnvironment(const ScratchDir& scratch) {
    const char* path = std::getenv("PATH");
    // HOME and the settings directory are named but not created, so a program starts as it would
    // for a new user.
    return {
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
        "HOME=" + scratch / "home",
        "MORVALEN_SETTINGS_DIR=" + scratch / "settings",
        // Sanitizer reports must fail the tests, not hide in a child's stderr.
        "ASAN_OPTIONS=detect_leaks=1",
    };
}

std::vector<std::string> BashComplete(const std::vector<std::string>& env, const std::string& line) {
    // After -c and the script, bash takes the next argument as $0, so the line to complete arrives
    // as $1. The rewriting turns `--a=b` into the three words `--a`, `=` and `b`. A trailing blank
    // adds an empty word, so that for `morvalen run ` COMP_CWORD is 2, the word not yet begun.
    const std::string script = R"(
source <(morvalen completion bash) || exit 9
COMP_LINE="$1"; COMP_POINT=${#COMP_LINE}
# Bash splits words at "=" (COMP_WORDBREAKS) before calling the function.
read -ra COMP_WORDS <<< "${COMP_LINE//=/ = }"
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
__morvalen_complete
printf '%s\n' "${COMPREPLY[@]}"
)";
    auto result = RunProgram("/bin/bash", {"bash", "-c", script, "bash", line}, env);
    if (result.status != 0) throw std::runtime_error("bash completion failed: " + result.err);
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
        words.push_back(result.out.substr(start, end - start));
    }
    // With no candidates printf still prints one newline, which the loop reads as a single empty
    // word.
    if (words == std::vector<std::string>{""}) words.clear();
    return words;
}

std::string ScreenAfterTab(const std::string& shell, const std::vector<std::string>& env, const ScratchDir& scratch,
                           const std::string& line) {
    // Each shell starts without its user's files, with "$ " as its prompt.
    const std::map<std::string, std::pair<std::string, std::string>> shells = {
        {"bash", {"bash --norc --noprofile", "PS1='$ '; source <(morvalen completion bash); clear"}},
        {"zsh",
         {"zsh -f", "PS1='$ '; autoload -U compinit && compinit -u -D; source <(morvalen completion zsh); clear"}},
        {"fish",
         {"fish --no-config",
          "function fish_prompt; echo -n '$ '; end; set -g fish_autosuggestion_enabled 0; "
          "morvalen completion fish | source; clear"}},
    };
    // at() throws for a shell that is not in the table.
    const auto& [command, setup] = shells.at(shell);
    // settle returns once the wanted screen has been read five times in a row, and gives up after
    // 200 readings 0.05 s apart, about 10 s, leaving the screen on stderr. Exit 9 means that no
    // session started, 8 that no prompt came, 7 that the typed line did not show and 6 that Tab
    // changed nothing. The -l sends text literally, so that words are not taken for key names.
    const std::string script = R"SH(
sock="$1"; shell="$2"; setup="$3"; line="$4"
t() { tmux -S "$sock" "$@"; }
screen() { t capture-pane -p -t w | sed -e 's/[[:space:]]*$//' -e '/^$/d'; }
# Waits until the screen starts with $1; with $2, until it differs from $2 and stays so.
settle() {
    local now last="" still=0
    for _ in $(seq 200); do
        now="$(screen)"
        if [[ $now == "$1"* && ( -z ${2-} || $now != "$2" ) ]]; then
            [[ $now == "$last" ]] && still=$((still + 1)) || still=0
            (( still >= 4 )) && return 0
        fi
        last="$now"
        sleep 0.05
    done
    screen >&2
    return 1
}
t -f /dev/null new-session -d -s w -x 160 -y 30 "$shell" || exit 9
trap 't kill-server 2>/dev/null' EXIT
t send-keys -t w -l "$setup" && t send-keys -t w Enter
settle '$' || exit 8
t send-keys -t w -l "$line"
settle "\$ $line" || exit 7
typed="$(screen)"
t send-keys -t w Tab
settle '$' "$typed" || exit 6
screen
)SH";
    // The socket lies in the scratch directory, so this tmux server is separate from the user's,
    // and kill-server ends no other.
    auto result =
        RunProgram("/bin/bash", {"bash", "-c", script, "bash", scratch / "tmux.sock", command, setup, line}, env);
    if (result.status != 0)
        throw std::runtime_error(shell + " under tmux failed (" + std::to_string(result.status) + "): " + result.err);
    return result.out;
}

std::vector<std::string> WithMorvalenOnPath(std::vector<std::string> env, const ScratchDir& scratch) {
    fs::create_directories(scratch / "completion-bin");
    // Creating a link that exists would throw, so a second call with the same scratch directory
    // keeps the first link.
    if (!fs::exists(scratch / "completion-bin/morvalen"))
        fs::create_symlink(MorvalenBinary(), scratch / "completion-bin/morvalen");
    for (auto& entry : env) {
        // substr(5) drops the leading PATH=, so PATH=/bin becomes PATH=, the link's directory, a
        // colon and /bin. An environment without a PATH entry comes back unchanged.
        if (entry.starts_with("PATH=")) entry = "PATH=" + scratch / "completion-bin" + ":" + entry.substr(5);
    }
    return env;
}

// A file that cannot be opened reads as an empty string, so a test that cares about the difference
// has to check that the file exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

unsigned FileMode(const std::string& path) {
    // The mask leaves the permission and special bits, so the result compares directly with octal
    // values such as 0600u.
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

// The inner block closes the stream, so the content is written out before the mode is set. Setting
// it explicitly makes the result independent of the umask and of the mode an existing file had.
void WriteFile(const std::string& path, const std::string& content, fs::perms mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::permissions(path, mode);
}

// Returns the directory and not the program's path, ready to be put on a PATH. The first line and
// the mode 0755 let the system run the file as a shell script.
std::string WriteFakeProgram(const std::string& dir, const std::string& name, const std::string& body) {
    fs::create_directories(dir);
    WriteFile((fs::path(dir) / name).string(), "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    return dir;
}

}  // namespace morvalen::testing
