#pragma once

#include <string>
#include <vector>

#include "cli/error.hpp"
#include "commands/context.hpp"

namespace morvalen::commands {

struct DoctorOptions {
    std::string php = {};         // --php: the PHP executable to check instead of `php` on the search path
    std::string format = "text";  // --format: "text" or "json"

    bool operator==(const DoctorOptions&) const = default;
};

// Checks the chain from this machine to a profiled run (settings, service,
// project, PHP) and prints one line per check; `args` may name the project.
// Fails with status 1, printing nothing more, when a check failed.
[[nodiscard]] cli::Status RunDoctor(Context& ctx, const DoctorOptions& options, const std::vector<std::string>& args);

}  // namespace morvalen::commands
