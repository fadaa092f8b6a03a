#pragma once

#include <string>

#include "cli/error.hpp"
#include "commands/context.hpp"

namespace morvalen::commands {

struct ListOptions {
    std::string format = "text";  // --format: "text" or "json"

    bool operator==(const ListOptions&) const = default;
};

// Prints the projects the service reports for the token, as text or JSON.
[[nodiscard]] cli::Status RunList(Context& ctx, const ListOptions& options);

}  // namespace morvalen::commands
