#include "commands/root.hpp"

#include <cstdlib>
#include <iostream>

#include "cli/program.hpp"
#include "commands/registry.hpp"

namespace morvalen::commands {

int RunCommandLine(Context& ctx, const std::vector<std::string>& args) {
    cli::Command root("morvalen", "Morvalen command-line utilities");
    root.longHelp = "Morvalen command-line utilities";
    root.argRule = cli::ArgRule::None();
    AttachRegisteredCommands(root, ctx);
    cli::AddGeneratedCommands(root, ctx.out);
    return cli::Run(root, args, ctx.out, ctx.err);
}

void Execute(const std::string& version, int argc, char** argv) {
    const utils::Environment env = utils::Environment::FromProcess();
    // Creating the client costs nothing: the network is touched on the first request.
    utils::HttpClient http(env, "morvalen/" + version);
    profiler::BackendClient backend(http);
    profiler::SettingsStore settings(env, backend);
    Context ctx{std::cout, std::cerr, env, version, backend, settings};
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = RunCommandLine(ctx, args);
    std::cout.flush();
    std::exit(status);
}

}  // namespace morvalen::commands
