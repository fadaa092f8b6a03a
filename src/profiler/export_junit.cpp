#include "profiler/export_junit.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvalen::profiler {

namespace {

constexpr std::string_view kSuiteName = "morvalen performance budget";

// The next code point of `text` from `i`, or none for a byte that does not
// start valid UTF-8 (then one byte is consumed).
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t lowest = 0;
    if (byte < 0x80) {
        ++i;
        return byte;
    } else if ((byte & 0xE0) == 0xC0) {
        length = 2, code = byte & 0x1F, lowest = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3, code = byte & 0x0F, lowest = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4, code = byte & 0x07, lowest = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    if (i + length > text.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        code = (code << 6) | (next & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += length;
    return code;
}

void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// An attribute value: valid UTF-8 (a broken sequence becomes U+FFFD), control
// characters other than tab and line feed and the non-characters XML forbids
// removed, markup characters escaped, tab and line feed kept as references.
std::string xmlAttribute(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto code = nextCodePoint(text, i).value_or(U'\uFFFD');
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
        appendUtf8(out, code);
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
