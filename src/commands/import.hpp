#pragma once

#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "profiler/records.hpp"

namespace morvalen::commands {

struct ImportOptions {
    std::string endpoint = profiler::kDefaultEndpoint;  // --endpoint
};

// Exchanges the token (the one argument, or the stored one) for the settings
// and writes them, emptying the run history.
cli::Status RunImport(Context& ctx, const ImportOptions& options, const std::vector<std::string>& args);

}  // namespace morvalen::commands
