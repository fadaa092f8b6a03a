#include "support/in_process.hpp"

#include <sstream>

#include "commands/root.hpp"
#include "profiler/backend.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"
#include "version.hpp"

namespace morvalen::testing {

InProcessOutcome RunCommandLineInProcess(const std::vector<std::string>& args, const InProcessSetup& setup) {
    std::istringstream in(setup.input);
    std::ostringstream out, err;
    const utils::Environment env(setup.env);
    utils::HttpClient http(env, std::string("morvalen/") + kVersion, setup.transports);
    profiler::BackendClient backend(http);
    profiler::SettingsStore settings(env, backend);
    InProcessOutcome outcome;
    commands::Context ctx{
        .in = in,
        .out = out,
        .err = err,
        .env = env,
        .version = kVersion,
        .backend = backend,
        .settings = settings,
        .processes = setup.processes,
        .sleep = [&outcome](std::chrono::milliseconds pause) { outcome.sleeps.push_back(pause); },
        .randomBelow = [draw = setup.draw](int) { return draw; },
        .now = [] { return std::chrono::steady_clock::now(); },
    };
    outcome.status = commands::RunCommandLine(ctx, args);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

}  // namespace morvalen::testing
