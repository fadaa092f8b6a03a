#include "commands/registry.hpp"

namespace morvalen::commands {

namespace {

void attachTracepoint(cli::Command& root, Context&) {
    cli::Command tracepointCmd("tracepoint", "Manage trace triggering rules of a project");
    tracepointCmd.aliases = {"trace"};
    root.Add(std::move(tracepointCmd));
}

const bool registered = RegisterCommand(&attachTracepoint);

}  // namespace

}  // namespace morvalen::commands
