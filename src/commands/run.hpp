#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "commands/export_files.hpp"
#include "profiler/budget.hpp"

namespace morvalen::commands {

struct RunOptions {
    std::int64_t sampling = 100;  // --sampling, clamped to 0..100 when used
    bool output = false;          // -o, --output: show the wrapped command's output
    std::string format = "text";  // --format: "text" or "json"
    bool failOpen = false;        // --fail-open: without settings, run the command unprofiled
    std::int64_t samples = 1;     // --samples: how many times the command runs, 1..100
    std::int64_t warmup = 0;      // --warmup: unprofiled runs before the profiled ones, 0..100
    // The budget flags as parsed; CheckSeriesFlags checks them into `budget`.
    std::int64_t maxResponseTime = 0;
    std::vector<std::string> maxLayers = {};
    std::int64_t maxRegression = 0;
    std::string baseline = {};
    std::string significance = {};
    std::int64_t minSamples = 0;
    bool requireBaseline = false;
    profiler::Budget budget = {};  // the checked budget flags, set by the command before it runs
    ExportFlags exportFlags = {};  // --export-json, --export-markdown, --export-junit as given
    ExportFiles exports = {};      // the checked export files, set with `budget`
    // Any gate flag given (--samples, --warmup, a budget flag): the series
    // report for every number of runs, and JSON that is one document.
    bool gate = false;

    bool operator==(const RunOptions&) const = default;
};

// Checks --samples, --warmup and the budget flags before anything runs
// (`given` names the flags given on the command line), fills
// `options.budget` and decides `options.gate`. The error is a flag error,
// ending the command with status 1.
[[nodiscard]] std::expected<void, std::string> CheckSeriesFlags(RunOptions& options,
                                                                const std::function<bool(std::string_view)>& given);

// Runs the wrapped command given in `args` ([project] <command> [<command_arg>...]),
// after any warm-ups and --samples times in a row, profiled when a session is
// granted and the sampling draw allows it, then reports its traces. The
// result is the wrapped command's, or the budget's. With --fail-open (or
// MORVALEN_FAIL_OPEN) settings that cannot be loaded only skip profiling.
[[nodiscard]] cli::Status RunProfiling(Context& ctx, const RunOptions& options, const std::vector<std::string>& args);

}  // namespace morvalen::commands
