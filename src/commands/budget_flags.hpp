#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/export_files.hpp"
#include "profiler/budget.hpp"

// The budget flags of `run` and `compare`, bound once: each flag fills an
// optional field only when given, and the group is checked into a budget
// and the export files before anything runs.
namespace morvalen::commands {

// The budget flags as given on the command line.
struct BudgetFlags {
    std::optional<std::int64_t> maxResponseTime = std::nullopt;
    std::vector<std::string> maxLayers = {};  // NAME=MILLISECONDS each
    std::optional<std::int64_t> maxRegression = std::nullopt;
    std::optional<std::string> baselineFile = std::nullopt;
    std::optional<std::string> significance = std::nullopt;  // a decimal, as typed
    std::optional<std::int64_t> minSamples = std::nullopt;
    bool requireBaseline = false;

    // Whether a flag that makes `run` a gate was given.
    [[nodiscard]] bool AnyGiven() const {
        return maxResponseTime || !maxLayers.empty() || maxRegression || baselineFile || significance || minSamples ||
               requireBaseline;
    }
    bool operator==(const BudgetFlags&) const = default;
};

// The help of each flag, as the command words it; a flag whose help is
// empty is not bound (`compare` has no --baseline: the base report is it).
struct BudgetFlagHelp {
    std::string maxResponseTime;
    std::string maxLayer;
    std::string maxRegression;
    std::string baseline;
    std::string significance;
    std::string minSamples;
    std::string requireBaseline;
};

// Binds the budget flags and the export flags, and completes --significance.
void BindBudgetFlags(cli::Command& command, BudgetFlags& budget, ExportFlags& exports, const BudgetFlagHelp& help);

// Checks the budget flags (syntax, ranges, combinations); the error is a flag
// error. The baseline file is not opened here: a file that cannot be used
// leaves the budget unchecked, it is no usage error.
[[nodiscard]] std::expected<profiler::Budget, std::string> BudgetFromFlags(const BudgetFlags& flags);

// What the budget and export flags say, checked.
struct CheckedGateFlags {
    profiler::Budget budget;
    ExportFiles exports;
};
[[nodiscard]] std::expected<CheckedGateFlags, std::string> CheckGateFlags(const BudgetFlags& budget,
                                                                          const ExportFlags& exports);

}  // namespace morvalen::commands
