#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "utils/environment.hpp"

namespace morvalen::utils {

// True when the last path piece of `executable` is php, optionally followed by
// a version such as 8.3 (php8.3, /usr/bin/php8.1).
bool IsPhpExecutable(std::string_view executable);

// The HTTP clients the tool knows; each takes the profiling headers its own way.
enum class HttpClientProgram { None, Curl, Wget, Httpie };

// Which client `executable` is: it must be exactly "curl", "wget", "http" or
// "https"; a path to one of them is None.
HttpClientProgram HttpClientProgramOf(std::string_view executable);
bool IsHttpClientExecutable(std::string_view executable);

// Finds a program the way a shell does: a name with a slash is a path and
// is not searched; otherwise the entries of PATH are tried in order (an empty
// entry meaning the current directory). A program found only through a
// relative entry is refused, so a planted file in the working directory
// never runs by accident. Errors read: exec: "<name>": <reason>.
[[nodiscard]] std::expected<std::string, std::string> LookPath(const std::string& name, const Environment& env);

}  // namespace morvalen::utils
