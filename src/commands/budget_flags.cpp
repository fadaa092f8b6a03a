/*
 * Turns the budget flags of a command line into a checked budget. BindBudgetFlags ties the flags
 * to the caller's records, parsing fills those, and CheckGateFlags then validates them through
 * BudgetFromFlags and CheckExportFlags. Values stay as typed until that check, so a bad one is
 * reported with its own text. The first error ends the check, and no partly filled budget is
 * returned.
 */
#include "commands/budget_flags.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "cli/flags.hpp"
#include "profiler/series.hpp"

namespace morvalen::commands {

namespace {

using profiler::kHighestSignificance;
using profiler::kLowestSignificance;
using profiler::kMaxRegressionPercent;

// Splits at the first equals sign: "sql=50" has it at 3, giving the name "sql" and the limit 50.
// An empty name or a negative limit is refused, while 0 is accepted.
std::expected<profiler::LayerLimit, std::string> parseLayerLimit(const std::string& text) {
    const auto eq = text.find('=');
    const auto invalid = std::unexpected(cli::InvalidFlagValue("max-layer", text, "must be NAME=MILLISECONDS"));
    if (eq == std::string::npos || eq == 0) return invalid;
    // With "sql=" the view starts at the end of the text, which substr allows, and an empty number
    // is passed on.
    auto value = cli::ParseIntText(std::string_view(text).substr(eq + 1));
    if (!value || *value < 0) return invalid;
    return profiler::LayerLimit{text.substr(0, eq), *value};
}

std::expected<double, std::string> parseSignificance(const std::string& text) {
    const auto invalid =
        std::unexpected(cli::InvalidFlagValue("significance", text, "must be a decimal between 0.001 and 0.5"));
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "0.05x" parses as 0.05 and is
    // refused because end is not the end of the text. The isfinite test is needed for "nan", which
    // from_chars accepts and which would pass both range comparisons, since they are false for it.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value < kLowestSignificance || value > kHighestSignificance)
        return invalid;
    return value;
}

}  // namespace

// The flags store through pointers into budget, so that record must stay alive and in place until
// parsing is over.
void BindBudgetFlags(cli::Command& command, BudgetFlags& budget, ExportFlags& exports, const BudgetFlagHelp& help) {
    cli::FlagSet& flags = command.flags;
    flags.Bind(&budget.maxResponseTime, "max-response-time", 0, help.maxResponseTime);
    flags.Bind(&budget.maxLayers, "max-layer", 0, help.maxLayer);
    flags.Bind(&budget.maxRegression, "max-regression", 0, help.maxRegression);
    // An empty help text leaves the flag out; the completion below is tied to the same condition,
    // so it is not registered for a flag that does not exist.
    if (!help.baseline.empty()) flags.Bind(&budget.baselineFile, "baseline", 0, help.baseline);
    flags.Bind(&budget.significance, "significance", 0, help.significance);
    flags.Bind(&budget.minSamples, "min-samples", 0, help.minSamples);
    flags.Bind(&budget.requireBaseline, "require-baseline", 0, help.requireBaseline);
    BindExportFlags(flags, exports);
    if (!help.baseline.empty()) {
        command.completeFlagValues["baseline"] = [](const cli::Invocation&, const std::string&) {
            return cli::Completion{{}, {}, cli::kDirectiveJsonFiles};
        };
    }
    // Suggestions, not a list of allowed values: parseSignificance takes any decimal in range.
    command.completeFlagValues["significance"] = [](const cli::Invocation&, const std::string&) {
        return cli::Completion{{"0.05", "0.01", "0.1"}, {}, cli::kDirectiveNoFileComp};
    };
}

// A flag that was not given leaves the budget's own default in place. Zero is an error for the
// response time, although a layer limit may be 0.
std::expected<profiler::Budget, std::string> BudgetFromFlags(const BudgetFlags& flags) {
    profiler::Budget budget;
    if (flags.maxResponseTime) {
        if (*flags.maxResponseTime <= 0)
            return std::unexpected(cli::InvalidFlagValue("max-response-time", std::to_string(*flags.maxResponseTime),
                                                         "must be a positive number of milliseconds"));
        budget.maxResponseTime = flags.maxResponseTime;
    }
    for (const auto& text : flags.maxLayers) {
        auto limit = parseLayerLimit(text);
        if (!limit) return std::unexpected(limit.error());
        budget.maxLayers.push_back(std::move(*limit));
    }
    if (flags.maxRegression) {
        if (*flags.maxRegression < 1 || *flags.maxRegression > kMaxRegressionPercent)
            return std::unexpected(
                cli::InvalidFlagValue("max-regression", std::to_string(*flags.maxRegression),
                                      fmt::format("must be between 1 and {}", kMaxRegressionPercent)));
        budget.maxRegression = flags.maxRegression;
    }
    if (flags.baselineFile) {
        if (flags.baselineFile->empty())
            return std::unexpected(cli::InvalidFlagValue("baseline", "", "must name a file"));
        // Reads the checked value, so the --max-regression block has to stay above this one. The
        // reverse is not required here: --max-regression passes without --baseline.
        if (!budget.maxRegression) return std::unexpected(std::string("--baseline needs --max-regression"));
        budget.baselineFile = *flags.baselineFile;
    }
    if (flags.significance) {
        // The text is parsed only now, so that a malformed decimal gives the same kind of error as
        // one out of range.
        auto alpha = parseSignificance(*flags.significance);
        if (!alpha) return std::unexpected(alpha.error());
        budget.significance = *alpha;
    }
    if (flags.minSamples) {
        if (*flags.minSamples < 1 || *flags.minSamples > profiler::kMaxRuns)
            return std::unexpected(cli::InvalidFlagValue("min-samples", std::to_string(*flags.minSamples),
                                                         fmt::format("must be between 1 and {}", profiler::kMaxRuns)));
        budget.minSamples = flags.minSamples;
    }
    budget.requireBaseline = flags.requireBaseline;
    return budget;
}

// Budget errors are reported before export errors; with both wrong, the user sees the budget one
// first.
std::expected<CheckedGateFlags, std::string> CheckGateFlags(const BudgetFlags& budget, const ExportFlags& exports) {
    auto checkedBudget = BudgetFromFlags(budget);
    if (!checkedBudget) return std::unexpected(checkedBudget.error());
    auto files = CheckExportFlags(exports);
    if (!files) return std::unexpected(files.error());
    return CheckedGateFlags{std::move(*checkedBudget), std::move(*files)};
}

}  // namespace morvalen::commands
