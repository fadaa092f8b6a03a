#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "commands/export_files.hpp"
#include "profiler/budget.hpp"
#include "profiler/export_annotations.hpp"

// The end of `run` in gate mode and of `compare`: the verdict published in
// the chosen format, its budget lines and annotations, the report files and
// the exit status. The commands hand in their renderings; the order and the
// streams are decided here once.
namespace morvalen::commands {

struct GatePublication {
    const profiler::BudgetVerdict& verdict;
    // True when standard output holds a machine-readable document alone:
    // the budget lines then go to standard error, and no annotations are printed.
    bool documentOnly = false;
    // Prints the report in the chosen format on standard output.
    std::function<void(std::ostream& out)> printDocument;
    // Writes the report files asked for (WriteExportFiles), false when one failed.
    std::function<bool(std::ostream& err)> writeFiles;
    cli::Status commandResult = {};            // a run's failure, which keeps its status
    bool failOpen = false;                     // a budget that could not be checked is a notice
    std::function<void()> afterDocument = {};  // warnings that follow the report
    // Under GitHub Actions with a text report: the fence opened by StartWorkflowFence,
    // lifted before our own annotations.
    std::optional<profiler::WorkflowFence> fence = std::nullopt;
};

// Under GitHub Actions, unless standard output holds a document alone: stops
// workflow commands (so that nothing the service or a report file says can act
// as one) and returns the fence that PublishVerdict lifts for our annotations.
[[nodiscard]] std::optional<profiler::WorkflowFence> StartWorkflowFence(Context& ctx, bool documentOnly);

// The status a command ends with before its report files are written: a
// run's failure first, then 5 for a broken budget, 6 for one that could not
// be checked (with `failOpen`: success), else `commandResult`.
[[nodiscard]] cli::Status DecideStatus(const cli::Status& commandResult, const profiler::BudgetVerdict& verdict,
                                       bool failOpen);

// The exit status as a number, as reports write it.
[[nodiscard]] int StatusNumber(const cli::Status& status);

// Publishes: the document, the warnings after it, the budget lines, the
// workflow annotations under GitHub Actions, the report files, then the
// error line of a broken or unchecked budget. The result is DecideStatus's,
// or status 1 when a report file could not be written and nothing else failed.
[[nodiscard]] cli::Status PublishVerdict(Context& ctx, const GatePublication& publication);

}  // namespace morvalen::commands
