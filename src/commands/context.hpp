#pragma once

#include <ostream>
#include <string>

#include "profiler/backend.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"

namespace morvalen::commands {

// Everything a command handler touches, handed in by the caller so tests can
// run handlers with their own streams, environment and service.
struct Context {
    std::ostream& out;
    std::ostream& err;
    const utils::Environment& env;
    std::string version;
    profiler::BackendClient& backend;
    profiler::SettingsStore& settings;
};

}  // namespace morvalen::commands
