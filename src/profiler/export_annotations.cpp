#include "profiler/export_annotations.hpp"

#include <fmt/format.h>

#include <string_view>

namespace morvalen::profiler {

namespace {

constexpr std::string_view kAnnotationTitle = "Performance budget";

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
    if (verdict.status == kBudgetNotChecked) {
        lines.push_back(annotation("warning", verdict.reason));
        return lines;
    }
    for (const auto& check : verdict.checks) {
        if (check.status == kCheckFail) lines.push_back(annotation("error", check.Describe()));
        if (check.status == kCheckSkip) lines.push_back(annotation("warning", check.Describe()));
    }
    return lines;
}

}  // namespace morvalen::profiler
