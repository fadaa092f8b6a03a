#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/context.hpp"

// The factories of the top-level commands, one per file of this folder. Each
// binds its flags to a typed options record and hands it, with the
// positional arguments, to its run function (Run<Name>) or, when given, to
// the run hook instead: tests see exactly what a command line parses to.
namespace morvalen::commands {

template <class Options>
using RunHook = std::function<cli::Status(const Options& options, const std::vector<std::string>& args)>;

struct CompareOptions;
struct DoctorOptions;
struct EventCreateOptions;
struct GateOptions;
struct HistoryOptions;
struct ImportOptions;
struct ListOptions;
struct RunOptions;
struct TracepointCreateOptions;

cli::Command NewCompareCmd(Context& ctx, const RunHook<CompareOptions>& run = {});
cli::Command NewDoctorCmd(Context& ctx, const RunHook<DoctorOptions>& run = {});
cli::Command NewEventCmd(Context& ctx, const RunHook<EventCreateOptions>& run = {});
cli::Command NewGateCmd(Context& ctx, const RunHook<GateOptions>& run = {});
cli::Command NewHistoryCmd(Context& ctx, const RunHook<HistoryOptions>& run = {});
cli::Command NewImportCmd(Context& ctx, const RunHook<ImportOptions>& run = {});
cli::Command NewListCmd(Context& ctx, const RunHook<ListOptions>& run = {});
cli::Command NewRunCmd(Context& ctx, const RunHook<RunOptions>& run = {});
cli::Command NewTracepointCmd(Context& ctx, const RunHook<TracepointCreateOptions>& run = {});
cli::Command NewVersionCmd(Context& ctx);

}  // namespace morvalen::commands
