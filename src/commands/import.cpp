/*
 * Imports the profiling settings that belong to a token and saves them locally. RunImport takes
 * the token from the argument, from standard input or from the stored settings, checks it and the
 * endpoint, fetches the settings from the backend, saves them and then resets the run history.
 * Each step returns on failure, so nothing is written unless the fetch succeeded, and a failed
 * save leaves the history alone. A failed fetch and a failed save have exit statuses of their own,
 * apart from the general failure.
 */
#include "commands/import.hpp"

#include <istream>
#include <memory>
#include <optional>

#include "commands/commands.hpp"
#include "commands/messages.hpp"
#include "profiler/run_history.hpp"
#include "profiler/settings.hpp"
#include "utils/strings.hpp"

namespace morvalen::commands {

namespace {

// Tokens are a few dozen characters; reading stops here so that endless
// input (a mistaken `< /dev/zero`) cannot take the machine's memory.
constexpr std::size_t kMaxTokenLine = std::size_t{64} << 10;

// The first line of `in`, without the blanks and carriage return around it;
// nothing when the line is longer than kMaxTokenLine.
std::optional<std::string> readTokenLine(std::istream& in) {
    std::string line;
    // Read as int_type and compared with eof before the conversion to char, so that no byte value
    // can be mistaken for the end of input. A last line without a newline is accepted.
    for (std::istream::int_type c = in.get(); c != std::istream::traits_type::eof() && c != '\n'; c = in.get()) {
        // Tested before appending: 65536 characters fit, and one more gives nothing. Blanks count
        // as well, since trimming comes after the loop.
        if (line.size() == kMaxTokenLine) return std::nullopt;
        line += std::istream::traits_type::to_char_type(c);
    }
    return std::string(utils::Trim(line, " \t\r"));
}

}  // namespace

cli::Status RunImport(Context& ctx, const ImportOptions& options, const std::vector<std::string>& args) {
    std::string endpoint = options.endpoint;
    std::string token;
    // Only selects the closing message; the token itself is settled below.
    const bool tokenGiven = !args.empty() || options.withToken;
    if (options.withToken) {
        // Refused before standard input is touched, so the command does not wait for input it
        // would reject.
        if (!args.empty())
            return std::unexpected(cli::PlainError("cannot use --with-token together with a token argument"));
        auto line = readTokenLine(ctx.in);
        if (!line) return std::unexpected(cli::PlainError("token on standard input is too long"));
        token = std::move(*line);
        if (token.empty()) return std::unexpected(cli::PlainError("no token on standard input"));
    } else if (!args.empty()) {
        token = args[0];
    } else {
        // Neither an argument nor --with-token: this is a re-import, which needs stored settings
        // that can be read. If there are none, or reading them fails, the user gets the hint below
        // and a failure.
        const bool hasSettings = ctx.settings.HasSettings();
        profiler::Partial<profiler::Settings> stored;
        if (hasSettings) stored = ctx.settings.FetchStoredSettings();
        if (!hasSettings || stored.error) {
            ctx.out << "You have not specified a token to import your settings with.\n"
                    << "Visit " << ImportSettingsUrl(profiler::kDefaultEndpoint) << " for details.\n"
                    << (hasSettings ? "" : "\n");
            return std::unexpected(cli::NewCommandError(cli::ExitStatus::Failure, "Missing token to import settings"));
        }
        // The stored endpoint wins over --endpoint when re-importing.
        endpoint = stored.value.Endpoint();
        token = stored.value.Token;
    }
    if (token.starts_with("https://")) {
        return std::unexpected(cli::NewCommandError(
            cli::ExitStatus::Failure, "Configuring the CLI with a URL is not supported anymore in v0.4 and upwards"));
    }
    // Both checks come before the request, so a malformed endpoint or token never reaches the
    // backend. They cover stored values too.
    if (auto valid = profiler::CheckEndpoint(endpoint); !valid) {
        return std::unexpected(
            cli::NewCommandError(cli::ExitStatus::Failure, "Could not import settings: " + valid.error()));
    }
    if (auto valid = profiler::CheckToken(token); !valid) {
        return std::unexpected(cli::NewCommandError(cli::ExitStatus::Failure,
                                                    "Could not import settings with given token: " + valid.error()));
    }
    auto fetched = ctx.backend.FetchSettings(token, endpoint);
    if (fetched.error) {
        return std::unexpected(cli::NewCommandError(cli::ExitStatus::ImportFetchFailed,
                                                    "Could not import settings with given token: " + *fetched.error));
    }
    // Saving comes before the history reset, so an error here returns with the old history still
    // in place.
    if (auto saved = ctx.settings.Save(fetched.value); !saved) {
        return std::unexpected(cli::NewCommandError(cli::ExitStatus::SettingsNotWritten,
                                                    "Could not write settings to disk: " + saved.error()));
    }
    (void)profiler::RunHistoryFile(ctx.settings).Reset();
    ctx.out << (tokenGiven ? "[OK] Imported settings for Morvalen Profiler CLI.\n"
                           : "[OK] Re-imported settings for existing Morvalen Profiler CLI token.\n")
            << "You can now start profiling with 'morvalen run <args>'\n";
    return {};
}

cli::Command NewImportCmd(Context& ctx, const RunHook<ImportOptions>& run) {
    // Shared with the handler because the flags write into it after this function has returned.
    auto options = std::make_shared<ImportOptions>();
    cli::Command importCmd("import <token>", "Import your profiling settings");
    importCmd.longHelp = "Import your profiling settings (saved into ~/.morvalen/settings.json).";
    importCmd.argRule = cli::ArgRule::AtMost(1);
    importCmd.flags.Bind(&options->endpoint, "endpoint", 0, "Morvalen endpoint to import data from.");
    importCmd.flags.Bind(&options->withToken, "with-token", 0,
                         "Read the token from standard input (keeps it out of shell history and the process list).");
    importCmd.handler = [&ctx, options, run](const cli::Invocation& inv) {
        // A hook, when set, replaces RunImport and receives the parsed options and arguments.
        return run ? run(*options, inv.args) : RunImport(ctx, *options, inv.args);
    };
    return importCmd;
}

}  // namespace morvalen::commands
