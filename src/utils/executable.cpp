#include "utils/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "utils/strings.hpp"

namespace morvalen::utils {

namespace {

constexpr std::array<std::pair<std::string_view, HttpClientProgram>, 4> kHttpClientExecutables = {{
    {"curl", HttpClientProgram::Curl},
    {"wget", HttpClientProgram::Wget},
    {"http", HttpClientProgram::Httpie},
    {"https", HttpClientProgram::Httpie},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "<digits><one character><digits>", the version after "php" (8.3, 81.2). The
// character between the numbers may be any but a line break, so digits
// alone of three or more (php810) count as well.
bool isVersion(std::string_view text) {
    const auto leading = static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), isDigit) - text.begin());
    const auto trailing =
        static_cast<std::size_t>(std::find_if_not(text.rbegin(), text.rend(), isDigit) - text.rbegin());
    if (text.size() < 3 || trailing == 0) return false;
    // The separator's position k needs digits before it (1 <= k <= leading)
    // and only digits after it (k + 1 >= size - trailing).
    const std::size_t first = std::max<std::size_t>(1, text.size() - std::min(trailing, text.size() - 1) - 1);
    for (std::size_t k = first; k <= std::min(leading, text.size() - 2); ++k) {
        if (text[k] != '\n' && text[k] != '\r') return true;
    }
    return false;
}

bool isExecutableFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

std::string execError(const std::string& name, const std::string& reason) {
    return "exec: " + Quote(name) + ": " + reason;
}

}  // namespace

bool IsPhpExecutable(std::string_view executable) {
    const auto slash = executable.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? executable : executable.substr(slash + 1);
    return last.starts_with("php") && (last.size() == 3 || isVersion(last.substr(3)));
}

HttpClientProgram HttpClientProgramOf(std::string_view executable) {
    for (const auto& [name, program] : kHttpClientExecutables) {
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
    for (const std::string& dir : Split(env.Get("PATH"), ':')) {
        // An empty entry is the current directory. Built by appending: g++ 12
        // at -O2 gives a false -Wrestrict warning for dir = "." and for
        // dir + "/" (GCC bug 105329).
        std::string candidate = dir.empty() ? std::string(1, '.') : dir;
        candidate += '/';
        candidate += name;
        if (!isExecutableFile(candidate)) continue;
        if (candidate.front() != '/') {
            return std::unexpected(execError(name, "cannot run executable found relative to current directory"));
        }
        return candidate;
    }
    return std::unexpected(execError(name, "executable file not found in $PATH"));
}

}  // namespace morvalen::utils
