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
    Context ctx{std::cout, std::cerr, utils::Environment::FromProcess(), version};
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = RunCommandLine(ctx, args);
    std::cout.flush();
    std::exit(status);
}

}  // namespace morvalen::commands
