/*
 * Turns a verdict into output, report files and an exit status, always in the same order.
 * PublishVerdict drives the callbacks of a GatePublication and leaves the choice of status to
 * DecideStatus, which callers can also use alone to know the status beforehand. Under GitHub
 * Actions, StartWorkflowFence must have run before the report is printed, and its result has to
 * come back in the publication to be lifted.
 */
#include "commands/gate_publish.hpp"

#include "commands/gate_report.hpp"
#include "profiler/export_annotations.hpp"
#include "utils/environment.hpp"
#include "utils/strings.hpp"

namespace morvalen::commands {

namespace {

// The error line of a verdict that decides the status, or the notice of a
// budget left unchecked under --fail-open.
void printVerdictLine(std::ostream& err, const profiler::BudgetVerdict& verdict, bool failOpen) {
    switch (verdict.status) {
        case profiler::BudgetStatus::Failed: {
            std::vector<std::string> failed;
            for (const auto& check : verdict.checks) {
                if (check.status == profiler::CheckStatus::Fail) failed.push_back(check.Describe());
            }
            // A gate that failed on warnings alone (--fail-on-warn) names them.
            const bool onWarnings = failed.empty();
            // Adds something only when the first loop found no failure. With two failures and a
            // warning the line names the two failures; with a warning alone it names the warning.
            for (const auto& check : verdict.checks) {
                if (onWarnings && check.status == profiler::CheckStatus::Warn) failed.push_back(check.Describe());
            }
            err << "Error: performance budget exceeded: " << utils::Join(failed, "; ") << "\n";
            return;
        }
        case profiler::BudgetStatus::NotChecked:
            if (failOpen) {
                err << "[Morvalen] Performance budget not checked: " << verdict.reason << "\n";
            } else {
                err << "Error: cannot check the performance budget: " << verdict.reason << "\n";
            }
            return;
        case profiler::BudgetStatus::None:
        case profiler::BudgetStatus::Passed: return;
    }
}

}  // namespace

cli::Status DecideStatus(const cli::Status& commandResult, const profiler::BudgetVerdict& verdict, bool failOpen) {
    if (!commandResult) return commandResult;
    switch (verdict.status) {
        case profiler::BudgetStatus::Failed: return std::unexpected(cli::QuietFailure(cli::ExitStatus::BudgetExceeded));
        case profiler::BudgetStatus::NotChecked:
            if (failOpen) return commandResult;
            return std::unexpected(cli::QuietFailure(cli::ExitStatus::BudgetNotChecked));
        case profiler::BudgetStatus::None:
        case profiler::BudgetStatus::Passed: return commandResult;
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new status is not handled.
    return commandResult;
}

int StatusNumber(const cli::Status& status) { return status ? 0 : status.error().ExitCode(); }

std::optional<profiler::WorkflowFence> StartWorkflowFence(Context& ctx, bool documentOnly) {
    if (documentOnly || ctx.env.Get("GITHUB_ACTIONS") != "true") return std::nullopt;
    auto fence = profiler::NewWorkflowFence(ctx.randomBelow);
    // From this line on GitHub ignores workflow commands until the matching resume line is
    // printed, so a caller that drops the returned fence leaves them off.
    ctx.out << fence.stop << "\n";
    return fence;
}

cli::Status PublishVerdict(Context& ctx, const GatePublication& publication) {
    const profiler::BudgetVerdict& verdict = publication.verdict;
    // `printDocument` and `writeFiles` must be set, as an empty std::function throws when called;
    // `afterDocument` may be empty.
    publication.printDocument(ctx.out);
    if (publication.afterDocument) publication.afterDocument();
    PrintBudgetLines(publication.documentOnly ? ctx.err : ctx.out, verdict);
    if (publication.fence) {
        // Has to come before the annotations, which are workflow commands themselves and would
        // otherwise show up as plain text.
        ctx.out << publication.fence->resume << "\n";
        for (const auto& line : profiler::BudgetAnnotations(verdict)) ctx.out << line << "\n";
    }
    // Runs whatever the verdict is, so a broken budget still leaves its report files behind.
    const bool exported = publication.writeFiles(ctx.err);
    // A run that failed keeps its status and has said why; the budget was not its concern.
    if (publication.commandResult) printVerdictLine(ctx.err, verdict, publication.failOpen);
    auto decided = DecideStatus(publication.commandResult, verdict, publication.failOpen);
    // A failed export only replaces a success: with a broken budget the status stays 5, with a
    // passed one it becomes 1.
    if (!exported && decided) return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    return decided;
}

}  // namespace morvalen::commands
