#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "profiler/records.hpp"
#include "profiler/run_history.hpp"

// The summary of a single profiled run as it has always been printed, and
// the lines and tables every report of `run` shares.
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

// Waits for the trace summary of a profiled run, prints it as text or JSON
// and records text-reported traces in the run history. Returns the wrapped
// command's result.
[[nodiscard]] cli::Status ReportRun(Context& ctx, const FinishedRun& run);

// The way the reports print a time: right-aligned in 7 places, then " ms".
std::string Milliseconds(std::int64_t value);

// The hint to re-run with -o, unless the command's output was shown.
void PrintClosingHint(std::ostream& out, const std::string& appName, bool chatty);

// Links comparing `trace` with the up to 5 newest earlier traces of its transaction in `previous`.
void PrintComparisons(std::ostream& out, const profiler::Settings& settings, const std::string& appName,
                      const profiler::Trace& trace, const std::vector<profiler::RecordedTrace>& previous);

// The project's traces page at the service, as printed.
std::string TracesPage(const profiler::Settings& settings, const std::string& appName);

// The line after a failed summary request: where the trace can be found.
std::string SeeYourTraceLine(const profiler::Settings& settings, const std::string& appName);

// The line after the last poll found no summary.
std::string StoppedWaitingLine(const profiler::Settings& settings, const std::string& appName,
                               const std::string& reference);

// How the traces of one run are recorded in the history beside the trace.
struct HistoryStamp {
    std::optional<std::int64_t> exitStatus = std::nullopt;
    std::string budget = {};  // a gate's verdict; empty: no gate
    std::string series = {};  // the gate's id; empty: no gate
    bool measured = true;     // false: the run's summary held a figure that is not a measurement
};

// Records `traces` (in the order they were made) in the project's history,
// stamped with the time and `stamps` (one per trace); the store merges them
// under the history lock, so concurrent runs keep every entry. `before` is
// the reading the report was made from (parsed again only if the file changed
// since). What was dropped or kept aside, and why nothing could be written,
// is said on standard error; a `gate` adds that the next job has no baseline.
void RecordTraces(Context& ctx, const std::string& appName, const std::vector<profiler::Trace>& traces,
                  const std::vector<HistoryStamp>& stamps, profiler::HistoryReading& before, bool gate);

// The project's entries of `reading`, newest first.
std::vector<profiler::RecordedTrace> PreviousTraces(Context& ctx, const profiler::HistoryReading& reading,
                                                    const std::string& appName);

// The layer table of one trace: Total first, then the layers by name.
std::string LayerTable(const profiler::Trace& trace);

}  // namespace morvalen::commands
