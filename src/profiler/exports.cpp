/*
 * Turns finished reports and budget verdicts into text for different readers: indented JSON,
 * Markdown, a JUnit XML suite and annotation lines in the form of GitHub workflow commands. Each
 * text format has its own escaping, applied as a value is placed: cell and markdownLink for
 * Markdown, xmlAttribute for XML, workflowData for annotations. Statuses are compared with named
 * constants and the regression check with its string name; nothing is judged anew here. No state
 * is shared, so the exports can be called in any order.
 */
#include "profiler/exports.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdint>

#include "utils/json.hpp"
#include "utils/significance.hpp"
#include "utils/statistics.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::profiler {

namespace {

// Written into the XML without escaping, so it must stay free of markup characters and quotes.
constexpr std::string_view kSuiteName = "morvalen performance budget";
// Placed unescaped in the title property of a workflow command, where a colon or comma would need
// escaping.
constexpr std::string_view kAnnotationTitle = "Performance budget";

// ---- Markdown --------------------------------------------------------------

std::string cell(std::string_view text) { return MarkdownLiteral(text); }

// Builds one table line from cells that are already Markdown. A raw pipe or line feed in a cell
// would shift the columns or end the table.
std::string row(const std::vector<std::string>& cells) {
    std::string line = "|";
    for (const auto& text : cells) line += " " + text + " |";
    return line + "\n";
}

// A link for an http(s) address, its awkward characters percent-encoded; any
// other text stays literal.
std::string markdownLink(std::string_view label, std::string_view url) {
    // Only these two lower-case prefixes make a link. Anything else returns early as escaped text,
    // without the label.
    if (!url.starts_with("https://") && !url.starts_with("http://")) return cell(url);
    std::string target;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // These bytes could end the link target or the table cell: "a b" becomes a%20b and "("
        // becomes %28. Percent signs pass, so existing encodings survive.
        if (byte <= 0x20 || byte >= 0x7f || std::string_view("<>()[]\\|`\"'").find(c) != std::string_view::npos) {
            target += fmt::format("%{:02X}", byte);
        } else {
            target += c;
        }
    }
    return fmt::format("[{}]({})", cell(label), target);
}

// Any status other than the three tested reads as "no budget". The reason is the only free text
// and is escaped here, because callers put the result straight into a heading.
std::string verdictHeading(const BudgetVerdict& verdict) {
    if (verdict.status == kBudgetPassed) return "✅ passed";
    if (verdict.status == kBudgetFailed) return "❌ failed";
    if (verdict.status == kBudgetNotChecked) return "⏭ not checked: " + cell(verdict.reason);
    return "no budget";
}

std::string milliseconds(std::int64_t value) { return fmt::format("{} ms", value); }

// std::round takes halves away from zero, while the format alone would round an exact half to the
// even neighbour: a mean of 2.5 shows as 3, not 2.
std::string meanText(const std::vector<std::int64_t>& values) {
    const auto deviation = utils::MeanAndDeviation(values);
    return fmt::format("{:.0f} ± {:.0f} ms", std::round(deviation.mean), std::round(deviation.stddev));
}

// Keeps the order of the traces, which the bar chart presents as run order.
std::vector<std::int64_t> totalsOf(const TransactionReport& transaction) {
    std::vector<std::int64_t> totals;
    totals.reserve(transaction.traces.size());
    for (const auto& trace : transaction.traces) totals.push_back(trace.WallTime);
    return totals;
}

// Finds the first regression check with exactly this transaction name, or null. The pointer leads
// into verdict.checks, so it must not outlive that vector.
const BudgetCheck* regressionCheckOf(const BudgetVerdict& verdict, const std::string& transaction) {
    for (const auto& check : verdict.checks) {
        if (check.check == "max-regression" && check.transaction == transaction) return &check;
    }
    return nullptr;
}

// Adds the layer after a space so that checks of the same kind on different layers can be told
// apart. The Markdown table and the JUnit cases both use this name.
std::string checkName(const BudgetCheck& check) {
    return check.layer.empty() ? check.check : check.check + " " + check.layer;
}

