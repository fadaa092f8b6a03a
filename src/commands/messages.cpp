#include "commands/messages.hpp"

namespace morvalen::commands {

void PrintMissingSettings(std::ostream& out, const std::string& before, const std::string& endpoint,
                          const std::string& visitSuffix) {
    out << "You must import profiling settings before " << before << "\n"
        << "Visit " << endpoint << "/user/cli-import-settings" << visitSuffix << "\n"
        << "Follow the instructions on the webpage to import your settings.\n";
}

void PrintProjectLines(std::ostream& out, const profiler::Settings& settings) {
    for (const auto& name : settings.ProjectNames()) out << "  - " << name << "\n";
}

}  // namespace morvalen::commands
