#include "profiler/export_junit.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "utils/utf8.hpp"

namespace morvalen::profiler {

namespace {

constexpr std::string_view kSuiteName = "morvalen performance budget";

// An attribute value: valid UTF-8 (a broken sequence becomes U+FFFD), control
// characters other than tab and line feed and the non-characters XML forbids
// removed, markup characters escaped, tab and line feed kept as references.
std::string xmlAttribute(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto point = utils::DecodeUtf8(text.substr(i));
        const char32_t code = point ? point->value : U'\uFFFD';
        const std::string_view bytes = point ? text.substr(i, point->length) : "\uFFFD";
        i += point ? point->length : 1;
        switch (code) {
            case U'&': out += "&amp;"; continue;
            case U'<': out += "&lt;"; continue;
            case U'>': out += "&gt;"; continue;
            case U'"': out += "&quot;"; continue;
            case U'\'': out += "&apos;"; continue;
            case U'\t': out += "&#9;"; continue;
            case U'\n': out += "&#10;"; continue;
            default: break;
        }
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xFFFE || code == 0xFFFF) continue;
        out += bytes;
    }
    return out;
}

std::string testcase(std::string_view classname, std::string_view name, std::string_view child = "",
                     std::string_view message = "") {
    std::string text =
        fmt::format(R"(  <testcase classname="{}" name="{}")", xmlAttribute(classname), xmlAttribute(name));
    if (child.empty()) return text + "/>\n";
    return text + fmt::format(">\n    <{} message=\"{}\"/>\n  </testcase>\n", child, xmlAttribute(message));
}

std::string budgetJunit(const BudgetVerdict& verdict, std::string_view project) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    std::string cases;
    for (const auto& check : verdict.checks) {
        const std::string name = check.Name();
        if (check.status == kCheckFail) {
            ++failures;
            cases += testcase(check.transaction, name, "failure", check.Describe());
        } else if (check.status == kCheckSkip) {
            ++skipped;
            cases += testcase(check.transaction, name, "skipped", check.Describe());
        } else {
            cases += testcase(check.transaction, name);
        }
    }
    const bool unchecked = verdict.status == kBudgetNotChecked;
    if (unchecked) cases = testcase(project, "budget", "error", verdict.reason);
    const std::size_t tests = unchecked ? 1 : verdict.checks.size();
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\">\n{}</testsuite>\n",
        kSuiteName, tests, failures, unchecked ? 1 : 0, skipped, cases);
}

}  // namespace

std::string ReportJunit(const SeriesReport& report) { return budgetJunit(report.budget, report.project); }

std::string ComparisonJunit(const Comparison& comparison) { return budgetJunit(comparison.budget, comparison.current); }

}  // namespace morvalen::profiler
