#pragma once

#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "commands/budget_flags.hpp"
#include "commands/export_files.hpp"
#include "profiler/budget.hpp"

namespace morvalen::commands {

struct CompareOptions {
    std::string format = "text";  // --format: "text", "json" or "markdown"
    // The budget flags that make sense without running anything, as in `run`.
    BudgetFlags budgetFlags = {};
    ExportFlags exportFlags = {};
    // Set by the command from the flags above before it runs.
    profiler::Budget budget = {};
    ExportFiles exports = {};

    bool operator==(const CompareOptions&) const = default;
};

// Why the budget could not be checked for want of samples, in the words of
// `compare`: each trace of a report counts as one run, and more of them come
// from `run --samples`.
[[nodiscard]] std::string CompareShortfallText(const profiler::Shortfall& shortfall);

// Compares two reports written by `morvalen run --format json` (args: the
// base and the new one): per transaction and layer the medians, the change
// and its significance, and the budget flags applied to the new report with
// the base as its baseline (status 5 when it is broken, 6 when it cannot be
// checked). Offline: no settings, no token, no network. A file that cannot be
// read or is no report fails with status 1, naming the file.
[[nodiscard]] cli::Status RunCompare(Context& ctx, const CompareOptions& options, const std::vector<std::string>& args);

}  // namespace morvalen::commands
