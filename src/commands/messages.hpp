#pragma once

#include <ostream>
#include <string>

#include "profiler/records.hpp"

// Texts that several commands print in their own variants.
namespace morvalen::commands {

// "You must import profiling settings before <doing>." and where to do it.
// `visitSuffix` ends the Visit line, for example " to continue".
void PrintMissingSettings(std::ostream& out, const std::string& before, const std::string& endpoint,
                          const std::string& visitSuffix);

// The configured projects, one "  - name" line each.
void PrintProjectLines(std::ostream& out, const profiler::Settings& settings);

// Tells that `name` is not among the configured projects and lists them.
void PrintUnknownProject(std::ostream& out, const profiler::Settings& settings, const std::string& name);

}  // namespace morvalen::commands
