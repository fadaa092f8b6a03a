#include "profiler/export_annotations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace morvalen::profiler {

namespace {

constexpr std::string_view kAnnotationTitle = "Performance budget";
// What GitHub shows of each kind of annotation per step.
constexpr std::size_t kAnnotationsPerKind = 10;

// The message of a workflow command, escaped as GitHub reads it back.
std::string workflowData(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '%') {
            out += "%25";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out;
}

std::string annotation(std::string_view level, std::string_view message) {
    return fmt::format("::{} title={}::{}", level, kAnnotationTitle, workflowData(message));
}

}  // namespace

std::vector<std::string> BudgetAnnotations(const BudgetVerdict& verdict) {
    std::vector<std::string> lines;
    if (verdict.status == BudgetStatus::NotChecked) {
        lines.push_back(annotation("warning", verdict.reason));
        return lines;
    }
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    for (const auto& check : verdict.checks) {
        if (check.status == CheckStatus::Fail) errors.push_back(annotation("error", check.Describe()));
        if (check.status == CheckStatus::Skip || check.status == CheckStatus::Warn)
            warnings.push_back(annotation("warning", check.Describe()));
    }
    // GitHub shows at most 10 of each kind per step and drops the rest
    // silently: the failed checks go first, and when some do not fit, the
    // last warning says so in the place of one.
    const std::size_t shownErrors = std::min(errors.size(), kAnnotationsPerKind);
    const bool overflow = errors.size() > kAnnotationsPerKind || warnings.size() > kAnnotationsPerKind;
    const std::size_t shownWarnings = std::min(warnings.size(), overflow ? kAnnotationsPerKind - 1 : warnings.size());
    lines.assign(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(shownErrors));
    lines.insert(lines.end(), warnings.begin(), warnings.begin() + static_cast<std::ptrdiff_t>(shownWarnings));
    if (overflow) {
        const std::size_t more = errors.size() + warnings.size() - shownErrors - shownWarnings;
        lines.push_back(annotation("warning", fmt::format("{} more budget {} not pass; every check is in the job log "
                                                          "and in the job summary (--export-markdown)",
                                                          more, more == 1 ? "check did" : "checks did")));
    }
    return lines;
}

WorkflowFence NewWorkflowFence(const std::function<int(int)>& randomBelow) {
    // 128 bits, as hexadecimal digits.
    std::string token;
    for (int i = 0; i < 16; ++i) token += fmt::format("{:02x}", randomBelow(256) & 0xff);
    return {.stop = "::stop-commands::" + token, .resume = "::" + token + "::"};
}

}  // namespace morvalen::profiler
