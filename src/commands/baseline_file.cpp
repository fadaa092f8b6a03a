#include "commands/baseline_file.hpp"

#include <fmt/format.h>

#include "profiler/series_report.hpp"
#include "utils/files.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::commands {

std::expected<profiler::Baseline, std::string> ReadBaselineFile(const std::string& path) {
    const auto unusable = [&path](const std::string& why) {
        return std::unexpected(
            fmt::format("the baseline file {} cannot be used: {}", utils::Quote(utils::ForTerminal(path)), why));
    };
    auto content = utils::ReadWholeFile(path, kMaxBaselineBytes);
    if (!content) return unusable(content.error());
    auto baseline = profiler::ParseBaselineReport(*content);
    if (!baseline) return unusable(baseline.error());
    return baseline;
}

}  // namespace morvalen::commands
