#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "commands/budget_flags.hpp"
#include "commands/export_files.hpp"
#include "commands/run_gate.hpp"
#include "profiler/budget.hpp"
#include "profiler/settings.hpp"

namespace morvalen::commands {

struct RunOptions {
    std::int64_t sampling = 100;  // --sampling, clamped to 0..100 when used
    bool output = false;          // -o, --output: show the wrapped command's output
    std::string format = "text";  // --format: "text" or "json"
    bool failOpen = false;        // --fail-open: without settings, run the command unprofiled
    std::optional<std::int64_t> samples =
        std::nullopt;  // --samples: how many times the command runs, 1..100 (1 when absent)
    std::optional<std::int64_t> warmup = std::nullopt;  // --warmup: unprofiled runs before the profiled ones, 0..100
    // --max-samples: sequential sampling, --samples at a time up to this many
    // until every check is decided.
    std::optional<std::int64_t> maxSamples = std::nullopt;
    // --reference: a second command, as one string, run in turn with the
    // wrapped one; its traces are the baseline of --max-regression.
    std::optional<std::string> reference = std::nullopt;
    BudgetFlags budgetFlags = {};  // the budget flags as given
    ExportFlags exportFlags = {};  // --export-json, --export-markdown, --export-junit as given
    // Set by CheckSeriesFlags from the flags above before the command runs.
    profiler::Budget budget = {};
    ExportFiles exports = {};
    std::vector<std::string> referenceCommand = {};  // the words of --reference
    // Any gate flag given (--samples, --warmup, --reference, a budget flag): the series
    // report for every number of runs, and JSON that is one document.
    bool gate = false;
    // Set by `gate` for a scenario: its name on the progress lines, and the
    // NAME=value entries added to the command's environment.
    std::string label = {};
    std::vector<std::string> environment = {};

    // The samples of the series, or of one step with --max-samples.
    [[nodiscard]] std::int64_t Samples() const { return samples.value_or(1); }
    // The samples of the whole series: --max-samples, else --samples.
    [[nodiscard]] std::int64_t MostSamples() const { return maxSamples.value_or(Samples()); }
    [[nodiscard]] std::int64_t Warmups() const { return warmup.value_or(0); }
    // The profiled runs of both sides (at most, with --max-samples): twice
    // the samples with a reference.
    [[nodiscard]] std::int64_t RunsInSeries() const { return MostSamples() * (Paired() ? 2 : 1); }
    // A reference command runs in turn with the wrapped one.
    [[nodiscard]] bool Paired() const { return !referenceCommand.empty(); }
    bool operator==(const RunOptions&) const = default;
};

// Checks --samples, --warmup, --reference, the budget and the export flags
// before anything runs, fills `options.budget`, `options.exports` and
// `options.referenceCommand` and decides `options.gate`. The error is a flag error, ending the command with status 1.
[[nodiscard]] std::expected<void, std::string> CheckSeriesFlags(RunOptions& options);

// Runs the wrapped command given in `args` ([project] <command> [<command_arg>...]),
// after any warm-ups and --samples times in a row, profiled when a session is
// granted and the sampling draw allows it, then reports its traces. The
// result is the wrapped command's, or the budget's. With --fail-open (or
// MORVALEN_FAIL_OPEN) settings that cannot be loaded only skip profiling.
[[nodiscard]] cli::Status RunProfiling(Context& ctx, const RunOptions& options, const std::vector<std::string>& args);

// The settings the runs of an invocation share, loaded once: with --fail-open
// (or MORVALEN_FAIL_OPEN) settings that cannot be loaded leave `skipped` with
// the reason, and the runs go on unprofiled; otherwise that is the error.
struct SettingsForRuns {
    profiler::Settings settings = {};
    bool failOpen = false;
    std::optional<std::string> skipped = std::nullopt;
};
[[nodiscard]] std::expected<SettingsForRuns, cli::Error> LoadSettingsForRuns(Context& ctx, bool failOpenFlag);

// One series as `run` makes it (warm-ups, samples, sessions), with the
// settings loaded; `finish` takes the series instead of its report (none:
// the report of `run`).
[[nodiscard]] cli::Status RunSeries(Context& ctx, const RunOptions& options, const SettingsForRuns& loaded,
                                    const std::vector<std::string>& args, const SeriesSink& finish = {});

}  // namespace morvalen::commands
