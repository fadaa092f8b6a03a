#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"

namespace morvalen::commands {

struct HistoryOptions {
    std::string transaction = {};  // --transaction: only this transaction's series (text) or traces (JSON)
    std::int64_t limit = 20;       // --limit: at most this many series (text) or traces (JSON) per project
    bool limitGiven = false;       // whether --limit was on the command line (JSON is cut only then)
    std::string format = "text";   // --format: "text" or "json"

    bool operator==(const HistoryOptions&) const = default;
};

// Shows the local run history: args are an optional project. Reads the
// history file, and the token of settings.json only to mask it; no request,
// nothing written. A malformed file fails (status 1) and is left as it is;
// malformed entries are left out with a warning on standard error.
[[nodiscard]] cli::Status RunHistory(Context& ctx, const HistoryOptions& options, const std::vector<std::string>& args);

}  // namespace morvalen::commands
