#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The way the reports print a time: right-aligned in 7 places, then " ms".
std::string Milliseconds(std::int64_t value);

// The hint to re-run with -o, unless the command's output was shown.
void PrintClosingHint(Context& ctx, const std::string& appName, bool chatty);

// Links comparing `trace` with the up to 5 newest earlier traces of its transaction in `previous`.
void PrintComparisons(Context& ctx, const profiler::Settings& settings, const std::string& appName,
                      const profiler::Trace& trace, const std::vector<profiler::RecordedTrace>& previous);

// Records `traces` (in the order they were made), stamped with the time, in the
// project's history file (profiler::SettingsStore::RecordRunTraces, which
// merges under the history lock); `history` is left as it was.
void RecordTraces(Context& ctx, profiler::RunHistory& history, const std::string& appName,
                  const std::vector<profiler::Trace>& traces);

// The layer table of one trace: Total first, then the layers by name.
std::string LayerTable(const profiler::Trace& trace);

}  // namespace morvalen::commands
