/*
 * Turns the summaries of a series of profiled runs into reports, history entries and a budget
 * verdict. ReportSeries drives it: it polls the backend for each profiled run, pools the traces
 * that arrive, and GroupByTransaction folds them into one spread per transaction and layer. Those
 * groups feed the text tables, the JSON report and CheckBudget, so the printed figures and the
 * verdict come from the same medians. Budgets are built earlier by BudgetFromFlags, which may load
 * a baseline through ReadBaselineReport, the reader of the JSON that ReportSeries writes. The run
 * history is read before the new traces are recorded, which keeps a series from being its own
 * baseline.
 */
#include "commands/run_series.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "cli/flags.hpp"
#include "commands/run_report.hpp"
#include "commands/time_limits.hpp"
#include "profiler/backend.hpp"
#include "profiler/links.hpp"
#include "profiler/settings.hpp"
#include "utils/files.hpp"
#include "utils/json.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"
#include "utils/text_table.hpp"

namespace morvalen::commands {

namespace {

// A round starts with a pause of kPollPause, so the pauses add up to at most 5 seconds; the time
// the requests take comes on top.
constexpr int kMaxPollRounds = 5;
constexpr std::chrono::seconds kPollPause{1};
// How many of the newest history traces of a transaction form its baseline. With five recorded
// times the baseline is the third smallest, with four the second smallest.
constexpr std::size_t kBaselineTraces = 5;

// Callers pass the flag name bare, as the two dashes are added here.
std::string invalidFlag(std::string_view flag, std::string_view value, std::string_view why) {
    return fmt::format("invalid argument {} for {} flag: {}", utils::Quote(value),
                       utils::Quote(fmt::format("--{}", flag)), why);
}

// Splits at the first '=', so a layer name cannot hold one itself: "sql=50" gives the layer "sql"
// with 50 ms. Text without '=', an empty name as in "=50" and a negative time are refused, while 0
// is a valid limit.
std::expected<LayerLimit, std::string> parseLayerLimit(const std::string& text) {
    const auto eq = text.find('=');
    const auto invalid = std::unexpected(invalidFlag("max-layer", text, "must be NAME=MILLISECONDS"));
    if (eq == std::string::npos || eq == 0) return invalid;
    auto value = cli::ParseIntText(std::string_view(text).substr(eq + 1));
    if (!value || *value < 0) return invalid;
    return LayerLimit{text.substr(0, eq), *value};
}

utils::json::Ordered spreadJson(const Spread& spread) {
    utils::json::Ordered out = utils::json::Ordered::object();
    out["min"] = spread.min;
    out["median"] = spread.median;
    out["max"] = spread.max;
    return out;
}

// The layer appears only on layer checks and the baseline only on regression checks, where null
// says that the transaction had no baseline.
utils::json::Ordered checkJson(const BudgetCheck& check) {
    utils::json::Ordered out = utils::json::Ordered::object();
    out["check"] = check.check;
    out["transaction"] = check.transaction;
    if (check.check == "max-layer") out["layer"] = check.layer;
    out["limit"] = check.limit;
    out["actual"] = check.actual;
    if (check.check == "max-regression") {
        out["baseline"] = check.baseline ? utils::json::Ordered(*check.baseline) : utils::json::Ordered(nullptr);
    }
    out["ok"] = check.ok;
    return out;
}

// ReadBaselineReport looks up "transactions", "transaction" and "wallTime.median" by these names,
// so renaming a key here breaks reports used as a later --baseline. "samples" is the number of
// runs asked for, while "count" is the number of traces that arrived for the transaction.
utils::json::Ordered seriesJson(int samples, const std::vector<TransactionSeries>& groups) {
    utils::json::Ordered out = utils::json::Ordered::object();
    out["samples"] = samples;
    // Set explicitly so that a series without any trace still reports an empty array.
    out["transactions"] = utils::json::Ordered::array();
    for (const auto& group : groups) {
        utils::json::Ordered entry = utils::json::Ordered::object();
        entry["transaction"] = group.transaction;
        entry["count"] = group.traces.size();
        entry["wallTime"] = spreadJson(group.total);
        entry["layers"] = utils::json::Ordered::object();
        for (const auto& [name, spread] : group.layers) entry["layers"][name] = spreadJson(spread);
        entry["medianTrace"] = utils::json::EncodeValue(group.median);
        entry["traces"] = utils::json::EncodeValue(group.traces);
        out["transactions"].push_back(std::move(entry));
    }
    return out;
}

void printSeries(Context& ctx, const FinishedSeries& series, const std::vector<TransactionSeries>& groups,
                 const std::vector<profiler::RecordedTrace>& previous) {
    for (const auto& group : groups) {
        ctx.out << fmt::format(
            "\n\nTransaction:          {}\nSamples:              {} of {}\nMedian trace URL:     {}\n\n",
            utils::ForTerminal(group.transaction), group.traces.size(), series.runs.size(),
            utils::ForTerminal(group.median.Url));
        ctx.out << SeriesTable(group);
        // The chart needs the times as they were measured; group.total cannot supply them, since
        // it keeps only three figures of a sorted copy.
        std::vector<std::int64_t> totals;
        for (const auto& trace : group.traces) totals.push_back(trace.WallTime);
        ctx.out << "\nTotals in run order:  " << BarChart(totals) << "\n";
        PrintComparisons(ctx, series.settings, series.appName, group.median, previous);
    }
}

void printBudget(Context& ctx, const std::vector<BudgetCheck>& checks) {
    ctx.out << "\nPerformance budget:\n";
    for (const auto& check : checks) ctx.out << (check.ok ? "[OK]   " : "[FAIL] ") << check.Describe() << "\n";
}

}  // namespace

// Takes the values by copy because it sorts them, which leaves the caller's run order alone. The
// index (size - 1) / 2 picks the lower middle: for 10, 20, 30, 40 it is 1, giving 20, and for
// three values it is 1 as well, the true middle. No values give all zeros.
Spread SpreadOf(std::vector<std::int64_t> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[(values.size() - 1) / 2], values.back()};
}

