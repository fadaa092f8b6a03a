/*
 * Builds Markdown documents as strings from finished reports: a heading with the verdict, tables
 * of figures, then a table of budget checks. Names and reasons taken from a report are escaped by
 * cell before row joins them into a table line, since row itself escapes nothing. The gate
 * document embeds the series document of each scenario, and the comparison document shares
 * comparisonTable with the per-transaction sections. Verdicts and statuses are read from the
 * reports and not worked out here, and no state is kept between calls.
 */
#include "profiler/export_markdown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "profiler/change_estimate.hpp"
#include "profiler/sequential.hpp"
#include "utils/significance.hpp"
#include "utils/statistics.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::profiler {

namespace {

// Also used for headings and sentences, so report text is escaped the same way inside and outside
// tables.
std::string cell(std::string_view text) { return MarkdownLiteral(text); }

// Takes cells that are already Markdown: an unescaped pipe in one would open another column. The
// cells a and b give "| a | b |" and a line feed.
std::string row(const std::vector<std::string>& cells) {
    std::string line = "|";
    for (const auto& text : cells) line += " " + text + " |";
    return line + "\n";
}

// A link for an http(s) address, its awkward characters percent-encoded; any
// other text stays literal.
std::string markdownLink(std::string_view label, std::string_view url) {
    // The test is on the exact lower-case prefix. With any other scheme the label is dropped and
    // the address is shown as escaped text, so it never becomes a link target.
    if (!url.starts_with("https://") && !url.starts_with("http://")) return cell(url);
    std::string target;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // Brackets, spaces or a pipe would end the link target or the table cell. The byte is
        // tested unsigned, so the bytes of a UTF-8 character are encoded one by one: é becomes
        // %C3%A9. A percent sign is left alone, which keeps an address that is already encoded
        // from being encoded twice.
        if (byte <= 0x20 || byte >= 0x7f || std::string_view("<>()[]\\|`\"'").find(c) != std::string_view::npos) {
            target += fmt::format("%{:02X}", byte);
        } else {
            target += c;
        }
    }
    return fmt::format("[{}]({})", cell(label), target);
}

std::string milliseconds(std::int64_t value) { return fmt::format("{} ms", value); }

// What a failed check found, in a few words: "GET /cart +30.0% against the
// baseline (limit +15%)".
std::string failureInBrief(const BudgetCheck& check) {
    const std::string scenario = check.scenario.empty() ? "" : cell(check.scenario) + ": ";
    // A regression limit is a percentage of growth, so the text shows the change; when no change
    // is known, the measured milliseconds take its place.
    if (check.check == CheckKind::MaxRegression) {
        return fmt::format("{}{} {} against the {} (limit +{}%)", scenario, cell(check.transaction),
                           check.change ? fmt::format("{:+.1f}%", *check.change) : milliseconds(check.actual),
                           check.againstReference ? "reference" : "baseline", check.limit);
    }
    // The leading space belongs to the layer, so a check without one leaves no double space.
    const std::string layer = check.layer.empty() ? "" : " " + cell(check.layer);
    return fmt::format("{}{}{} {} (limit {} {})", scenario, cell(check.transaction), layer, milliseconds(check.actual),
                       check.limit, check.unit);
}

// The verdict and why: the first failed check and how many more failed.
std::string verdictHeading(const BudgetVerdict& verdict) {
    if (verdict.status == BudgetStatus::Passed) {
        // Warnings do not change a passed verdict, so the heading counts them to keep them
        // visible.
        const auto warned = std::count_if(verdict.checks.begin(), verdict.checks.end(),
                                          [](const BudgetCheck& check) { return check.status == CheckStatus::Warn; });
        if (warned == 0) return "✅ passed";
        return fmt::format("⚠️ passed with {} {}", warned, warned == 1 ? "warning" : "warnings");
    }
    if (verdict.status == BudgetStatus::Failed) {
        const auto failed = std::count_if(verdict.checks.begin(), verdict.checks.end(),
                                          [](const BudgetCheck& check) { return check.status == CheckStatus::Fail; });
        const auto first = std::find_if(verdict.checks.begin(), verdict.checks.end(),
                                        [](const BudgetCheck& check) { return check.status == CheckStatus::Fail; });
        // A failed verdict whose list holds no failed check still gets a heading; first must not
        // be dereferenced then.
        if (first == verdict.checks.end()) return "❌ failed";
        std::string heading = "❌ " + failureInBrief(*first);
        // The first failure is already described, so failed - 1 remain: 3 failures add "and 2 more
        // failed checks", and 2 add the singular "and 1 more failed check".
        if (failed > 1) heading += fmt::format(" and {} more failed {}", failed - 1, failed == 2 ? "check" : "checks");
        return heading;
    }
    if (verdict.status == BudgetStatus::NotChecked) return "⏭ not checked: " + cell(verdict.reason);
    return "no budget";
}