std::string checkValue(const BudgetCheck& check) {
    // A skipped regression check passes this line and can still show its figures; other skipped
    // checks show a dash instead of a number.
    if (check.status == kCheckSkip && check.check != "max-regression") return "–";
    if (check.check != "max-regression") return milliseconds(check.actual);
    if (!check.baseline) return milliseconds(check.actual);
    // From here the parts are joined with commas, each only when known: 130 against a baseline of
    // 100 starts as "130 ms against 100 ms, +30.0%". The caller escapes the whole text.
    std::string value = fmt::format("{} ms against {} ms", check.actual, *check.baseline);
    if (check.change) value += fmt::format(", {:+.1f}%", *check.change);
    // An interval needs both ends; with one alone it is left out.
    if (check.changeLow && check.changeHigh)
        value += ", " + IntervalText(check.confidence, *check.changeLow, *check.changeHigh);
    if (check.p) value += ", " + check.PText();
    if (!check.slowestLayer.empty()) value += ", most grown: " + check.slowestLayer;
    return value;
}

// A percentage limit is allowed growth and gets a plus sign, as in "+15%"; other units follow the
// number after a space, as in "200 ms".
std::string checkLimit(const BudgetCheck& check) {
    return check.unit == "%" ? fmt::format("+{}%", check.limit) : fmt::format("{} {}", check.limit, check.unit);
}

// Any status but fail and skip reads as ok. The reason is escaped here because the row takes the
// verdict as it is.
std::string checkVerdict(const BudgetCheck& check) {
    if (check.status == kCheckFail) return "❌ failed";
    if (check.status == kCheckSkip) return "⏭ skipped: " + cell(check.reason);
    return "✅ ok";
}

// Keeps the budget's order, and writes nothing at all when there are no checks, so callers can
// append the result untested.
std::string budgetTable(const BudgetVerdict& verdict) {
    if (verdict.checks.empty()) return "";
    std::string text = "\n### Budget checks\n\n";
    text += row({"Transaction", "Check", "Value", "Limit", "Verdict"});
    text += "| --- | --- | --: | --: | --- |\n";
    for (const auto& check : verdict.checks) {
        // The value is escaped before the link is added, since escaping the link would turn its
        // brackets into plain text.
        std::string value = cell(checkValue(check));
        if (!check.compareUrl.empty()) value += " " + markdownLink("compare", check.compareUrl);
        text +=
            row({cell(check.transaction), cell(checkName(check)), value, cell(checkLimit(check)), checkVerdict(check)});
    }
    return text;
}