// The map sorts the groups by name, and appending in input order keeps each group's traces in run
// order. A group exists only once a trace was added to it, so no group is empty.
std::vector<TransactionSeries> GroupByTransaction(const std::vector<profiler::Trace>& traces) {
    std::map<std::string, std::vector<profiler::Trace>> byName;
    for (const auto& trace : traces) byName[trace.Transaction].push_back(trace);
    std::vector<TransactionSeries> groups;
    for (auto& [name, members] : byName) {
        TransactionSeries group{name, std::move(members), {}, {}, {}};
        std::vector<std::int64_t> totals;
        // The layer names are gathered over all traces first, so that the second pass can give
        // every layer one figure per trace, even where a trace lacks it.
        std::set<std::string> layerNames;
        for (const auto& trace : group.traces) {
            totals.push_back(trace.WallTime);
            if (trace.Layers) {
                for (const auto& [layer, time] : *trace.Layers) layerNames.insert(layer);
            }
        }
        group.total = SpreadOf(totals);
        for (const auto& layer : layerNames) {
            std::vector<std::int64_t> times;
            for (const auto& trace : group.traces) {
                const auto found =
                    trace.Layers ? trace.Layers->find(layer) : std::map<std::string, std::int64_t>::const_iterator{};
                // A trace without the layer adds 0 instead of being left out, so each layer's
                // spread covers as many values as the total. A layer seen at 30 ms in one of three
                // traces has the spread 0, 0, 30. The test of trace.Layers comes first because the
                // iterator is meaningless without a map.
                times.push_back(trace.Layers && found != trace.Layers->end() ? found->second : 0);
            }
            group.layers[layer] = SpreadOf(times);
        }
        // The search cannot fail: the group has at least one trace, and SpreadOf returns a median
        // that is one of the totals. An average of two middle values would break this, and the
        // dereference would then hit the end iterator.
        group.median = *std::find_if(group.traces.begin(), group.traces.end(), [&](const profiler::Trace& trace) {
            return trace.WallTime == group.total.median;
        });
        groups.push_back(std::move(group));
    }
    return groups;
}

