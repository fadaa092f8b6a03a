#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiler/budget.hpp"

// The gate file (morvalen.yaml, committed with the application): the
// scenarios `gate` runs and the budget rules it checks them against. Pure:
// the command reads the file and hands in its text; every error names the
// file, line and column.
namespace morvalen::profiler {

inline constexpr std::string_view kDefaultGateFile = "morvalen.yaml";
// A gate file is a page of settings; a bigger one is refused unread.
inline constexpr std::size_t kMaxGateFileBytes = std::size_t{1} << 20;
// Aliases can make a small file expand to millions of values: reading stops
// after this many, and the file is refused.
inline constexpr std::size_t kMaxGateFileValues = 100000;
inline constexpr std::size_t kMaxScenarios = 100;
inline constexpr std::size_t kMaxBudgetRules = 1000;
inline constexpr std::size_t kMaxCommandWords = 4096;

// The settings a scenario takes from the file's top level unless it has its own.
struct ScenarioSettings {
    std::optional<std::string> project = std::nullopt;
    std::optional<std::int64_t> samples = std::nullopt;
    std::optional<std::int64_t> warmup = std::nullopt;
    std::optional<double> significance = std::nullopt;
    std::optional<std::int64_t> minSamples = std::nullopt;
    std::optional<bool> requireBaseline = std::nullopt;

    bool operator==(const ScenarioSettings&) const = default;
};

struct GateScenario {
    std::string name = {};
    std::vector<std::string> command = {};    // words, no shell
    std::vector<std::string> reference = {};  // empty: none
    std::vector<std::string> env = {};        // NAME=value entries added to the command's environment
    ScenarioSettings settings = {};           // with the file's defaults filled in

    bool operator==(const GateScenario&) const = default;
};

enum class RuleLevel { Fail, Warn };
inline constexpr utils::EnumNames<RuleLevel, 2> kRuleLevelNames{
    {{{RuleLevel::Fail, "fail"}, {RuleLevel::Warn, "warn"}}}};
constexpr const auto& NamesOf(RuleLevel /*level*/) { return kRuleLevelNames; }

// One entry of `budgets`: limits for the transactions of some scenarios.
struct BudgetRule {
    std::string transactions = "*";           // a glob over transaction names (utils::GlobMatches)
    std::vector<std::string> scenarios = {};  // by name; empty: every scenario
    Budget limits = {};                       // max-response-time, max-layer and max-regression only
    RuleLevel level = RuleLevel::Fail;

    [[nodiscard]] bool AppliesTo(std::string_view scenario) const;
    bool operator==(const BudgetRule&) const = default;
};

struct GateFile {
    std::vector<GateScenario> scenarios;
    std::vector<BudgetRule> budgets;

    bool operator==(const GateFile&) const = default;
};

// Reads and checks the whole file; `shownName` starts every error
// ("morvalen.yaml:14:7: unknown key \"max-regresion\" (did you mean
// \"max-regression\"?)"). Not YAML, an unknown key, a wrong type or range, a
// scenario without a command, two scenarios of one name, a budget naming no
// scenario of the file: each an error.
[[nodiscard]] std::expected<GateFile, std::string> ParseGateFile(std::string_view text, std::string_view shownName);

// The scenarios `names` picks, in file order; all of them when `names` is
// empty. A name not in the file is an error naming the file.
[[nodiscard]] std::expected<std::vector<const GateScenario*>, std::string> SelectScenarios(
    const GateFile& file, const std::vector<std::string>& names, std::string_view shownName);

// A commented starter file: a scenario per project of `projects` (one
// example scenario without any), warn-level budgets. It parses as a gate file.
[[nodiscard]] std::string StarterGateFile(const std::vector<std::string>& projects);

// The budget of one rule for one scenario: the rule's limits with the
// scenario's significance, min-samples and require-baseline.
[[nodiscard]] Budget BudgetFor(const BudgetRule& rule, const GateScenario& scenario);

}  // namespace morvalen::profiler
