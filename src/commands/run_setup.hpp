#pragma once

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "profiler/records.hpp"
#include "profiler/setup_data_provider.hpp"

// How `run` learns and checks the PHP setup before profiling.
namespace morvalen::commands {

// For a PHP executable whose probe answers, the PHP installation's own view;
// otherwise the CLI's environment.
std::unique_ptr<profiler::SetupDataProvider> SetupDataProviderForExecutable(const std::string& executable,
                                                                            const utils::Environment& env,
                                                                            const utils::ProcessRunner& runner);

// Why profiling a PHP command may come to nothing: the extension is not loaded.
inline constexpr const char* kExtensionNotLoaded = "Morvalen PHP extension not loaded";

// Whether the PHP set-up can profile at all: the extension is loaded and an
// API key is set. The error is the problem, for PhpSetupAdvice.
[[nodiscard]] std::expected<void, std::string> ValidatePhpCliSetup(const profiler::SetupDataProvider& provider);

// What to tell users about an incomplete PHP setup (`problem` comes from
// ValidatePhpCliSetup): two sentences on two lines.
std::string PhpSetupAdvice(std::string_view problem);

// Whether `apiKey` is the key of project `appName`: its signature must be the
// one the settings hold for the project. The error says what the key is
// instead (the CLI token, something shaped like one, another project's key)
// and where the project's set-up instructions are; a key that cannot be
// checked (the network module is missing) fails with why, without the link.
[[nodiscard]] std::expected<void, std::string> CheckApiKey(const profiler::Settings& settings,
                                                           const std::string& appName, const std::string& apiKey);

// Warns on `out` about an incomplete PHP setup (profiling still goes ahead);
// fails when the configured key belongs elsewhere. Only PHP executables are checked.
[[nodiscard]] std::expected<void, std::string> ValidateProfilingPreconditions(
    std::ostream& out, const profiler::Settings& settings, const profiler::SetupDataProvider& provider,
    const std::string& appName, const std::string& executable);

}  // namespace morvalen::commands