// Returns the first regression check with exactly this transaction name, or null when there is
// none. The pointer leads into verdict.checks and holds only while that vector is alive and
// unchanged.
const BudgetCheck* regressionCheckOf(const BudgetVerdict& verdict, const std::string& transaction) {
    for (const auto& check : verdict.checks) {
        if (check.check == CheckKind::MaxRegression && check.transaction == transaction) return &check;
    }
    return nullptr;
}

// Returns raw text, which budgetTable escapes. A regression check with a baseline grows part by
// part, each added only when it is known: 130 against 100 gives "130 ms against 100 ms, +30.0%",
// then the interval, the p value and the most grown layer.
std::string checkValue(const BudgetCheck& check) {
    if (check.status == CheckStatus::Skip && check.check != CheckKind::MaxRegression) return "–";
    if (check.check != CheckKind::MaxRegression) return milliseconds(check.actual);
    if (!check.baseline) return milliseconds(check.actual);
    std::string value = fmt::format("{} ms against {} ms", check.actual, *check.baseline);
    if (check.change) value += fmt::format(", {:+.1f}%", *check.change);
    // An empty interval text is left out together with its comma.
    if (auto interval = IntervalText(check); !interval.empty()) value += ", " + interval;
    if (check.p) value += ", " + check.PText();
    if (!check.slowestLayer.empty()) value += ", most grown: " + check.slowestLayer;
    return value;
}

// A percentage limit is allowed growth, so it has a plus sign: 15 gives "+15%", while 200 with the
// unit ms gives "200 ms".
std::string checkLimit(const BudgetCheck& check) {
    return check.unit == "%" ? fmt::format("+{}%", check.limit) : fmt::format("{} {}", check.limit, check.unit);
}

// The result goes into the row as it stands, so the free-text reason is escaped here.
std::string checkVerdict(const BudgetCheck& check) {
    if (check.status == CheckStatus::Fail) return "❌ failed";
    if (check.status == CheckStatus::Skip) return "⏭ skipped: " + cell(check.reason);
    if (check.status == CheckStatus::Warn) return "⚠️ warning";
    return "✅ ok";
}

// Without checks not even the heading is written, so callers can append the result without testing
// for that.
std::string budgetTable(const BudgetVerdict& verdict) {
    if (verdict.checks.empty()) return "";
    std::string text = "\n### Budget checks\n\n";
    text += row({"Transaction", "Check", "Value", "Limit", "Verdict"});
    text += "| --- | --- | --: | --: | --- |\n";
    // The failed checks first, then the warnings, then the skipped ones, each in the budget's order.
    std::vector<const BudgetCheck*> ordered;
    // Sorting pointers leaves the verdict's own order alone and copies no check; they stay valid
    // because verdict.checks does not change here.
    ordered.reserve(verdict.checks.size());
    for (const auto& check : verdict.checks) ordered.push_back(&check);
    const auto rank = [](const BudgetCheck* check) {
        switch (check->status) {
            case CheckStatus::Fail: return 0;
            case CheckStatus::Warn: return 1;
            case CheckStatus::Skip: return 2;
            case CheckStatus::Ok: return 3;
        }
        // A status value that matches no case sorts with the checks that are ok.
        return 3;
    };
    // The sort must be stable to keep the budget's order within a rank: Ok, Fail A, Warn, Fail B
    // becomes Fail A, Fail B, Warn, Ok.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&rank](const BudgetCheck* a, const BudgetCheck* b) { return rank(a) < rank(b); });
    for (const BudgetCheck* pointer : ordered) {
        const BudgetCheck& check = *pointer;
        // Escaping comes before the link is appended; done afterwards, it would escape the link's
        // own brackets too.
        std::string value = cell(checkValue(check));
        // Appended in two steps: g++ 12 at -O2 misreads `" " + link` (-Wrestrict).
        if (!check.compareUrl.empty()) value.append(" ").append(markdownLink("compare", check.compareUrl));
        // A gate's checks name their scenario; a rule that matched nothing, its glob.
        const std::string what = check.transaction.empty() ? check.pattern : check.transaction;
        // The scenario and name are joined first and escaped once as a whole. The value and the
        // verdict are already Markdown and must not be escaped again.
        text += row({cell(check.scenario.empty() ? what : fmt::format("{}: {}", check.scenario, what)),
                     cell(check.Name()), value, cell(checkLimit(check)), checkVerdict(check)});
    }
    return text;
}

