#include "commands/registry.hpp"

namespace morvalen::commands {

namespace {

void attachEvent(cli::Command& root, Context&) {
    cli::Command eventCmd("event", "Manage events of a project");
    root.Add(std::move(eventCmd));
}

const bool registered = RegisterCommand(&attachEvent);

}  // namespace

}  // namespace morvalen::commands
