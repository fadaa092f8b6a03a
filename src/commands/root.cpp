#include "commands/root.hpp"

#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "cli/program.hpp"
#include "commands/commands.hpp"
#include "profiler/api_key.hpp"
#include "profiler/backend.hpp"
#include "profiler/settings.hpp"
#include "utils/environment.hpp"
#include "utils/http_client.hpp"
#include "utils/http_trace.hpp"
#include "utils/redaction.hpp"

namespace morvalen::commands {

int RunCommandLine(Context& ctx, const std::vector<std::string>& args) {
    cli::Command root("morvalen", "Morvalen command-line utilities");
    root.longHelp = "Morvalen command-line utilities";
    root.argRule = cli::ArgRule::None();
    // Help lists them sorted by name, whatever the order here.
    root.Add(NewCompareCmd(ctx));
    root.Add(NewDoctorCmd(ctx));
    root.Add(NewEventCmd(ctx));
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
    };
    // A service may echo the token or the API key in any text it sends (an
    // error, a project or transaction name): nothing the tool prints shows them.
    const auto secrets = [&settings] { return settings.KnownSecrets(); };
    utils::MaskingStreambuf maskedOut(std::cout.rdbuf(), secrets);
    utils::MaskingStreambuf maskedErr(std::cerr.rdbuf(), secrets);
    std::streambuf* const plainOut = std::cout.rdbuf(&maskedOut);
    std::streambuf* const plainErr = std::cerr.rdbuf(&maskedErr);
    // The trace goes to standard error only, so what commands print stays as it is.
    std::optional<utils::HttpTrace> apiTrace;
    if (utils::DebugTopicEnabled(env.Get("MORVALEN_DEBUG"), "api")) {
        apiTrace.emplace(ctx.err, std::vector<std::string>{env.Get(profiler::kApiKeyVariable)});
        http.SetTrace(&*apiTrace);
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = RunCommandLine(ctx, args);
    std::cout.flush();
    std::cout.rdbuf(plainOut);
    std::cerr.rdbuf(plainErr);
    return status;
}

}  // namespace morvalen::commands
