#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "profiler/records.hpp"

// Starting the wrapped command of `run`, with profiling switched on or not.
namespace morvalen::commands {

// True when one of `args` is exactly "-E" or "--preserve-env".
bool PreserveEnvEnabled(const std::vector<std::string>& args);

// Switches profiling on in the wrapped command: request headers for the HTTP
// clients (curl, wget, http, https), two environment variables for everything else.
void ActivateProfiling(const std::string& executable, const profiler::ProfilingHash& hash,
                       std::vector<std::string>& cmdArgs, std::vector<std::string>& envs);

// How one run of the wrapped command is started.
struct WrappedCommand {
    std::string executable;  // as the user named it
    std::string path;        // as found on the search path
    std::vector<std::string> args;
    std::vector<std::string> envs;
    bool chatty = false;         // show its output
    bool outputToError = false;  // shown, its standard output on our standard error
    bool withInput = true;       // the user's standard input; else the null device
};

// How one run of the wrapped program ended.
struct WrappedRun {
    cli::Status status;         // nothing for status 0, else its status (255 for a signal, 4: not started)
    std::optional<int> signal;  // the signal that ended it
};

// Runs the wrapped program and turns how it ended into the run's result. Our
// own hints (the sudo warning, the re-run hint) go to `notices`.
[[nodiscard]] WrappedRun RunWrappedCommand(Context& ctx, const WrappedCommand& command, std::ostream& notices);

// "exited with status 3" or "was ended by SIGSEGV": how a run ended, for the
// series' stopped line and the budget's reason.
[[nodiscard]] std::string EndingText(int exitStatus, std::optional<int> signal);

}  // namespace morvalen::commands
