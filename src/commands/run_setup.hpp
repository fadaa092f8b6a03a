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
std::unique_ptr<profiler::SetupDataProvider> getSetupDataProviderForExecutable(const std::string& executable,
                                                                               const utils::Environment& env,
                                                                               const utils::ProcessRunner& runner);

std::expected<void, std::string> ValidatePhpCliSetup(const profiler::SetupDataProvider& provider);

std::expected<void, std::string> AssertApiKeyMatchesApplication(const profiler::Settings& settings,
                                                                const std::string& appName, const std::string& apiKey);

// What to tell users about an incomplete PHP setup (`problem` comes from
// ValidatePhpCliSetup): two sentences on two lines.
std::string PhpSetupAdvice(std::string_view problem);

// AssertApiKeyMatchesApplication, with where to find the project's set-up
// instructions added to its error.
std::expected<void, std::string> CheckApiKeyForProject(const profiler::Settings& settings, const std::string& appName,
                                                       const std::string& apiKey);

// Warns on `out` about an incomplete PHP setup (profiling still goes ahead);
// fails when the configured key belongs elsewhere. Only PHP executables are checked.
std::expected<void, std::string> ValidateProfilingPreconditions(std::ostream& out, const profiler::Settings& settings,
                                                                const profiler::SetupDataProvider& provider,
                                                                const std::string& appName,
                                                                const std::string& executable);

}  // namespace morvalen::commands