std::string BarChart(const std::vector<std::int64_t>& values) {
    static constexpr const char* kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    if (values.empty()) return "";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::string chart;
    for (const auto value : values) {
        const std::int64_t span = *high - *low;
        // Scales to the levels 0 to 7, and adding half the span rounds to the nearest one. For
        // 100, 150 and 200 the span is 100, and 150 gives (50 * 7 + 50) / 100 = 4, the fifth
        // block. Equal values have a span of 0 and take level 0, which avoids the division by
        // zero.
        const std::int64_t level = span == 0 ? 0 : ((value - *low) * 7 + span / 2) / span;
        chart += kBlocks[level];
    }
    return chart;
}

std::string SeriesTable(const TransactionSeries& series) {
    utils::TextTable table({"Name", "Min", "Median", "Max"},
                           {utils::Align::Left, utils::Align::Right, utils::Align::Right, utils::Align::Right});
    const auto row = [&](const std::string& name, const Spread& spread) {
        table.AddRow({name, Milliseconds(spread.min), Milliseconds(spread.median), Milliseconds(spread.max)});
    };
    row("Total", series.total);
    for (const auto& [name, spread] : series.layers) row(utils::ForTerminal(name), spread);
    return table.Render();
}

// Stops at the first bad flag and returns its message. Repeated layer limits are kept in the order
// given, so naming a layer twice yields two checks.
std::expected<Budget, std::string> BudgetFromFlags(const BudgetFlags& flags) {
    Budget budget;
    if (flags.maxResponseTime) {
        if (*flags.maxResponseTime <= 0)
            return std::unexpected(invalidFlag("max-response-time", std::to_string(*flags.maxResponseTime),
                                               "must be a positive number of milliseconds"));
        budget.maxResponseTime = flags.maxResponseTime;
    }
    for (const auto& text : flags.maxLayers) {
        auto limit = parseLayerLimit(text);
        if (!limit) return std::unexpected(limit.error());
        budget.maxLayers.push_back(std::move(*limit));
    }
    if (flags.maxRegression) {
        if (*flags.maxRegression < 1 || *flags.maxRegression > 1000)
            return std::unexpected(
                invalidFlag("max-regression", std::to_string(*flags.maxRegression), "must be between 1 and 1000"));
        budget.maxRegression = flags.maxRegression;
    }
    if (!flags.baselineFile.empty()) {
        // This relies on the regression limit having been taken over above; a baseline without a
        // limit would have nothing to be compared against.
        if (!budget.maxRegression) return std::unexpected(std::string("--baseline needs --max-regression"));
        auto baseline = ReadBaselineReport(flags.baselineFile);
        if (!baseline) return std::unexpected(baseline.error());
        budget.baseline = std::move(*baseline);
    }
    return budget;
}

// Accepts both report shapes and tries "transactions" first. In that shape a transaction listed
// twice keeps its last median, and an empty array is valid and yields no baselines.
std::expected<std::map<std::string, std::int64_t>, std::string> ReadBaselineReport(const std::string& path) {
    const std::string shown = utils::Quote(path);
    auto content = utils::ReadWholeFile(path);
    if (!content) return std::unexpected(fmt::format("cannot read the baseline file {}: {}", shown, content.error()));
    auto parsed = utils::json::Parse(*content);
    if (!parsed) return std::unexpected(fmt::format("the baseline file {} is not JSON: {}", shown, parsed.error()));
    const auto notReport = std::unexpected(
        fmt::format("the baseline file {} is not a report written by 'morvalen run --format json'", shown));
    if (!parsed->is_object()) return notReport;
    std::map<std::string, std::int64_t> medians;
    if (const auto* transactions = utils::json::Decoder::Member(*parsed, "transactions")) {
        if (!transactions->is_array()) return notReport;
        for (const auto& entry : *transactions) {
            // The order of the tests matters: a member is read only after its parent is known to
            // be an object that contains it. One malformed entry rejects the whole file, so a
            // baseline is never partly loaded.
            if (!entry.is_object() || !entry.contains("transaction") || !entry["transaction"].is_string() ||
                !entry.contains("wallTime") || !entry["wallTime"].is_object() ||
                !entry["wallTime"].contains("median") || !entry["wallTime"]["median"].is_number_integer())
                return notReport;
            medians[entry["transaction"].get<std::string>()] = entry["wallTime"]["median"].get<std::int64_t>();
        }
        return medians;
    }
    const auto* traces = utils::json::Decoder::Member(*parsed, "traces");
    if (traces == nullptr || !traces->is_array()) return notReport;
    profiler::TraceResponse response;
    // The single-run shape holds raw traces and no medians, so the text is decoded into trace
    // records and grouped as a live run would be.
    if (!utils::json::Read(*content, response) || !response.Traces) return notReport;
    for (const auto& group : GroupByTransaction(*response.Traces)) medians[group.transaction] = group.total.median;
    return medians;
}

