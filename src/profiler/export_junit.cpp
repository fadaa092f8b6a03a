#include "profiler/export_junit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profiler/sequential.hpp"
#include "utils/utf8.hpp"

namespace morvalen::profiler {

namespace {

constexpr std::string_view kSuiteName = "morvalen performance budget";

// An attribute value or text: valid UTF-8 (a broken sequence becomes U+FFFD), control
// characters other than tab and line feed and the non-characters XML forbids
// removed, markup characters escaped, tab and line feed kept as references.
std::string xmlEscaped(std::string_view text) {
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

// One test case: passed when `child` is empty, else its failure, error or
// skipped element with the reason as the message and as the text (a test
// view shows one or the other).
struct TestCase {
    std::string_view classname;
    std::string name;
    std::string_view child = {};
    std::string reason = {};
    double seconds = 0;
};

// Seconds of traces, as JUnit times: figures from outside summed in a
// double, never below 0.
double secondsOf(const std::vector<Trace>& traces) {
    double milliseconds = 0;
    for (const auto& trace : traces) milliseconds += static_cast<double>(std::max<std::int64_t>(trace.WallTime, 0));
    return milliseconds / 1000;
}

std::string rendered(const TestCase& test) {
    std::string text = fmt::format(R"(  <testcase classname="{}" name="{}" time="{:.3f}")", xmlEscaped(test.classname),
                                   xmlEscaped(test.name), test.seconds);
    if (test.child.empty()) return text + "/>\n";
    const std::string reason = xmlEscaped(test.reason);
    if (test.child == "system-out")
        return text + fmt::format(">\n    <system-out>{}</system-out>\n  </testcase>\n", reason);
    return text + fmt::format(">\n    <{0} message=\"{1}\">{1}</{0}>\n  </testcase>\n", test.child, reason);
}

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The suite's properties, name and value; none but with --max-samples.
using Properties = std::vector<std::pair<std::string, std::string>>;

std::string propertiesOf(const Properties& properties) {
    if (properties.empty()) return {};
    std::string text = "  <properties>\n";
    for (const auto& [name, value] : properties)
        text += fmt::format("    <property name=\"{}\" value=\"{}\"/>\n", xmlEscaped(name), xmlEscaped(value));
    return text + "  </properties>\n";
}

// The counts of a suite's cases, as its attributes say them.
struct Counts {
    std::size_t tests = 0;
    std::size_t failures = 0;
    std::size_t errors = 0;
    std::size_t skipped = 0;
};

Counts countsOf(const std::vector<TestCase>& cases) {
    Counts counts{.tests = cases.size()};
    for (const auto& test : cases) {
        counts.failures += test.child == "failure" ? 1U : 0U;
        counts.errors += test.child == "error" ? 1U : 0U;
        counts.skipped += test.child == "skipped" ? 1U : 0U;
    }
    return counts;
}

std::string suiteElement(std::string_view name, const std::vector<TestCase>& cases, double seconds,
                         const Properties& properties = {}) {
    const Counts counts = countsOf(cases);
    std::string text = propertiesOf(properties);
    for (const auto& test : cases) text += rendered(test);
    return fmt::format(
        "<testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\" time=\"{:.3f}\">\n"
        "{}</testsuite>\n",
        xmlEscaped(name), counts.tests, counts.failures, counts.errors, counts.skipped, seconds, text);
}

std::string suite(const std::vector<TestCase>& cases, double seconds, const Properties& properties = {}) {
    return std::string(kXmlDeclaration) + suiteElement(kSuiteName, cases, seconds, properties);
}

// One case per check, each timed by `secondsOf` its transaction.
template <typename SecondsOf>
std::vector<TestCase> checkCases(const BudgetVerdict& verdict, const SecondsOf& secondsOfTransaction) {
    std::vector<TestCase> cases;
    for (const auto& check : verdict.checks) {
        TestCase test{
            .classname = check.transaction, .name = check.Name(), .seconds = secondsOfTransaction(check.transaction)};
        if (check.status == CheckStatus::Fail) test.child = "failure";
        if (check.status == CheckStatus::Skip) test.child = "skipped";
        // A warning passes; the test view shows why in its output.
        if (check.status == CheckStatus::Warn) test.child = "system-out";
        if (!test.child.empty()) test.reason = check.Describe();
        cases.push_back(std::move(test));
    }
    return cases;
}

// Why the series failed: a run that did not end with status 0.
std::optional<std::string> runFailure(const SeriesReport& report) {
    if (report.stopped) return report.stopped;
    if (report.signal) return fmt::format("run {} was ended by {}", report.runs, *report.signal);
    if (report.exitStatus != 0) return fmt::format("run {} exited with status {}", report.runs, report.exitStatus);
    return std::nullopt;
}

// How a sequential series reached its verdict.
Properties sequentialProperties(const SeriesReport& report) {
    if (!report.maxSamples) return {};
    Properties properties{{"maxSamples", std::to_string(*report.maxSamples)},
                          {"runs", std::to_string(report.runs)},
                          {"stoppedEarly", report.stoppedEarly.value_or(false) ? "true" : "false"}};
    if (!report.sequential.empty()) properties.emplace_back("verdict", report.sequential);
    properties.emplace_back("looks", LooksText(report.looks.value_or(std::vector<Look>{})));
    return properties;
}

// The cases of a series: one per check, or one error for a budget that was
// not checked or runs that failed without a budget.
std::vector<TestCase> seriesCases(const SeriesReport& report, double seconds) {
    const auto failure = runFailure(report);
    const BudgetVerdict& verdict = report.budget;
    if (verdict.status == BudgetStatus::NotChecked) {
        // The job passes under --fail-open (unless a run failed): a test view shows it skipped, not broken.
        return {{.classname = report.project,
                 .name = "budget",
                 .child = report.failOpen && !failure ? "skipped" : "error",
                 .reason = verdict.reason,
                 .seconds = seconds}};
    }
    if (verdict.status == BudgetStatus::None && failure) {
        return {
            {.classname = report.project, .name = "runs", .child = "error", .reason = *failure, .seconds = seconds}};
    }
    std::map<std::string_view, double> secondsByName;
    for (const auto& transaction : report.transactions)
        secondsByName.emplace(transaction.transaction, secondsOf(transaction.traces));
    const auto secondsOfTransaction = [&secondsByName](const std::string& name) {
        const auto found = secondsByName.find(name);
        return found == secondsByName.end() ? 0.0 : found->second;
    };
    return checkCases(verdict, secondsOfTransaction);
}

double secondsOfReport(const SeriesReport& report) {
    double seconds = 0;
    for (const auto& transaction : report.transactions) seconds += secondsOf(transaction.traces);
    return seconds;
}

}  // namespace

std::string ReportJunit(const SeriesReport& report) {
    const double seconds = secondsOfReport(report);
    return suite(seriesCases(report, seconds), seconds, sequentialProperties(report));
}

std::string GateJunit(const GateReport& report) {
    std::string suites;
    Counts total;
    double seconds = 0;
    const auto add = [&](std::string_view name, const std::vector<TestCase>& cases, double time) {
        const Counts counts = countsOf(cases);
        total = {total.tests + counts.tests, total.failures + counts.failures, total.errors + counts.errors,
                 total.skipped + counts.skipped};
        seconds += time;
        suites += suiteElement(name, cases, time);
    };
    for (SeriesReport scenario : report.scenarios) {
        scenario.failOpen = report.failOpen;
        const double time = secondsOfReport(scenario);
        add(fmt::format("{}: {}", kSuiteName, scenario.name), seriesCases(scenario, time), time);
    }
    // The rules that matched nothing belong to no scenario.
    std::vector<TestCase> unmatched;
    for (const auto& check : report.budget.checks) {
        if (!check.transaction.empty()) continue;
        unmatched.push_back(
            {.classname = check.pattern, .name = "match", .child = "skipped", .reason = check.Describe()});
    }
    if (!unmatched.empty()) add(fmt::format("{}: rules", kSuiteName), unmatched, 0);
    // <testsuites> has no count of skipped cases in the schema test views read.
    return fmt::format(
        "{}<testsuites name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" time=\"{:.3f}\">\n{}</testsuites>\n",
        kXmlDeclaration, kSuiteName, total.tests, total.failures, total.errors, seconds, suites);
}

std::string ComparisonJunit(const Comparison& comparison) {
    // The new report's traces of a transaction, from their mean and count.
    const auto secondsOfSide = [](const std::optional<SideSummary>& side) {
        if (!side) return 0.0;
        return std::max(side->mean, 0.0) * static_cast<double>(std::max<std::int64_t>(side->samples, 0)) / 1000;
    };
    double seconds = 0;
    for (const auto& transaction : comparison.transactions) seconds += secondsOfSide(transaction.current);
    if (comparison.budget.status == BudgetStatus::NotChecked) {
        return suite({{.classname = comparison.current,
                       .name = "budget",
                       .child = "error",
                       .reason = comparison.budget.reason,
                       .seconds = seconds}},
                     seconds);
    }
    std::map<std::string_view, double> secondsByName;
    for (const auto& transaction : comparison.transactions)
        secondsByName.emplace(transaction.transaction, secondsOfSide(transaction.current));
    const auto secondsOfTransaction = [&secondsByName](const std::string& name) {
        const auto found = secondsByName.find(name);
        return found == secondsByName.end() ? 0.0 : found->second;
    };
    return suite(checkCases(comparison.budget, secondsOfTransaction), seconds);
}

}  // namespace morvalen::profiler
