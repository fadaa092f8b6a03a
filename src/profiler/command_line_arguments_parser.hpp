#pragma once

#include <expected>
#include <string>
#include <vector>

#include "profiler/api_key.hpp"
#include "profiler/records.hpp"
#include "profiler/setup_data_provider.hpp"

namespace morvalen::profiler {

struct ParsedArguments {
    std::string appName;  // empty when no project was named
    std::string executable;
    std::vector<std::string> cmdArgs;
};

// The split when no settings could be loaded (a run that goes on unprofiled):
// the first argument is the project when it holds a "/", a command follows it
// and it names no existing file; otherwise it is the command. `args` holds at
// least one element.
ParsedArguments SplitArgumentsWithoutSettings(const std::vector<std::string>& args);

// The split for a run that goes on unprofiled with the project list of
// settings.json at hand (`stored`; nullptr when it cannot be read): a first
// argument that names a stored project is the project (a command must follow);
// any other first argument is split as by SplitArgumentsWithoutSettings, as
// the list may lack a project created since it was imported.
[[nodiscard]] std::expected<ParsedArguments, std::string> SplitArgumentsForUnprofiledRun(
    const std::vector<std::string>& args, const Settings* stored);

// Splits the run command's positional arguments into project, executable and
// the executable's arguments, and infers the project when none was named.
class CommandLineArgumentsParser {
public:
    explicit CommandLineArgumentsParser(Settings settings) : settings_(std::move(settings)) {}

    // `args` holds at least one element. A first argument that names a
    // configured project (exactly) is the project; anything else is the executable.
    [[nodiscard]] std::expected<ParsedArguments, std::string> ParseArguments(
        const std::vector<std::string>& args) const;

    // The single configured project; else the project whose signature matches
    // the API key (the provider's, or for PHP one given with -d on the command
    // line); else, for HTTP clients, the first project whose host occurs in the
    // arguments. Projects are visited in name order, so results are reproducible.
    [[nodiscard]] std::expected<std::string, std::string> InferApplicationNameFromCommand(
        const std::string& executable, const std::vector<std::string>& cmdArgs,
        const SetupDataProvider& apiKeyProvider) const;

    // The value of the first argument that mentions morvalen.api_key: the text
    // between its first and second "=". `apiKey` when there is none.
    static std::string ExtractApiKeyFromCommandArguments(const std::vector<std::string>& cmdArgs,
                                                         const std::string& apiKey);

private:
    Settings settings_;
};

}  // namespace morvalen::profiler