// Base, New and Change per transaction and layer, as `compare` shows them.
std::string comparisonTable(const std::vector<TransactionComparison>& transactions, const char* baseHeading = "Base",
                            const char* newHeading = "New") {
    // The two headings are not escaped, so callers must pass plain literals.
    std::string text = row({"Transaction", "Layer", baseHeading, newHeading, "Change"});
    text += "| --- | --- | --: | --: | --- |\n";
    // A side that lacks the transaction or layer shows a dash, which cannot be mistaken for a
    // measured 0 ms.
    const auto median = [](const std::optional<SideSummary>& side) {
        return side ? milliseconds(side->median) : std::string("–");
    };
    for (const auto& transaction : transactions) {
        const FigureComparison total = transaction.Total();
        text += row({cell(transaction.transaction), "Total", median(total.base), median(total.current),
                     cell(ChangeVerdict(total))});
        // Layer rows leave the first cell blank, so they read as part of the transaction named on
        // the Total row above.
        for (const auto& [layer, figure] : transaction.layers) {
            text += row({"", cell(layer), median(figure.base), median(figure.current), cell(ChangeVerdict(figure))});
        }
    }
    return text;
}

// The regression check's figures as a comparison of the totals.
TransactionComparison againstBaseline(const BudgetCheck& check) {
    // An unknown significance counts as not significant, and the status below becomes Same.
    const bool significant = check.significant.value_or(false);
    // Only the median and the sample count are filled in; the other fields keep their defaults and
    // are not measurements.
    const auto side = [](std::int64_t median, std::int64_t samples) {
        SideSummary summary;
        summary.median = median;
        summary.samples = samples;
        return summary;
    };
    FigureComparison total{.status = significant ? ComparisonStatus::Changed : ComparisonStatus::Same,
                           .base = side(check.baseline.value_or(0), check.baselineSamples.value_or(0)),
                           .current = side(check.actual, check.samples.value_or(0)),
                           .change = check.change,
                           .changeLow = check.changeLow,
                           .changeHigh = check.changeHigh,
                           .shift = check.shift,
                           .shiftLow = check.shiftLow,
                           .shiftHigh = check.shiftHigh,
                           .p = check.p,
                           .confidence = check.confidence};
    // No layer figures are handed over, only the name and the total.
    return {check.transaction, total};
}

// Writes the spread table, the list and at most one comparison table. Minimum, median and maximum
// come ready from the report, while the mean and deviation are computed from the traces.
std::string transactionSection(const SeriesReport& report, const TransactionReport& transaction) {
    std::string text = "\n### " + cell(transaction.transaction) + "\n\n";
    text += row({"", "Min", "Median", "Mean ± σ", "Max"});
    text += "| --- | --: | --: | --: | --: |\n";
    // Used for the mean and again for the bar chart, which presents the totals in the order of the
    // traces.
    const auto totals = TotalsOf(transaction.traces);
    text += row({"Total", milliseconds(transaction.wallTime.min), milliseconds(transaction.wallTime.median),
                 MeanText(totals), milliseconds(transaction.wallTime.max)});
    const auto samples = LayerSamples(transaction.traces);
    for (const auto& [layer, spread] : transaction.layers) {
        // A layer in the report without samples gets the text for an empty sample set; the end
        // iterator must not be read.
        const auto sample = samples.find(layer);
        text += row({cell(layer), milliseconds(spread.min), milliseconds(spread.median),
                     sample == samples.end() ? MeanText({}) : MeanText(sample->second.times, sample->second.missing),
                     milliseconds(spread.max)});
    }
    text += fmt::format("\n- Samples: {} traces in {} runs\n", transaction.count, report.runs);
    // Only a skipped regression check gets a line here, giving its reason. A check with a p value
    // can get a table below instead.
    if (const BudgetCheck* check = regressionCheckOf(report.budget, transaction.transaction)) {
        if (check->status == CheckStatus::Skip)
            text += fmt::format("- Against the {}: {}\n", check->againstReference ? "reference" : "baseline",
                                cell(check->reason));
    }
    text += "- Totals in run order: " + utils::BarChart(totals) + "\n";
    // The address is its own label; one that is not http(s) ends up as plain escaped text.
    text += "- Median trace: " + markdownLink(transaction.medianTrace.Url, transaction.medianTrace.Url) + "\n";
    // The comparison with the reference takes precedence. The baseline table is built from the
    // regression check only when there is no such comparison and the check has a p value.
    if (transaction.againstReference) {
        text +=
            "\nAgainst the reference:\n\n" + comparisonTable({*transaction.againstReference}, "Reference", "Candidate");
    } else if (const BudgetCheck* check = regressionCheckOf(report.budget, transaction.transaction);
               check && check->p) {
        text += "\nAgainst the baseline:\n\n" + comparisonTable({againstBaseline(*check)});
    }
    return text;
}

}  // namespace

