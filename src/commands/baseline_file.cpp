#include "commands/baseline_file.hpp"

#include <fmt/format.h>

#include "profiler/series_report.hpp"
#include "utils/files.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

std::expected<profiler::ReportTraces, std::string> ReadReportFile(const std::string& path, std::string_view role) {
    const auto unusable = [&](const std::string& why) {
        return std::unexpected(
            fmt::format("{} {} cannot be used: {}", role, utils::Quote(utils::ForTerminal(path)), why));
    };
    auto content = utils::ReadWholeFile(path, kMaxBaselineBytes);
    if (!content) return unusable(utils::ForTerminal(content.error()));
    auto report = profiler::ParseReportTraces(*content);
    if (!report) return unusable(report.error());
    return report;
}

}  // namespace morvalen::commands
