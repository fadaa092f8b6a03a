#pragma once

#include <string>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "profiler/records.hpp"

namespace morvalen::commands {

// What the run knows once the wrapped command has ended.
struct FinishedRun {
    const profiler::Settings& settings;
    std::string appName = {};
    profiler::Application application = {};
    profiler::ProfilingHash profilingHash = {};
    bool profiled = false;
    cli::Status commandReturn = {};  // the wrapped command's result, returned unchanged
    bool chatty = false;
    std::string format = {};
};

// Waits for the trace summary of a profiled run (at most 5 polls, 1 second
// before each), prints it as text or JSON and records text-reported traces in
// the run history. Returns the wrapped command's result.
cli::Status ReportRun(Context& ctx, FinishedRun run);

// The layer table of one trace: Total first, then the layers by name.
std::string LayerTable(const profiler::Trace& trace);

}  // namespace morvalen::commands
