#include "commands/baseline_file.hpp"

#include <fmt/format.h>

#include "profiler/series_report.hpp"
#include "utils/files.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

namespace {

// The file in `path` through `parse`, with the size cap and the error text
// made safe for the terminal, naming the file as `role`.
template <class Parse>
auto readReport(const std::string& path, std::string_view role, Parse parse) -> decltype(parse(std::string_view())) {
    const auto unusable = [&](const std::string& why) {
        return std::unexpected(
            fmt::format("{} {} cannot be used: {}", role, utils::Quote(utils::ForTerminal(path)), why));
    };
    auto content = utils::ReadWholeFile(path, kMaxBaselineBytes);
    if (!content) return unusable(utils::ForTerminal(content.error()));
    auto report = parse(*content);
    if (!report) return unusable(report.error());
    return report;
}

}  // namespace

std::expected<profiler::ReportTraces, std::string> ReadReportFile(const std::string& path, std::string_view role) {
    return readReport(path, role, profiler::ParseReportTraces);
}

std::expected<std::vector<profiler::ScenarioTraces>, std::string> ReadGateReportFile(const std::string& path,
                                                                                     std::string_view role) {
    return readReport(path, role, profiler::ParseGateReport);
}

}  // namespace morvalen::commands
