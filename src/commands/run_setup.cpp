/*
 * Decides, before a run, where the PHP set-up is read from and whether it fits the project.
 * SetupDataProviderForExecutable picks the source; ValidateProfilingPreconditions then checks what
 * it says for PHP executables, first for completeness and then for the right key. An incomplete
 * set-up yields only a warning on the given stream, while a key that fails CheckApiKey comes back
 * as an error.
 */
#include "commands/run_setup.hpp"

#include "profiler/command_line_arguments_parser.hpp"
#include "profiler/links.hpp"
#include "utils/executable.hpp"

namespace morvalen::commands {

namespace {

std::string cannotCheckKey(const std::string& reason) { return "cannot check the API key: " + reason; }

// What the key is, when it is not the project's.
std::string keyMismatch(const profiler::Settings& settings, const std::string& apiKey) {
    // An exact match with the token is tested first, so that a token of 64 characters gets this
    // precise message and not the one about its format.
    if (apiKey == settings.Token)
        return "The PHP extension has been configured with the CLI token instead of the project-specific API key.";
    if (apiKey.size() == 64) {
        return "The API key configured in the PHP extension is too long and matches the format of a CLI token. The "
               "PHP extension needs to be configured with the project-specific API key.";
    }
    return "The API key configured in the PHP extension does not match the specified project.";
}

}  // namespace

std::unique_ptr<profiler::SetupDataProvider> SetupDataProviderForExecutable(const std::string& executable,
                                                                            const utils::Environment& env,
                                                                            const utils::ProcessRunner& runner) {
    if (utils::IsPhpExecutable(executable)) {
        // A null provider is no error: control falls through to the environment, so the caller
        // gets a provider either way.
        if (auto provider = profiler::NewPhpCliProvider(executable, env, runner)) return provider;
    }
    return std::make_unique<profiler::ShellEnvironmentProvider>(env);
}

std::expected<void, std::string> ValidatePhpCliSetup(const profiler::SetupDataProvider& provider) {
    // The extension comes first, so with neither in place the user hears of the extension alone.
    if (!provider.IsExtensionLoaded()) return std::unexpected(kExtensionNotLoaded);
    if (!provider.IsApiKeySet()) return std::unexpected("no API key found");
    return {};
}

std::string PhpSetupAdvice(std::string_view problem) {
    // The full stop after `problem` is added here, so `problem` must come without one.
    return "failed to validate morvalen PHP CLI setup - " + std::string(problem) +
           ".\nAttempt to start profiling but changes to Morvalen PHP extension configuration might be necessary to "
           "get a result.";
}

std::expected<void, std::string> CheckApiKey(const profiler::Settings& settings, const std::string& appName,
                                             const std::string& apiKey) {
    // A key that cannot be checked is no set-up fault: the set-up link would mislead.
    auto signature = profiler::CreateAppNameSignature(appName, apiKey);
    if (!signature) return std::unexpected(cannotCheckKey(signature.error()));
    // Null when the settings hold no such project, hence the test before Signature is read.
    const profiler::Application* application = settings.FindApplication(appName);
    if (*signature == (application ? application->Signature : "")) return {};
    // The set-up instructions live on the main service, whatever endpoint the settings name.
    return std::unexpected(keyMismatch(settings, apiKey) +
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
        // Returning here also means that CheckApiKey is not asked about a key that is not set.
        return {};
    }
    return CheckApiKey(settings, appName, provider.GetApiKey());
}

}  // namespace morvalen::commands
