#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "profiler/backend.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"
#include "utils/process.hpp"

namespace morvalen::commands {

// Everything a command handler touches, handed in by the caller so tests can
// run handlers with their own streams, environment, service, programs and clock.
struct Context {
    std::ostream& out;
    std::ostream& err;
    const utils::Environment& env;
    std::string version;
    profiler::BackendClient& backend;
    profiler::SettingsStore& settings;
    utils::ProcessRunner processes;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<int(int)> randomBelow;  // a uniformly drawn integer from 0 to n - 1
};

}  // namespace morvalen::commands