// Serves both the printed budget list and the error line for failed checks, so it has to stay on
// one line.
std::string BudgetCheck::Describe() const {
    const std::string name = utils::ForTerminal(transaction);
    if (check == "max-layer")
        return fmt::format("{}: median {} time {} ms, limit {} ms", name, utils::ForTerminal(layer), actual, limit);
    if (check == "max-regression") {
        if (!baseline) return fmt::format("{}: no baseline, regression not checked", name);
        // The percentage is for display only; the verdict was already reached in CheckBudget. A
        // median of 120 against 100 shows as +20.0%. A baseline of 0 has no percentage and would
        // divide by zero, hence the fixed words.
        const std::string change = *baseline > 0 ? fmt::format("{:+.1f}%", static_cast<double>(actual - *baseline) *
                                                                               100.0 / static_cast<double>(*baseline))
                                                 : std::string("from 0 ms");
        return fmt::format("{}: median response time {} ms against baseline {} ms ({}), limit +{}%", name, actual,
                           *baseline, change, limit);
    }
    return fmt::format("{}: median response time {} ms, limit {} ms", name, actual, limit);
}

// Yields, per transaction, the response time check, then one check per layer limit, then the
// regression check, leaving out limits that are not set.
std::vector<BudgetCheck> CheckBudget(const Budget& budget, const std::vector<TransactionSeries>& series,
                                     const std::vector<profiler::RecordedTrace>& previous) {
    std::vector<BudgetCheck> checks;
    for (const auto& group : series) {
        const std::int64_t median = group.total.median;
        if (budget.maxResponseTime) {
            checks.push_back({"max-response-time", group.transaction, "", *budget.maxResponseTime, median, std::nullopt,
                              median <= *budget.maxResponseTime});
        }
        for (const auto& limit : budget.maxLayers) {
            const auto found = group.layers.find(limit.layer);
            // A layer no trace reported counts as 0 ms and passes, because parseLayerLimit admits
            // no negative limits.
            const std::int64_t actual = found == group.layers.end() ? 0 : found->second.median;
            checks.push_back({"max-layer", group.transaction, limit.layer, limit.milliseconds, actual, std::nullopt,
                              actual <= limit.milliseconds});
        }
        if (budget.maxRegression) {
            std::optional<std::int64_t> baseline;
            // A baseline file replaces the history entirely: a transaction missing from the file
            // has no baseline, even if the history knows it.
            if (budget.baseline) {
                if (auto it = budget.baseline->find(group.transaction); it != budget.baseline->end())
                    baseline = it->second;
            } else {
                std::vector<std::int64_t> recent;
                // This depends on the history being newest first; in any other order the loop
                // would stop at the wrong five traces.
                for (const auto& trace : previous) {
                    if (trace.Transaction != group.transaction) continue;
                    recent.push_back(trace.WallTime);
                    if (recent.size() == kBaselineTraces) break;
                }
                if (!recent.empty()) baseline = SpreadOf(recent).median;
            }
            // Integer arithmetic: within the limit when actual <= baseline * (100 + PCT) / 100.
            const bool ok = !baseline || median * 100 <= *baseline * (100 + *budget.maxRegression);
            // With a baseline of 100 and a limit of 10 percent, 110 passes (11000 <= 11000) and
            // 111 fails (11100). A baseline of 0 admits only a median of 0. Without a baseline the
            // check passes, and Describe says that it was not compared.
            checks.push_back({"max-regression", group.transaction, "", *budget.maxRegression, median, baseline, ok});
        }
    }
    return checks;
}

