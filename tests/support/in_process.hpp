#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "profiler/backend.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"
#include "utils/http_client.hpp"
#include "utils/process.hpp"

// Running a command line inside the calling process, with everything a
// handler touches handed in: the tests and the front-end fuzz target make
// their Context here, and nowhere else.
namespace morvalen::testing {

struct InProcessSetup {
    std::vector<std::string> env = {};  // the whole environment
    utils::TransportFactory transports = utils::NetworkModuleTransport;
    utils::ProcessRunner processes = utils::RunProcess;
    std::string input = {};  // standard input
    int draw = 0;            // every random sampling draw
};

// A Context and everything it refers to: string streams, the environment, a
// client on the given transports, the settings store. Pauses are recorded,
// never taken.
class InProcessContext {
public:
    explicit InProcessContext(const InProcessSetup& setup);
    InProcessContext(const InProcessContext&) = delete;
    InProcessContext& operator=(const InProcessContext&) = delete;

    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    utils::Environment env;
    utils::HttpClient http;
    profiler::BackendClient backend;
    profiler::SettingsStore settings;
    std::vector<std::chrono::milliseconds> sleeps;
    commands::Context ctx;
};

struct InProcessOutcome {
    int status = 0;
    std::string out;
    std::string err;
    std::vector<std::chrono::milliseconds> sleeps;  // the pauses the command asked for, none taken
};

InProcessOutcome RunCommandLineInProcess(const std::vector<std::string>& args, const InProcessSetup& setup);

}  // namespace morvalen::testing
