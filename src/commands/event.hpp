#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"

namespace morvalen::commands {

struct EventCreateOptions {
    std::int64_t compareAfterMinutes = 90;   // -m, --compareAfterMinutes
    std::string description = {};            // -d, --description
    std::string environment = "production";  // -e, --environment
    std::string service = {};                // -s, --service
    std::string format = "text";             // --format: "text" or "json"

    bool operator==(const EventCreateOptions&) const = default;
};

// Creates an event: args are project, event type, title and an optional description.
[[nodiscard]] cli::Status RunEventCreate(Context& ctx, const EventCreateOptions& options,
                                         const std::vector<std::string>& args);

}  // namespace morvalen::commands
