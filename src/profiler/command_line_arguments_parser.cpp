/*
 * Splits a command line into project, executable and arguments, and finds the project when none
 * was named. With settings, a first argument is a project only if the settings know it; without
 * them, its form and the file system decide. SplitArgumentsForUnprofiledRun chooses between these
 * two ways. Inference goes from the cheapest evidence to the weakest: a lone project, a key
 * signature, then a host in the arguments.
 */
#include "profiler/command_line_arguments_parser.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "utils/executable.hpp"
#include "utils/strings.hpp"

namespace morvalen::profiler {

ParsedArguments SplitArgumentsWithoutSettings(const std::vector<std::string>& args) {
    std::error_code ignored;
    // The size test comes first, so args[0] is read only when it exists. symlink_status does not
    // follow links, so a dangling link still counts as a file and stays the command. For example,
    // "acme/shop php a.php" names a project if no such path exists, while an existing "bin/run"
    // followed by "x" is the command.
    const bool projectLike = args.size() >= 2 && args[0].find('/') != std::string::npos &&
                             !std::filesystem::exists(std::filesystem::symlink_status(args[0], ignored));
    const std::size_t command = projectLike ? 1 : 0;
    // Braced initializers run in order, so at() throws on an empty list before the iterator
    // arithmetic below it is reached.
    return ParsedArguments{
        projectLike ? args[0] : "", args.at(command),
        std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(command) + 1, args.end())};
}

std::expected<ParsedArguments, std::string> SplitArgumentsForUnprofiledRun(const std::vector<std::string>& args,
                                                                           const Settings* stored) {
    if (args.empty()) return std::unexpected("Command to profile is missing.");
    if (stored != nullptr && stored->FindApplication(args[0]) != nullptr)
        return CommandLineArgumentsParser(*stored).ParseArguments(args);
    return SplitArgumentsWithoutSettings(args);
}

std::expected<ParsedArguments, std::string> CommandLineArgumentsParser::ParseArguments(
    const std::vector<std::string>& args) const {
    if (args.empty()) return std::unexpected("Command to profile is missing.");
    if (settings_.FindApplication(args[0]) == nullptr) {
        return ParsedArguments{"", args[0], std::vector<std::string>(args.begin() + 1, args.end())};
    }
    // A project name alone is an error; it is not tried as an executable of the same name.
    if (args.size() == 1) return std::unexpected(fmt::format("Project {} given, but command is missing.", args[0]));
    return ParsedArguments{args[0], args[1], std::vector<std::string>(args.begin() + 2, args.end())};
}

std::string CommandLineArgumentsParser::ExtractApiKeyFromCommandArguments(const std::vector<std::string>& cmdArgs,
                                                                          const std::string& apiKey) {
    for (const auto& arg : cmdArgs) {
        // The first argument that mentions the setting decides, even without a "=": the fallback
        // is then returned and later arguments are not looked at. "morvalen.api_key=abc" gives
        // "abc".
        if (arg.find("morvalen.api_key") == std::string::npos) continue;
        auto pieces = utils::Split(arg, '=');
        return pieces.size() >= 2 ? pieces[1] : apiKey;
    }
    return apiKey;
}

std::expected<std::string, std::string> CommandLineArgumentsParser::InferApplicationNameFromCommand(
    const std::string& executable, const std::vector<std::string>& cmdArgs,
    const SetupDataProvider& apiKeyProvider) const {
    const auto names = settings_.ProjectNames();  // sorted
    // A lone project is returned without looking at the key or the hosts.
    if (names.size() == 1) return names[0];

    std::string apiKey = apiKeyProvider.GetApiKey();
    // The command line is searched only when the provider has no key, so the provider's key wins.
    if (apiKey.empty() && utils::IsPhpExecutable(executable)) {
        apiKey = ExtractApiKeyFromCommandArguments(cmdArgs, apiKey);
    }
    if (!apiKey.empty()) {
        for (const auto& name : names) {
            // A project without a signature must be passed over: a failed CreateAppNameSignature
            // becomes "" below and would otherwise equal it.
            const std::string& signature = settings_.Applications->at(name).Signature;
            // A key that cannot be checked matches no project; the host may still tell.
            if (!signature.empty() && signature == CreateAppNameSignature(name, apiKey).value_or("")) return name;
        }
    }
    if (utils::IsHttpClientExecutable(executable)) {
        // The arguments are searched as one line for the host as a substring, so it is also found
        // inside a URL with a scheme, port or path.
        const std::string line = utils::Join(cmdArgs, " ");
        for (const auto& name : names) {
            for (const auto& host :
                 settings_.Applications->at(name).AvailableHosts.value_or(std::vector<std::string>{})) {
                if (line.find(host) != std::string::npos) return name;
            }
        }
    }
    return std::unexpected("failed to infer application from the given arguments");
}

}  // namespace morvalen::profiler
