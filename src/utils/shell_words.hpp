#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// A command given as one string, split into its words.
namespace morvalen::utils {

// The words of `text` as a POSIX shell splits a simple command, and nothing
// more: blanks (space, tab, newline) separate words; single quotes keep
// everything up to the next one; double quotes keep everything but a
// backslash before `"`, `\`, `$`, `` ` `` or a newline; outside quotes a
// backslash keeps the next character (and a backslash-newline is removed).
// Nothing is expanded or interpreted: $VAR, globs, backquotes, ~, `;` and `|`
// stay as typed. The error says why there is no command: no words, an
// unterminated quote or a trailing backslash.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> SplitShellWords(std::string_view text);

}  // namespace morvalen::utils
