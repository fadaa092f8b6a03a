#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "commands/export_files.hpp"

// `gate`: the scenarios of a gate file run as `run` would run each, and the
// file's budget checked over all of them at once, in one report.
namespace morvalen::commands {

struct GateOptions {
    std::string config = {};                             // --config: the gate file; empty: morvalen.yaml
    std::vector<std::string> scenarios{};                // --scenario, repeatable: only these, in file order
    std::optional<std::string> baseline = std::nullopt;  // --baseline: an earlier gate report
    std::string format = "text";                         // --format: "text" or "json"
    bool failOpen = false;                               // --fail-open, as for `run`
    bool failOnWarn = false;                             // --fail-on-warn: a warning fails the gate (status 5)
    bool init = false;                                   // --init: write a starter gate file
    ExportFlags exportFlags = {};
    ExportFiles exports = {};  // set from the flags before the command runs

    [[nodiscard]] std::string ConfigPath() const;
    bool operator==(const GateOptions&) const = default;
};

// Reads the gate file (nothing runs when it is wrong: status 1), runs the
// chosen scenarios in file order, checks the budget over all of them and
// publishes one report. The status is the first failed scenario's run's,
// else 5 for a broken budget (or a warning with --fail-on-warn), 6 for one
// that could not be checked.
[[nodiscard]] cli::Status RunGate(Context& ctx, const GateOptions& options);

// Writes a commented starter gate file from the stored projects (never over
// an existing file) and prints CI jobs that run the gate.
[[nodiscard]] cli::Status RunGateInit(Context& ctx, const GateOptions& options);

}  // namespace morvalen::commands
