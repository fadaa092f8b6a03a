#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "profiler/records.hpp"

// Texts that several commands print in their own variants.
namespace morvalen::commands {

// The service page where users fetch the command that imports their settings.
std::string ImportSettingsUrl(std::string_view endpoint);

// "You must import profiling settings before <doing>." and where to do it.
// `visitSuffix` ends the Visit line, for example " to continue".
void PrintMissingSettings(std::ostream& out, std::string_view before, std::string_view endpoint,
                          std::string_view visitSuffix);

// The configured projects, one "  - name" line each.
void PrintProjectLines(std::ostream& out, const profiler::Settings& settings);

// Tells that `name` is not among the configured projects and lists them.
void PrintUnknownProject(std::ostream& out, const profiler::Settings& settings, const std::string& name);

}  // namespace morvalen::commands
