#pragma once

#include <expected>
#include <optional>
#include <string>

namespace morvalen::cli {

// The failure of a command. A CommandError carries the exit status the
// process ends with; every other error ends it with status 1.
struct Error {
    std::string message;
    std::optional<int> exitStatus;
    bool quiet = false;  // the command has explained itself; the front end prints nothing

    const std::string& Text() const { return message; }
    bool IsCommandError() const { return exitStatus.has_value(); }
    int ExitStatus() const { return exitStatus.value_or(1); }
};

using Status = std::expected<void, Error>;

// A plain error: the front end prints its text and ends with status 1.
inline Error PlainError(std::string message) { return Error{std::move(message), std::nullopt, false}; }

// A failure the command has already reported in its own output: the process
// ends with `exitStatus` and nothing more is printed.
inline Error QuietFailure(int exitStatus) { return Error{"", exitStatus, true}; }

// The message starts on the line after the front end's "Error:". Built by
// appending rather than with operator+: g++ 12 at -O2 gives a false
// -Wrestrict warning for "\n" + std::string (GCC bug 105329).
inline Error NewCommandError(int exitStatus, std::string_view s) {
    std::string message(1, '\n');
    message.append(s);
    return Error{std::move(message), exitStatus, false};
}

}  // namespace morvalen::cli