std::string transactionSection(const SeriesReport& report, const TransactionReport& transaction) {
    std::string text = "\n### " + cell(transaction.transaction) + "\n\n";
    text += row({"", "Min", "Median", "Mean ± σ", "Max"});
    text += "| --- | --: | --: | --: | --: |\n";
    // Serves both the mean in the Total row and the bar chart below.
    const auto totals = totalsOf(transaction);
    text += row({"Total", milliseconds(transaction.wallTime.min), milliseconds(transaction.wallTime.median),
                 meanText(totals), milliseconds(transaction.wallTime.max)});
    for (const auto& [layer, spread] : transaction.layers) {
        text += row({cell(layer), milliseconds(spread.min), milliseconds(spread.median),
                     meanText(LayerTimes(transaction.traces, layer)), milliseconds(spread.max)});
    }
    text += fmt::format("\n- Samples: {} traces in {} runs\n", transaction.count, report.runs);
    if (const BudgetCheck* check = regressionCheckOf(report.budget, transaction.transaction)) {
        // A p value means there is a comparison to put into words. Without one, only a skipped
        // check gets a line, with its reason; other checks add nothing.
        if (check->p) {
            // The two sides are left unset, so ChangeVerdict gets just the change, its bounds, the
            // p value and the status. An unknown significance counts as unchanged.
            const FigureComparison figure{.status = std::string(check->significant.value_or(false) ? kChanged : kSame),
                                          .change = check->change,
                                          .changeLow = check->changeLow,
                                          .changeHigh = check->changeHigh,
                                          .p = check->p,
                                          .confidence = check->confidence};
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

// ---- XML -------------------------------------------------------------------

// The next code point of `text` from `i`, or none for a byte that does not
// start valid UTF-8 (then one byte is consumed).
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& i) {
    // The index must be below text.size(). Each path moves it forward by at least one byte, so a
    // loop over the text ends.
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    // The smallest code that needs this length. It exposes overlong forms: the bytes C0 AF decode
    // to 0x2F, below 0x80, and are refused.
    char32_t lowest = 0;
    if (byte < 0x80) {
        ++i;
        return byte;
    } else if ((byte & 0xE0) == 0xC0) {
        // The mask keeps the payload bits of the lead byte. For é, C3 A9, it leaves 3, and the
        // loop below makes (3 << 6) | 0x29 = 0xE9.
        length = 2, code = byte & 0x1F, lowest = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3, code = byte & 0x0F, lowest = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4, code = byte & 0x07, lowest = 0x10000;
    } else {
        // A continuation byte, or one from 0xF8 up, cannot start a character.
        ++i;
        return std::nullopt;
    }
    // Checked before the loop so that text[i + k] stays inside the text when a sequence is cut off
    // at its end.
    if (i + length > text.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        // Only the lead byte is skipped, not the byte that broke the sequence: a "<" after a stray
        // 0xC3 is read again on its own and still gets escaped.
        if ((next & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, surrogates and codes beyond Unicode; F4 90 80 80, for instance,
    // decodes to 0x110000.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    // Moves past the whole sequence only once it has proved valid.
    i += length;
    return code;
}

// The reverse of nextCodePoint, choosing the shortest form. It checks nothing itself and relies on
// getting a valid code point or the replacement character.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // For é, 0xE9, the upper bits give 0xC0 | 3 = 0xC3 and the lower six give 0x80 | 0x29 =
        // 0xA9.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // The replacement character U+FFFD takes this branch and becomes EF BF BD.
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
        // The call also advances i, which is why the loop header has no step. Each refused byte
        // becomes its own replacement character.
        const auto code = nextCodePoint(text, i).value_or(U'\uFFFD');
        // The continue statements act on the for loop, so an escaped character skips both the
        // filter and the append below.
        switch (code) {
            case U'&': out += "&amp;"; continue;
            case U'<': out += "&lt;"; continue;
            case U'>': out += "&gt;"; continue;
            case U'"': out += "&quot;"; continue;
            case U'\'': out += "&apos;"; continue;
            // As references, tab and line feed survive the attribute normalisation of an XML
            // parser, which turns raw ones into spaces.
            case U'\t': out += "&#9;"; continue;
            case U'\n': out += "&#10;"; continue;
            default: break;
        }
        // A carriage return has no case above and is dropped here, so CR LF leaves only the
        // reference for the line feed.
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xFFFE || code == 0xFFFF) continue;
        appendUtf8(out, code);
    }
    return out;
}

// An empty child means a passed case and gives a self-closing element. Otherwise child is used as
// the element name without escaping, so it must be a literal such as "failure".
std::string testcase(std::string_view classname, std::string_view name, std::string_view child = "",
                     std::string_view message = "") {
    std::string text =
        fmt::format(R"(  <testcase classname="{}" name="{}")", xmlAttribute(classname), xmlAttribute(name));
    if (child.empty()) return text + "/>\n";
    return text + fmt::format(">\n    <{} message=\"{}\"/>\n  </testcase>\n", child, xmlAttribute(message));
}

// ---- Workflow commands -----------------------------------------------------

std::string workflowData(std::string_view text) {
    // The percent sign must be escaped too, or a literal "%0A" in the text would be decoded as a
    // line feed. A raw line feed would end the command early. Going character by character keeps
    // the percent signs added here from being escaped again.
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

// Only the message is escaped; level must be a plain command name such as "error" or "warning".
std::string annotation(std::string_view level, std::string_view message) {
    return fmt::format("::{} title={}::{}", level, kAnnotationTitle, workflowData(message));
}

}  // namespace

std::string MarkdownLiteral(std::string_view text) {
    std::string out;
    // ForTerminal goes first, so punctuation it produces is escaped along with the rest.
    for (const char c : utils::ForTerminal(text)) {
        const auto byte = static_cast<unsigned char>(c);
        // The cast keeps ispunct within its valid range, and the bound leaves the bytes of
        // multi-byte characters untouched.
        if (byte < 0x80 && std::ispunct(byte) != 0) out += '\\';
        out += c;
    }
    return out;
}

std::string ReportJson(const SeriesReport& report) {
    return utils::json::WriteIndented(utils::json::EncodeValue(report));
}

std::string ComparisonJson(const Comparison& comparison) {
    // Unlike ReportJson, this asks explicitly for C1 controls, U+0080 to U+009F, to be escaped.
    return utils::json::WriteIndented(utils::json::EncodeValue(comparison), utils::json::C1Controls::Escaped);
}

std::string ReportMarkdown(const SeriesReport& report) {
    std::string text = fmt::format("## Performance of {}: {}\n", cell(report.project), verdictHeading(report.budget));
    text += fmt::format("\n{} of {} runs made", report.runs, report.samples);
    // Continues the sentence before its full stop, so a series that stopped says why next to its
    // run count.
    if (report.stopped) text += "; the series stopped early: " + cell(*report.stopped);
    text += ".\n";
    for (const auto& transaction : report.transactions) text += transactionSection(report, transaction);
    return text + budgetTable(report.budget);
}

std::string ComparisonMarkdown(const Comparison& comparison) {
    std::string text = fmt::format("## Comparison of {} and {}", cell(comparison.base), cell(comparison.current));
    // A comparison without a budget gets no verdict in its heading.
    if (comparison.budget.status != kBudgetNone) text += ": " + verdictHeading(comparison.budget);
    text += "\n\n";
    text += row({"Transaction", "Layer", "Base", "New", "Change"});
    text += "| --- | --- | --: | --: | --- |\n";
    // A dash marks a side without the figure, where 0 ms would look measured.
    const auto median = [](const std::optional<SideSummary>& side) {
        return side ? milliseconds(side->median) : std::string("–");
    };
    for (const auto& transaction : comparison.transactions) {
        const FigureComparison total = transaction.Total();
        text += row({cell(transaction.transaction), "Total", median(total.base), median(total.current),
                     cell(ChangeVerdict(total))});
        for (const auto& [layer, figure] : transaction.layers) {
            // The blank first cell ties the layer to the transaction on the Total row above it.
            text += row({"", cell(layer), median(figure.base), median(figure.current), cell(ChangeVerdict(figure))});
        }
    }
    return text + budgetTable(comparison.budget);
}

// Turns each check into a test case while counting failures and skips, because the suite's opening
// tag carries the counts and is written last.
std::string BudgetJunit(const BudgetVerdict& verdict, std::string_view project) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    std::string cases;
    for (const auto& check : verdict.checks) {
        const std::string name = checkName(check);
        if (check.status == kCheckFail) {
            ++failures;
            cases += testcase(check.transaction, name, "failure", check.Describe());
        } else if (check.status == kCheckSkip) {
            ++skipped;
            cases += testcase(check.transaction, name, "skipped", check.Describe());
        } else {
            // Any other status is a passed case, written without a message.
            cases += testcase(check.transaction, name);
        }
    }
    const bool unchecked = verdict.status == kBudgetNotChecked;
    // A budget that was not checked replaces the cases with a single error under the project's
    // name, and the test count below becomes 1 to match.
    if (unchecked) cases = testcase(project, "budget", "error", verdict.reason);
    const std::size_t tests = unchecked ? 1 : verdict.checks.size();
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\">\n{}</testsuite>\n",
        kSuiteName, tests, failures, unchecked ? 1 : 0, skipped, cases);
}

// Returns one command per line to print, in the budget's order: errors for failed checks, warnings
// for skipped ones and nothing for the rest. An empty result means there is nothing to report.
std::vector<std::string> BudgetAnnotations(const BudgetVerdict& verdict) {
    std::vector<std::string> lines;
    // The reason for not checking is the only line then; the checks are not looked at.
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
