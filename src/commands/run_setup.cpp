#include "commands/run_setup.hpp"

#include "profiler/command_line_arguments_parser.hpp"
#include "profiler/links.hpp"
#include "utils/executable.hpp"

namespace morvalen::commands {

namespace {

std::string cannotCheckKey(const std::string& reason) { return "cannot check the API key: " + reason; }

}  // namespace

std::unique_ptr<profiler::SetupDataProvider> getSetupDataProviderForExecutable(const std::string& executable,
                                                                               const utils::Environment& env,
                                                                               const utils::ProcessRunner& runner) {
    if (utils::IsPhpExecutable(executable)) {
        if (auto provider = profiler::NewPhpCliProvider(executable, env, runner)) return provider;
    }
    return std::make_unique<profiler::ShellEnvironmentProvider>(env);
}

std::expected<void, std::string> ValidatePhpCliSetup(const profiler::SetupDataProvider& provider) {
    if (!provider.IsExtensionLoaded()) return std::unexpected("Morvalen PHP extension not loaded");
    if (!provider.IsApiKeySet()) return std::unexpected("no API key found");
    return {};
}

std::expected<void, std::string> AssertApiKeyMatchesApplication(const profiler::Settings& settings,
                                                                const std::string& appName, const std::string& apiKey) {
    const profiler::Application* application = settings.FindApplication(appName);
    const std::string expected = application ? application->Signature : "";
    auto signature = profiler::CreateAppNameSignature(appName, apiKey);
    if (!signature) return std::unexpected(cannotCheckKey(signature.error()));
    if (*signature == expected) return {};
    if (apiKey == settings.Token) {
        return std::unexpected(
            "The PHP extension has been configured with the CLI token instead of the project-specific API key.");
    }
    if (apiKey.size() == 64) {
        return std::unexpected(
            "The API key configured in the PHP extension is too long and matches the format of a CLI token. The PHP "
            "extension needs to be configured with the project-specific API key.");
    }
    return std::unexpected("The API key configured in the PHP extension does not match the specified project.");
}

std::string PhpSetupAdvice(std::string_view problem) {
    return "failed to validate morvalen PHP CLI setup - " + std::string(problem) +
           ".\nAttempt to start profiling but changes to Morvalen PHP extension configuration might be necessary to "
           "get a result.";
}

std::expected<void, std::string> CheckApiKeyForProject(const profiler::Settings& settings, const std::string& appName,
                                                       const std::string& apiKey) {
    // A key that cannot be checked (the network module is missing) is no
    // set-up fault: the set-up link would mislead.
    if (auto signature = profiler::CreateAppNameSignature(appName, apiKey); !signature) {
        return std::unexpected(cannotCheckKey(signature.error()));
    }
    auto key = AssertApiKeyMatchesApplication(settings, appName, apiKey);
    if (key) return {};
    // The set-up instructions live on the main service, whatever endpoint the settings name.
    return std::unexpected(key.error() +
                           " You can find set-up instructions for this project, including the API key, on " +
                           profiler::ProjectPage(profiler::kDefaultEndpoint, appName) + "/installation");
}

std::expected<void, std::string> ValidateProfilingPreconditions(std::ostream& out, const profiler::Settings& settings,
                                                                const profiler::SetupDataProvider& provider,
                                                                const std::string& appName,
                                                                const std::string& executable) {
    if (!utils::IsPhpExecutable(executable)) return {};
    if (auto setup = ValidatePhpCliSetup(provider); !setup) {
        out << "WARNING: " << PhpSetupAdvice(setup.error()) << "\n";
        return {};
    }
    return CheckApiKeyForProject(settings, appName, provider.GetApiKey());
}

}  // namespace morvalen::commands
