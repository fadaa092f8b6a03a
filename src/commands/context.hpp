#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "utils/process.hpp"

// Declared only: a command file that makes no service call does not compile
// their headers. (The JSON library is compiled only by the files that write
// JSON themselves: the records declare their fields without it.)
namespace morvalen::utils {
class Environment;
}  // namespace morvalen::utils
namespace morvalen::profiler {
class BackendClient;
class SettingsStore;
}  // namespace morvalen::profiler

namespace morvalen::commands {

// Everything a command handler touches, handed in by the caller so tests can
// run handlers with their own streams, environment, service, programs and clock.
struct Context {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    const utils::Environment& env;
    std::string version;
    profiler::BackendClient& backend;
    profiler::SettingsStore& settings;
    utils::ProcessRunner processes;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<int(int)> randomBelow;  // a uniformly drawn integer from 0 to n - 1
    std::function<std::chrono::steady_clock::time_point()> now;
    bool errIsTerminal = false;  // standard error is a terminal: progress can be redrawn in place
    // The calendar time, for what is recorded with a date.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

}  // namespace morvalen::commands
