#pragma once

#include <expected>
#include <optional>
#include <string>

namespace morvalen::cli {

// The exit statuses the tool chooses itself, named by what they tell a
// script. Several cases share a number: each command documents its own.
// (A wrapped command's status is passed through as a plain number.)
enum class ExitStatus : int {
    Ok = 0,
    Failure = 1,             // bad flags or arguments, a refused request, a failed check
    MissingCommand = 2,      // run: no command to run
    ImportFetchFailed = 2,   // import: the settings could not be fetched
    ProgramNotFound = 3,     // run: the program to run is not found
    SettingsNotWritten = 3,  // import: the settings could not be written
    ProgramNotStarted = 4,   // run: the program could not be started
    BudgetExceeded = 5,      // run: a performance budget check failed
    BudgetNotChecked = 6,    // run: the performance budget could not be checked
    SettingsNotLoaded = 10,  // no settings: not imported, token rejected, service unreachable
    UnknownProject = 12,     // the named project is not in the settings
};

// A usage error is a misuse of the command line (flag syntax, argument count,
// a bad flag value); every other failure is one of the command itself.
enum class ErrorKind { Failure, Usage };

// The failure of a command. A CommandError carries the exit status the
// process ends with; every other error ends it with status 1.
struct Error {
    std::string message;
    std::optional<int> exitStatus;
    bool quiet = false;  // the command has explained itself; the front end prints nothing
    ErrorKind kind = ErrorKind::Failure;
    bool oneLine = false;  // printed as one "Error:" line without the usage, which would not help

    [[nodiscard]] const std::string& Text() const { return message; }
    [[nodiscard]] int ExitCode() const { return exitStatus.value_or(static_cast<int>(ExitStatus::Failure)); }
};

using Status = std::expected<void, Error>;

// A plain error: the front end prints its text and ends with status 1.
inline Error PlainError(std::string message) { return Error{std::move(message), std::nullopt, false}; }

// A bad flag value or a missing argument found by the handler: printed with the usage.
inline Error UsageError(std::string message) {
    return Error{std::move(message), std::nullopt, false, ErrorKind::Usage};
}

// For the commands (and modes) whose users read failures in a log: a failure
// that is not a usage error becomes one "Error: <reason>" line, without usage.
inline Status OneLineFailures(Status status) {
    if (!status && status.error().kind != ErrorKind::Usage) status.error().oneLine = true;
    return status;
}

// A failure the command has already reported in its own output: the process
// ends with `exitStatus` and nothing more is printed.
inline Error QuietFailure(ExitStatus exitStatus) { return Error{"", static_cast<int>(exitStatus), true}; }

// The message starts on the line after the front end's "Error:". Built by
// appending rather than with operator+: g++ 12 at -O2 gives a false
// -Wrestrict warning for "\n" + std::string (GCC bug 105329).
inline Error WrappedCommandError(int exitStatus, std::string_view s) {
    std::string message(1, '\n');
    message.append(s);
    return Error{std::move(message), exitStatus, false};
}

// A failure with one of the tool's own statuses, reported like WrappedCommandError.
inline Error NewCommandError(ExitStatus exitStatus, std::string_view s) {
    return WrappedCommandError(static_cast<int>(exitStatus), s);
}

}  // namespace morvalen::cli