// The order of the steps is polling, reporting, recording and then the verdict, so a broken or
// unchecked budget still leaves the report and the history entries behind.
cli::Status ReportSeries(Context& ctx, FinishedSeries series) {
    const bool text = series.format == "text";
    const bool json = series.format == "json";
    const bool single = series.samples == 1;
    const std::string tracesPage = profiler::ProjectPage(series.settings.ShownEndpoint(), series.appName);
    std::optional<std::string> unchecked;  // why the budget cannot be checked

    std::size_t profiled = 0;
    // Only the first reason is kept. One unprofiled run is enough to leave the budget unchecked,
    // even if the others get their summaries.
    for (std::size_t i = 0; i < series.runs.size(); ++i) {
        if (series.runs[i].profiled) {
            ++profiled;
        } else if (!unchecked) {
            unchecked =
                single ? std::string("the run was not profiled") : fmt::format("run {} was not profiled", i + 1);
        }
    }
    if (profiled == 0) PrintClosingHint(ctx, series.appName, series.chatty);

    profiler::RunHistory history = ctx.settings.ReadRunHistoryRepairing();
    // This copy is made before any new trace is recorded; comparisons and baselines must see
    // earlier runs only.
    const std::vector<profiler::RecordedTrace> previous = history[series.appName];
    bool pollFailed = false;
    if (profiled > 0) {
        if (text) {
            ctx.out << (single ? "\n[Morvalen] Waiting for summary from backend.."
                               : "\n[Morvalen] Waiting for summaries from backend..")
                    << std::flush;
        }
        std::vector<bool> done(series.runs.size(), false);
        // Unprofiled runs start out as done, so nothing is requested for them and they do not
        // prolong the wait.
        for (std::size_t i = 0; i < series.runs.size(); ++i) done[i] = !series.runs[i].profiled;
        for (int round = 0; round < kMaxPollRounds; ++round) {
            // Tested before the pause, so no second is wasted once each run is settled.
            if (std::all_of(done.begin(), done.end(), [](bool d) { return d; })) break;
            ctx.sleep(kPollPause);
            for (std::size_t i = 0; i < series.runs.size(); ++i) {
                if (done[i]) continue;
                auto& run = series.runs[i];
                // Scoped to this iteration, so the limit is set up anew for each request.
                const profiler::RequestTimeLimit limit(ctx.backend, kSummaryPollTimeLimit);
                auto response = ctx.backend.Traces(series.settings, series.application, run.profilingHash.Uuid);
                if (!response) {
                    // A failed request is final for its run, unlike an empty answer, which is
                    // asked for again in the next round. The other runs go on being polled.
                    done[i] = true;
                    pollFailed = true;
                    // A JSON series keeps standard output for its one object.
                    std::ostream& notice = json && !single ? ctx.err : ctx.out;
                    // A single JSON run may use standard output here, since without a trace it
                    // writes no JSON object that the notice could spoil.
                    notice << response.error()
                           << fmt::format("\n[Morvalen] See your trace at {}/traces?parseType={}\n", tracesPage, 1);
                    if (!unchecked) {
                        std::string reason = response.error();
                        // The reason ends up inside a one-line message on standard error, so line
                        // breaks are flattened.
                        std::replace(reason.begin(), reason.end(), '\n', ' ');
                        unchecked = "a summary could not be fetched: " + reason;
                    }
                    continue;
                }
                // The summary is not ready yet; the run stays open and is retried until the rounds
                // run out.
                if (!response->Traces || response->Traces->empty()) continue;
                run.traces = *response->Traces;
                done[i] = true;
            }
        }
    }

    std::vector<profiler::Trace> traces;
    std::size_t withoutSummary = 0;
    for (const auto& run : series.runs) {
        // Appending run by run is what puts the traces of each group in run order.
        traces.insert(traces.end(), run.traces.begin(), run.traces.end());
        // Unprofiled runs and runs whose request failed count here too, not just those still
        // waiting.
        if (run.traces.empty()) ++withoutSummary;
    }
    // Runs that are merely late do not block the check: if at least one trace arrived and no
    // earlier reason was noted, the budget is judged on the summaries at hand.
    if (traces.empty() && !unchecked) unchecked = single ? "the run got no summary" : "no run got a summary";
    const auto groups = GroupByTransaction(traces);
    const bool commandOk = series.commandReturn.has_value();
    // A command that failed is not measured against the budget, so its own result is what the
    // caller gets.
    const bool checking = series.budget.Any() && commandOk;
    const std::vector<BudgetCheck> checks =
        checking && !unchecked ? CheckBudget(series.budget, groups, previous) : std::vector<BudgetCheck>{};

    if (profiled > 0 && json) {
        // A single run without a trace prints a plain notice, or nothing more after a failed
        // request, whereas a series still writes its JSON object with no transactions.
        if (single && traces.empty()) {
            if (!pollFailed) {
                ctx.out << fmt::format(
                    "\n[Morvalen] Check {}/traces?cid={} for your traces, they haven't been processed and we stopped "
                    "waiting.\n",
                    tracesPage, utils::ForTerminal(series.runs.front().profilingHash.Uuid));
            }
        } else {
            utils::json::Ordered report = utils::json::Ordered::object();
            if (single) {
                report["traces"] = utils::json::EncodeValue(traces);
            } else {
                report = seriesJson(series.samples, groups);
            }
            // An empty "budget" array means that the check was wanted but could not be made: once
            // it is made, there is at least one trace and one limit, and so at least one entry.
            if (checking) {
                report["budget"] = utils::json::Ordered::array();
                for (const auto& check : checks) report["budget"].push_back(checkJson(check));
            }
            ctx.out << utils::json::WriteIndented(report);
        }
    } else if (profiled > 0 && text) {
        if (single) {
            for (const auto& trace : traces) {
                ctx.out << fmt::format("\n\nTransaction:          {}\nTrace URL:            {}\n\n",
                                       utils::ForTerminal(trace.Transaction), utils::ForTerminal(trace.Url));
                ctx.out << LayerTable(trace);
                PrintComparisons(ctx, series.settings, series.appName, trace, previous);
            }
            // After a failed request the notice with the trace link is already out, so the message
            // about waiting is left out, as is the closing hint below.
            if (traces.empty() && !pollFailed) {
                ctx.out << fmt::format(
                    "\n[Morvalen] Check {}/traces?cid={} for your traces, they haven't been processed and we stopped "
                    "waiting.\n",
                    tracesPage, utils::ForTerminal(series.runs.front().profilingHash.Uuid));
            }
        } else {
            printSeries(ctx, series, groups, previous);
            if (withoutSummary > 0) {
                ctx.out << fmt::format("\n[Morvalen] {} of {} runs have no summary yet: {}/traces\n", withoutSummary,
                                       series.runs.size(), tracesPage);
            }
        }
        if (!(single && pollFailed)) PrintClosingHint(ctx, series.appName, series.chatty);
    }
    // JSON runs are recorded only when the regression limit draws its baseline from the history,
    // as later runs then need these entries. The verdict plays no part, so traces that exceed the
    // budget become part of later baselines too.
    if (!traces.empty() && (text || (json && series.budget.ReadsHistory()))) {
        RecordTraces(ctx, history, series.appName, traces);
    }

    if (!checking) return series.commandReturn;
    if (unchecked) {
        // Failing open concerns only a budget that could not be checked; one that was checked and
        // exceeded still fails below.
        if (series.failOpen) {
            ctx.err << "[Morvalen] Performance budget not checked: " << *unchecked << "\n";
            return series.commandReturn;
        }
        ctx.err << "Error: cannot check the performance budget: " << *unchecked << "\n";
        return std::unexpected(cli::QuietFailure(cli::ExitStatus::BudgetNotChecked));
    }
    // Text only, because the JSON report already carries the checks and must remain one object.
    if (text) printBudget(ctx, checks);
    // All broken limits are gathered into a single error line, so one run shows everything that
    // has to be brought down.
    std::vector<std::string> failed;
    for (const auto& check : checks) {
        if (!check.ok) failed.push_back(check.Describe());
    }
    if (failed.empty()) return series.commandReturn;
    ctx.err << "Error: performance budget exceeded: " << utils::Join(failed, "; ") << "\n";
    return std::unexpected(cli::QuietFailure(cli::ExitStatus::BudgetExceeded));
}

}  // namespace morvalen::commands
