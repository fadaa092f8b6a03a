#pragma once

#include <string>
#include <string_view>

#include "profiler/records.hpp"

// The addresses of the service's project pages that commands print,
// "<endpoint>/o/<project>/...". `endpoint` is the base address as shown
// (Settings::ShownEndpoint, or the built-in default).
namespace morvalen::profiler {

// For a project named as the settings key it, "organisation/name": the run
// summary's links, the event link and the set-up instructions. The name goes
// in unescaped, only made safe to print: its "/" must stay the separator
// between organisation and name, and users match these links against the
// name they typed.
std::string ProjectPage(std::string_view endpoint, std::string_view project);

// For a project known by its record: the tracepoint links. Organisation and
// name are each escaped as the path segment they are, so that a blank, "?"
// or "#" in either cannot end the path before the page's own segments.
std::string ProjectPage(std::string_view endpoint, const Application& application);

}  // namespace morvalen::profiler
