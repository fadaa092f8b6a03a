#include "commands/root.hpp"

#include <iostream>
#include <random>
#include <thread>

#include <unistd.h>

#include "cli/program.hpp"
#include "commands/commands.hpp"
#include "commands/process_streams.hpp"
#include "commands/time_limits.hpp"
#include "profiler/backend.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"
#include "utils/http_client.hpp"

namespace morvalen::commands {

int RunCommandLine(Context& ctx, const std::vector<std::string>& args) {
    cli::Command root("morvalen", "Morvalen command-line utilities");
    root.longHelp = "Morvalen command-line utilities";
    root.argRule = cli::ArgRule::None();
    root.version = ctx.version;  // --version prints what the version command prints
    // Help lists them sorted by name, whatever the order here.
    root.Add(NewCompareCmd(ctx));
    root.Add(NewDoctorCmd(ctx));
    root.Add(NewEventCmd(ctx));
    root.Add(NewGateCmd(ctx));
    root.Add(NewHistoryCmd(ctx));
    root.Add(NewImportCmd(ctx));
    root.Add(NewListCmd(ctx));
    root.Add(NewRunCmd(ctx));
    root.Add(NewTracepointCmd(ctx));
    root.Add(NewVersionCmd(ctx));
    cli::AddGeneratedCommands(root, ctx.out);
    return cli::Run(root, args, ctx.out, ctx.err);
}

int Execute(const std::string& version, int argc, char** argv) {
    const utils::Environment env = utils::Environment::FromProcess();
    // Creating the client costs nothing: the network is touched on the first request.
    utils::HttpClient http(env, "morvalen/" + version);
    (void)http.SetTimeLimit(kRequestTimeLimit);
    profiler::BackendClient backend(http);
    profiler::SettingsStore settings(env, backend);
    std::mt19937 generator{std::random_device{}()};
    Context ctx{
        .in = std::cin,
        .out = std::cout,
        .err = std::cerr,
        .env = env,
        .version = version,
        .backend = backend,
        .settings = settings,
        .processes = utils::RunProcess,
        .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
        .randomBelow = [&generator](int n) { return std::uniform_int_distribution<int>(0, n - 1)(generator); },
        .now = [] { return std::chrono::steady_clock::now(); },
        .errIsTerminal = isatty(STDERR_FILENO) == 1,
    };
    std::vector<std::string> args(argv + 1, argv + argc);
    // Declared after what it refers to, so it gives the streams back first.
    const ProcessStreams streams(std::cout, std::cerr, env, settings, http);
    return RunCommandLine(ctx, args);
}

}  // namespace morvalen::commands
