#include "commands/run_exec.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>

#include "utils/executable.hpp"
#include "utils/process.hpp"

namespace morvalen::commands {

namespace {

// "enviornment" is kept as users and scripts know this text.
constexpr const char* kSudoWarning =
    "\n%s[Morvalen] WARNING: sudo does not pass on the environment variable MORVALEN_SESSION required for activating "
    "the profiling to the command. You have to preserve the enviornment variables by passing -E or --preserve-env "
    "flag to sudo.%s";

}  // namespace

bool PreserveEnvEnabled(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const auto& a) { return a == "-E" || a == "--preserve-env"; });
}

void ActivateProfiling(const std::string& executable, const profiler::ProfilingHash& hash,
                       std::vector<std::string>& cmdArgs, std::vector<std::string>& envs) {
    switch (utils::HttpClientProgramOf(executable)) {
        case utils::HttpClientProgram::Curl:
            cmdArgs.insert(cmdArgs.begin(),
                           {"-H", "X-MORVALEN-REF: " + hash.Uuid, "-H", "X-MORVALEN-PROFILER: " + hash.Session});
            return;
        case utils::HttpClientProgram::Wget:
            // No shell is involved, so the header arguments carry no quotes.
            cmdArgs.insert(cmdArgs.begin(),
                           {"--header=X-MORVALEN-REF: " + hash.Uuid, "--header=X-MORVALEN-PROFILER: " + hash.Session});
            return;
        case utils::HttpClientProgram::Httpie:
            cmdArgs.push_back("X-MORVALEN-PROFILER:" + hash.Session);
            cmdArgs.push_back("X-MORVALEN-REF:" + hash.Uuid);
            return;
        case utils::HttpClientProgram::None: break;
    }
    // Inherited values are dropped so the child sees each name once, with the new value.
    std::erase_if(envs, [](const std::string& entry) {
        return entry.starts_with("MORVALEN_SESSION=") || entry.starts_with("MORVALEN_REF=");
    });
    envs.push_back("MORVALEN_SESSION=" + hash.Session);
    envs.push_back("MORVALEN_REF=" + hash.Uuid);
}

std::string EndingText(int exitStatus, std::optional<int> signal) {
    if (signal) return fmt::format("was ended by {}", utils::SignalName(*signal));
    return fmt::format("exited with status {}", exitStatus);
}

WrappedRun RunWrappedCommand(Context& ctx, const WrappedCommand& command, std::ostream& notices) {
    if (command.executable == "sudo" && !PreserveEnvEnabled(command.args)) {
        const bool colour = ctx.env.Get("NO_COLOR").empty();
        notices << fmt::sprintf(kSudoWarning, colour ? "\033[31m" : "", colour ? "\033[0m" : "");
    }
    std::vector<std::string> argv{command.path};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    const utils::Stream output = command.chatty ? utils::Stream::Inherit : utils::Stream::Null;
    ctx.out.flush();  // our lines come before the program's
    notices.flush();
    const utils::ProcessSpec launch{
        .path = command.path,
        .argv = argv,
        .env = command.envs,
        .in = command.withInput ? utils::Stream::Inherit : utils::Stream::Null,
        .out = command.chatty && command.outputToError ? utils::Stream::Error : output,
        .err = output,
        .forwardSignals = true,  // a signal meant for the run must not orphan the wrapped command
    };
    auto result = ctx.processes(launch);
    if (result && result->Succeeded()) return {};
    // A signal's status is what a shell reports for an ending it cannot tell
    // apart from one of the program's own (and what the process ends with).
    constexpr int kSignalStatus = 255;

    int status = static_cast<int>(cli::ExitStatus::ProgramNotStarted);
    std::string text;
    if (!result) {
        text = result.error();
    } else {
        status = result->signal ? kSignalStatus : result->exitCode;
        text = result->Describe();
    }
    if (!command.chatty) {
        notices << "Re-run this command with the output flag 'morvalen run -o ...' to show stdout/stderr streams to "
                   "find the error.\n";
    }
    return {std::unexpected(cli::WrappedCommandError(status, text)), result ? result->signal : std::nullopt};
}

}  // namespace morvalen::commands
