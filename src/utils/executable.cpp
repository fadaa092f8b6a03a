#include "utils/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "utils/strings.hpp"

namespace morvalen::utils {

namespace {

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "php", or "php" and a version: two runs of digits with any one character
// between them but a line break ("php8.3", "php8-1"). Matched by hand, as a
// regular expression would be compiled (with its locale) on every start.
bool isPhpFilename(std::string_view name) {
    if (!name.starts_with("php")) return false;
    const std::string_view version = name.substr(3);
    if (version.empty()) return true;
    for (std::size_t separator = 1; separator + 1 < version.size(); ++separator) {
        if (version[separator] == '\n' || version[separator] == '\r') continue;
        if (isDigits(version.substr(0, separator)) && isDigits(version.substr(separator + 1))) return true;
    }
    return false;
}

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
    return isPhpFilename(slash == std::string_view::npos ? executable : executable.substr(slash + 1));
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
