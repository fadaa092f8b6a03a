#pragma once

#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"
#include "profiler/records.hpp"

namespace morvalen::commands {

struct ImportOptions {
    std::string endpoint = profiler::kDefaultEndpoint;  // --endpoint
    bool withToken = false;                             // --with-token: the token comes on standard input

    bool operator==(const ImportOptions&) const = default;
};

// Exchanges the token (the one argument, standard input's first line, or the
// stored one) for the settings and writes them, emptying the run history.
// The variables MORVALEN_TOKEN and MORVALEN_ENDPOINT play no part.
[[nodiscard]] cli::Status RunImport(Context& ctx, const ImportOptions& options, const std::vector<std::string>& args);

}  // namespace morvalen::commands
