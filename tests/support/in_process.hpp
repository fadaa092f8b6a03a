#pragma once

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "commands/process_streams.hpp"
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
    // The network module's side of the client: a test passes FakeHttp::Network().
    utils::NetworkAccess network = utils::ModuleNetworkAccess();
    utils::ProcessRunner processes = utils::RunProcess;
    std::string input = {};  // standard input
    int draw = 0;            // every random sampling draw
    // The calendar time, for what is recorded with a date.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    // The clock of durations; none: one that moves only by the pauses the
    // command asks for, so that what a test prints never depends on the
    // machine's load (every run takes 0.0 s).
    std::function<std::chrono::steady_clock::time_point()> now = nullptr;
    bool errIsTerminal = false;
};

// A Context and everything it refers to: string streams, the environment, a
// client on the given network, the settings store, and the process streams
// built over the string streams as Execute builds them over the standard
// ones (masking, the API trace). Pauses are recorded, never taken.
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
    std::chrono::steady_clock::time_point paused = {};  // the pauses' clock: their sum
    commands::Context ctx;

private:
    commands::ProcessStreams streams_;  // last: it gives the streams back before they go
};

struct InProcessOutcome {
    int status = 0;
    std::string out;
    std::string err;
    std::vector<std::chrono::milliseconds> sleeps;  // the pauses the command asked for, none taken
};

InProcessOutcome RunCommandLineInProcess(const std::vector<std::string>& args, const InProcessSetup& setup);

}  // namespace morvalen::testing