// ForTerminal runs first, so punctuation in what it writes for control characters is escaped as
// well. The text a_b|c becomes a\_b\|c.
std::string MarkdownLiteral(std::string_view text) {
    std::string out;
    for (const char c : utils::ForTerminal(text)) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to multi-byte UTF-8 characters and pass unchanged, since a
        // backslash between them would break the character. The unsigned cast is needed because
        // ispunct is undefined for negative values other than EOF.
        if (byte < 0x80 && std::ispunct(byte) != 0) out += '\\';
        out += c;
    }
    return out;
}

// A report with a name is headed as a scenario, one without as the project's own series.
std::string ReportMarkdown(const SeriesReport& report) {
    std::string text = report.name.empty() ? fmt::format("## Performance of {}: {}\n", cell(report.project),
                                                         verdictHeading(report.budget))
                                           : fmt::format("## Scenario {} ({}): {}\n", cell(report.name),
                                                         cell(report.project), verdictHeading(report.budget));
    // With a maximum the number of runs is not fixed in advance, hence "8 of at most 20 runs made"
    // and not "8 of 20 runs made".
    if (report.maxSamples) {
        text += fmt::format("\n{} of at most {} runs made", report.runs, *report.maxSamples);
    } else {
        text += fmt::format("\n{} of {} runs made", report.runs, report.samples);
    }
    // This and the next part continue the same sentence, which the full stop after them ends.
    if (report.reference) text += fmt::format(", and {} of the reference command", report.reference->runs);
    if (report.stopped) text += "; the series stopped early: " + cell(*report.stopped);
    text += ".\n";
    if (!report.sequential.empty())
        text += fmt::format("\n{}; {}.\n", cell(report.sequential),
                            cell(LooksText(report.looks.value_or(std::vector<Look>{}))));
    for (const auto& transaction : report.transactions) text += transactionSection(report, transaction);
    return text + budgetTable(report.budget);
}

std::string GateMarkdown(const GateReport& report) {
    std::string text = fmt::format(
        "## Performance gate: {}\n\n{} from {}.\n", verdictHeading(report.budget),
        report.scenarios.size() == 1 ? std::string("1 scenario") : fmt::format("{} scenarios", report.scenarios.size()),
        cell(report.config));
    // The filter works on a copy, since the report is const and the scenario sections show their
    // own budgets in full. When no check failed or warned, the copy is empty and budgetTable adds
    // nothing.
    BudgetVerdict notable = report.budget;
    std::erase_if(notable.checks, [](const BudgetCheck& check) {
        return check.status != CheckStatus::Fail && check.status != CheckStatus::Warn;
    });
    text += budgetTable(notable);
    for (const auto& scenario : report.scenarios) text.append("\n").append(ReportMarkdown(scenario));
    return text;
}

std::string ComparisonMarkdown(const Comparison& comparison) {
    std::string text = fmt::format("## Comparison of {} and {}", cell(comparison.base), cell(comparison.current));
    // Without a budget the heading names only the two sides.
    if (comparison.budget.status != BudgetStatus::None) text += ": " + verdictHeading(comparison.budget);
    text += "\n\n";
    // Either one table of all transactions or one per scenario is written, never both.
    if (comparison.scenarios.empty()) text += comparisonTable(comparison.transactions);
    for (const auto& scenario : comparison.scenarios)
        text += fmt::format("### Scenario {}\n\n{}\n", cell(scenario.name), comparisonTable(scenario.transactions));
    return text + budgetTable(comparison.budget);
}

}  // namespace morvalen::profiler
