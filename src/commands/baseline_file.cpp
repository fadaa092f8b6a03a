#include "commands/baseline_file.hpp"

#include <fmt/format.h>

#include "profiler/series_report.hpp"
#include "utils/files.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

std::expected<std::vector<profiler::Trace>, std::string> ReadBaselineTraces(const std::string& path) {
    const auto unusable = [&path](const std::string& why) {
        return std::unexpected(
            fmt::format("the baseline file {} cannot be used: {}", utils::Quote(utils::ForTerminal(path)), why));
    };
    auto content = utils::ReadWholeFile(path, kMaxBaselineBytes);
    if (!content) return unusable(content.error());
    auto report = profiler::ParseReportTraces(*content);
    if (!report) return unusable(report.error());
    return std::move(report->traces);
}

std::expected<profiler::Baseline, std::string> ReadBaselineFile(const std::string& path) {
    auto traces = ReadBaselineTraces(path);
    if (!traces) return std::unexpected(traces.error());
    return profiler::BaselineOf(*traces);
}

}  // namespace morvalen::commands
