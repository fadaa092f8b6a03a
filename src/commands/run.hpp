#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "profiler/records.hpp"

namespace morvalen::commands {

struct RunOptions {
    std::int64_t sampling = 100;  // --sampling, clamped to 0..100 when used
    bool output = false;          // -o, --output: show the wrapped command's output
    std::string format = "text";  // --format: "text" or "json"
    bool failOpen = false;        // --fail-open: without settings, run the command unprofiled

    bool operator==(const RunOptions&) const = default;
};

// Runs the wrapped command given in `args` ([project] <command> [<command_arg>...]),
// profiled when a session is granted and the sampling draw allows it, then
// reports its traces. The result is the wrapped command's. With --fail-open
// (or MORVALEN_FAIL_OPEN) settings that cannot be loaded only skip profiling.
cli::Status RunProfiling(Context& ctx, const RunOptions& options, const std::vector<std::string>& args);

// True when one of `args` is exactly "-E" or "--preserve-env".
bool PreserveEnvEnabled(const std::vector<std::string>& args);

// Switches profiling on in the wrapped command: request headers for the HTTP
// clients (curl, wget, http, https), two environment variables for everything else.
void ActivateProfiling(const std::string& executable, const profiler::ProfilingHash& hash,
                       std::vector<std::string>& cmdArgs, std::vector<std::string>& envs);

// Runs the wrapped program with the user's standard input (its output only
// when `chatty`) and turns how it ended into the run's result: nothing for
// status 0, else a CommandError with its status (-1 for a signal, 4 when it
// could not be started).
cli::Status RunWrappedCommand(Context& ctx, const std::string& path, const std::vector<std::string>& cmdArgs,
                              const std::vector<std::string>& envs, bool chatty);

}  // namespace morvalen::commands
