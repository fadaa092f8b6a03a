/*
 * Writes the advice texts to the stream the caller passes in. Both the missing-settings and the
 * unknown-project text take their link from ImportSettingsUrl, and project names go through
 * utils::ForTerminal before they are printed.
 */
#include "commands/messages.hpp"

#include "utils/terminal_text.hpp"

namespace morvalen::commands {

std::string ImportSettingsUrl(std::string_view endpoint) {
    std::string url(endpoint);
    // The path brings its own slash, so `endpoint` is expected without a trailing one.
    url += "/user/cli-import-settings";
    return url;
}

void PrintMissingSettings(std::ostream& out, std::string_view before, std::string_view endpoint,
                          std::string_view visitSuffix) {
    out << "You must import profiling settings before " << before << "\n"
        << "Visit " << ImportSettingsUrl(endpoint) << visitSuffix << "\n"
        << "Follow the instructions on the webpage to import your settings.\n";
}

void PrintProjectLines(std::ostream& out, const profiler::Settings& settings) {
    for (const auto& name : settings.ProjectNames()) out << "  - " << utils::ForTerminal(name) << "\n";
}

void PrintUnknownProject(std::ostream& out, const profiler::Settings& settings, const std::string& name) {
    out << "Your profiling settings do not contain a project with name '" << utils::ForTerminal(name) << "'.\n"
        << "You currently have the following " << settings.ProjectNames().size() << " project(s) configured:\n";
    // With no projects configured this prints nothing, and the line above reports 0 project(s).
    PrintProjectLines(out, settings);
    out << "\n\nIf you are missing a project you may need to reimport the settings.\n"
        << "Visit " << ImportSettingsUrl(settings.ShownEndpoint()) << " for more information.\n";
}

}  // namespace morvalen::commands
