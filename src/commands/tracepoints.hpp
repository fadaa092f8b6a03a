#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"

namespace morvalen::commands {

struct TracepointCreateOptions {
    std::int64_t minResponseTimeMs = 0;             // -t, --min-response-time-ms
    std::int64_t minMemoryUsageMb = 0;              // -m, --min-memory-usage-mb
    std::int64_t durationMinutes = 60;              // -d, --duration-minutes
    std::int64_t httpCode = 0;                      // --http-code
    std::string httpMethod = {};                    // --http-method
    std::string httpHost = {};                      // --http-host
    std::string httpUrl = {};                       // --http-url
    std::string environment = "production";         // -e, --environment
    std::string service = {};                       // -s, --service
    bool disableNotification = false;               // --disable-notification
    bool enableCallgraph = false;                   // --enable-callgraph
    std::string callgraphDuration = "until-first";  // --callgraph-duration
    std::string format = "text";                    // --format: "text" or "json"

    bool operator==(const TracepointCreateOptions&) const = default;
};

// Creates a tracepoint rule: args are the project and the transaction.
[[nodiscard]] cli::Status RunTracepointCreate(Context& ctx, const TracepointCreateOptions& options,
                                              const std::vector<std::string>& args);

}  // namespace morvalen::commands
