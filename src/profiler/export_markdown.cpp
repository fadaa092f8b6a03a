#include "profiler/export_markdown.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdint>

#include "utils/significance.hpp"
#include "utils/statistics.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::profiler {

namespace {

std::string cell(std::string_view text) { return MarkdownLiteral(text); }

std::string row(const std::vector<std::string>& cells) {
    std::string line = "|";
    for (const auto& text : cells) line += " " + text + " |";
    return line + "\n";
}

// A link for an http(s) address, its awkward characters percent-encoded; any
// other text stays literal.
std::string markdownLink(std::string_view label, std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return cell(url);
    std::string target;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || std::string_view("<>()[]\\|`\"'").find(c) != std::string_view::npos) {
            target += fmt::format("%{:02X}", byte);
        } else {
            target += c;
        }
    }
    return fmt::format("[{}]({})", cell(label), target);
}

std::string verdictHeading(const BudgetVerdict& verdict) {
    if (verdict.status == kBudgetPassed) return "✅ passed";
    if (verdict.status == kBudgetFailed) return "❌ failed";
    if (verdict.status == kBudgetNotChecked) return "⏭ not checked: " + cell(verdict.reason);
    return "no budget";
}

std::string milliseconds(std::int64_t value) { return fmt::format("{} ms", value); }

std::string meanText(const std::vector<std::int64_t>& values) {
    const auto deviation = utils::MeanAndDeviation(values);
    return fmt::format("{:.0f} ± {:.0f} ms", std::round(deviation.mean), std::round(deviation.stddev));
}

std::vector<std::int64_t> totalsOf(const TransactionReport& transaction) {
    std::vector<std::int64_t> totals;
    totals.reserve(transaction.traces.size());
    for (const auto& trace : transaction.traces) totals.push_back(trace.WallTime);
    return totals;
}

const BudgetCheck* regressionCheckOf(const BudgetVerdict& verdict, const std::string& transaction) {
    for (const auto& check : verdict.checks) {
        if (check.check == "max-regression" && check.transaction == transaction) return &check;
    }
    return nullptr;
}

std::string checkValue(const BudgetCheck& check) {
    if (check.status == kCheckSkip && check.check != "max-regression") return "–";
    if (check.check != "max-regression") return milliseconds(check.actual);
    if (!check.baseline) return milliseconds(check.actual);
    std::string value = fmt::format("{} ms against {} ms", check.actual, *check.baseline);
    if (check.change) value += fmt::format(", {:+.1f}%", *check.change);
    if (check.p) value += ", " + utils::PValueText(*check.p);
    return value;
}

std::string checkLimit(const BudgetCheck& check) {
    return check.unit == "%" ? fmt::format("+{}%", check.limit) : fmt::format("{} {}", check.limit, check.unit);
}

std::string checkVerdict(const BudgetCheck& check) {
    if (check.status == kCheckFail) return "❌ failed";
    if (check.status == kCheckSkip) return "⏭ skipped: " + cell(check.reason);
    return "✅ ok";
}

std::string budgetTable(const BudgetVerdict& verdict) {
    if (verdict.checks.empty()) return "";
    std::string text = "\n### Budget checks\n\n";
    text += row({"Transaction", "Check", "Value", "Limit", "Verdict"});
    text += "| --- | --- | --: | --: | --- |\n";
    for (const auto& check : verdict.checks) {
        text += row({cell(check.transaction), cell(check.Name()), cell(checkValue(check)), cell(checkLimit(check)),
                     checkVerdict(check)});
    }
    return text;
}

std::string transactionSection(const SeriesReport& report, const TransactionReport& transaction) {
    std::string text = "\n### " + cell(transaction.transaction) + "\n\n";
    text += row({"", "Min", "Median", "Mean ± σ", "Max"});
    text += "| --- | --: | --: | --: | --: |\n";
    const auto totals = totalsOf(transaction);
    text += row({"Total", milliseconds(transaction.wallTime.min), milliseconds(transaction.wallTime.median),
                 meanText(totals), milliseconds(transaction.wallTime.max)});
    for (const auto& [layer, spread] : transaction.layers) {
        text += row({cell(layer), milliseconds(spread.min), milliseconds(spread.median),
                     meanText(LayerTimes(transaction.traces, layer)), milliseconds(spread.max)});
    }
    text += fmt::format("\n- Samples: {} traces in {} runs\n", transaction.count, report.runs);
    if (const BudgetCheck* check = regressionCheckOf(report.budget, transaction.transaction)) {
        if (check->p) {
            const FigureComparison figure{.status = std::string(check->significant.value_or(false) ? kChanged : kSame),
                                          .change = check->change,
                                          .p = check->p};
            text += fmt::format("- Against the baseline ({} ms): {}\n", check->baseline.value_or(0),
                                cell(ChangeVerdict(figure)));
        } else if (check->status == kCheckSkip) {
            text += "- Against the baseline: " + cell(check->reason) + "\n";
        }
    }
    text += "- Totals in run order: " + utils::BarChart(totals) + "\n";
    text += "- Median trace: " + markdownLink(transaction.medianTrace.Url, transaction.medianTrace.Url) + "\n";
    return text;
}

}  // namespace

std::string MarkdownLiteral(std::string_view text) {
    std::string out;
    for (const char c : utils::ForTerminal(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && std::ispunct(byte) != 0) out += '\\';
        out += c;
    }
    return out;
}

std::string ReportMarkdown(const SeriesReport& report) {
    std::string text = fmt::format("## Performance of {}: {}\n", cell(report.project), verdictHeading(report.budget));
    text += fmt::format("\n{} of {} runs made", report.runs, report.samples);
    if (report.stopped) text += "; the series stopped early: " + cell(*report.stopped);
    text += ".\n";
    for (const auto& transaction : report.transactions) text += transactionSection(report, transaction);
    return text + budgetTable(report.budget);
}

std::string ComparisonMarkdown(const Comparison& comparison) {
    std::string text = fmt::format("## Comparison of {} and {}", cell(comparison.base), cell(comparison.current));
    if (comparison.budget.status != kBudgetNone) text += ": " + verdictHeading(comparison.budget);
    text += "\n\n";
    text += row({"Transaction", "Layer", "Base", "New", "Change"});
    text += "| --- | --- | --: | --: | --- |\n";
    const auto median = [](const std::optional<SideSummary>& side) {
        return side ? milliseconds(side->median) : std::string("–");
    };
    for (const auto& transaction : comparison.transactions) {
        const FigureComparison total = transaction.Total();
        text += row({cell(transaction.transaction), "Total", median(total.base), median(total.current),
                     cell(ChangeVerdict(total))});
        for (const auto& [layer, figure] : transaction.layers) {
            text += row({"", cell(layer), median(figure.base), median(figure.current), cell(ChangeVerdict(figure))});
        }
    }
    return text + budgetTable(comparison.budget);
}

}  // namespace morvalen::profiler
