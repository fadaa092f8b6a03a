/*
 * Keeps the registrars in one list and later runs each against the root command, in registration
 * order.
 */
#include "commands/registry.hpp"

#include <vector>

namespace morvalen::commands {

namespace {

std::vector<Registrar>& registrars() {
    // Built on first use, so a registration during static initialization finds it ready.
    static std::vector<Registrar> all;
    return all;
}

}  // namespace

bool RegisterCommand(Registrar registrar) {
    registrars().push_back(registrar);
    return true;
}

void AttachRegisteredCommands(cli::Command& root, Context& ctx) {
    for (Registrar registrar : registrars()) registrar(root, ctx);
}

}  // namespace morvalen::commands
