#include "utils/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <regex>

#include "utils/strings.hpp"

namespace morvalen::utils {

namespace {

// Compiled once at start-up; the character between the version numbers may be any.
const std::regex phpExecutableFilenameRegexp(R"(^php([0-9]+.[0-9]+)?$)");

constexpr std::array<std::pair<std::string_view, HttpClientProgram>, 4> httpClientExecutables = {{
    {"curl", HttpClientProgram::Curl},
    {"wget", HttpClientProgram::Wget},
    {"http", HttpClientProgram::Httpie},
    {"https", HttpClientProgram::Httpie},
}};

bool isExecutableFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

std::string execError(const std::string& name, const std::string& reason) {
    return "exec: " + Quote(name) + ": " + reason;
}

}  // namespace

bool IsPhpExecutable(std::string_view executable) {
    auto slash = executable.rfind('/');
    std::string last(slash == std::string_view::npos ? executable : executable.substr(slash + 1));
    return std::regex_match(last, phpExecutableFilenameRegexp);
}

HttpClientProgram HttpClientProgramOf(std::string_view executable) {
    for (const auto& [name, program] : httpClientExecutables) {
        if (executable == name) return program;
    }
    return HttpClientProgram::None;
}

bool IsHttpClientExecutable(std::string_view executable) {
    return HttpClientProgramOf(executable) != HttpClientProgram::None;
}

std::expected<std::string, std::string> LookPath(const std::string& name, const Environment& env) {
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        struct stat status {};
        return std::unexpected(
            execError(name, stat(name.c_str(), &status) == 0 ? "permission denied" : "no such file or directory"));
    }
    if (name.empty()) return std::unexpected(execError(name, "executable file not found in $PATH"));
    for (std::string dir : Split(env.Get("PATH"), ':')) {
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (!isExecutableFile(candidate)) continue;
        if (candidate.front() != '/') {
            return std::unexpected(execError(name, "cannot run executable found relative to current directory"));
        }
        return candidate;
    }
    return std::unexpected(execError(name, "executable file not found in $PATH"));
}

}  // namespace morvalen::utils
