/*
 * Reports a single run and holds the lines, links and tables that such reports are made of.
 * ReportRun reads the history, waits for the summary and prints the traces as text or JSON; the
 * text path then records them. Whatever becomes of the summary, the command's own result is
 * returned, so a failed request does not change the exit status.
 */
#include "commands/run_report.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands/summary_collector.hpp"
#include "profiler/links.hpp"
#include "profiler/run_history.hpp"
#include "profiler/settings.hpp"
#include "utils/json.hpp"
#include "utils/terminal_text.hpp"
#include "utils/text_table.hpp"

namespace morvalen::commands {

namespace {

constexpr std::size_t kComparisonsPerTrace = 5;

// `previous` was read before this run is recorded at the end, so a trace is never compared with
// itself.
void printTextReport(Context& ctx, const FinishedRun& run, const std::vector<profiler::Trace>& traces,
                     const std::vector<profiler::RecordedTrace>& previous) {
    for (const auto& trace : traces) {
        ctx.out << fmt::format("\n\nTransaction:          {}\nTrace URL:            {}\n\n",
                               utils::ForTerminal(trace.Transaction), utils::ForTerminal(trace.Url));
        ctx.out << LayerTable(trace);
        PrintComparisons(ctx.out, run.settings, run.appName, trace, previous);
    }
    PrintClosingHint(ctx.out, run.appName, run.chatty);
    // All traces come from one run, so they share one stamp; the fields for a budget and a series
    // keep their defaults.
    const HistoryStamp stamp{.exitStatus = run.commandReturn ? 0 : run.commandReturn.error().ExitCode()};
    RecordTraces(ctx, run.appName, traces, std::vector<HistoryStamp>(traces.size(), stamp));
}

}  // namespace

// Pads to seven places so that columns line up: 42 gets five spaces before it. Longer numbers are
// printed in full.
std::string Milliseconds(std::int64_t value) { return fmt::format("{:7d} ms", value); }

void PrintClosingHint(std::ostream& out, const std::string& appName, bool chatty) {
    if (chatty) return;
    out << fmt::format(
        "\nRe-run this command with the output flag 'morvalen run -o {} ...' to see the output of the profiled "
        "program.\n",
        utils::ForTerminal(appName));
}

void PrintComparisons(std::ostream& out, const profiler::Settings& settings, const std::string& appName,
                      const profiler::Trace& trace, const std::vector<profiler::RecordedTrace>& previous) {
    const std::string endpoint = settings.ShownEndpoint();
    std::size_t compared = 0;
    for (const auto& earlier : previous) {
        if (earlier.Transaction != trace.Transaction) continue;
        // The heading waits for the first match, so a transaction without earlier traces prints
        // nothing.
        if (compared == 0) out << "\nCompare against previous traces:\n";
        out << fmt::format("* of {} ms: {}/trace/{}/compare/{}\n", earlier.WallTime,
                           profiler::ProjectPage(endpoint, appName), utils::ForTerminal(trace.Id),
                           utils::ForTerminal(earlier.Id));
        // Only matching traces count towards the limit. With `previous` newest first, these are
        // the most recent ones of this transaction.
        if (++compared == kComparisonsPerTrace) break;
    }
}

std::string TracesPage(const profiler::Settings& settings, const std::string& appName) {
    return profiler::ProjectPage(settings.ShownEndpoint(), appName) + "/traces";
}

std::string SeeYourTraceLine(const profiler::Settings& settings, const std::string& appName) {
    return fmt::format("\n[Morvalen] See your trace at {}?parseType={}\n", TracesPage(settings, appName), 1);
}

std::string StoppedWaitingLine(const profiler::Settings& settings, const std::string& appName,
                               const std::string& reference) {
    return fmt::format(
        "\n[Morvalen] Check {}?cid={} for your traces, they haven't been processed and we stopped "
        "waiting.\n",
        TracesPage(settings, appName), utils::ForTerminal(reference));
}

void RecordTraces(Context& ctx, const std::string& appName, const std::vector<profiler::Trace>& traces,
                  const std::vector<HistoryStamp>& stamps) {
    // Cut to whole seconds, as %T would otherwise print fractions. All traces of a call get the
    // same time.
    const std::string recordedAt = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(ctx.clock()));
    std::vector<profiler::RecordedTrace> recorded;
    recorded.reserve(traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i) {
        // Needs a stamp for each trace in the same order; at() throws if there are too few, where
        // an index would read past the end.
        const HistoryStamp& stamp = stamps.at(i);
        recorded.push_back({traces[i], recordedAt, stamp.exitStatus, stamp.budget, stamp.series});
    }
    // The history is a convenience: failing to record costs the run nothing.
    (void)profiler::RunHistoryFile(ctx.settings).Record(appName, std::move(recorded));
}

std::string LayerTable(const profiler::Trace& trace) {
    utils::TextTable table({"Name", "Response Time"}, {utils::Align::Left, utils::Align::Right});
    table.AddRow({"Total", Milliseconds(trace.WallTime)});
    // Layers are optional: without them the table has just its total.
    if (trace.Layers) {
        for (const auto& [name, time] : *trace.Layers) table.AddRow({utils::ForTerminal(name), Milliseconds(time)});
    }
    return table.Render();
}

cli::Status ReportRun(Context& ctx, const FinishedRun& run) {
    // Without a profile there is no summary to wait for, so the history is not read either.
    if (!run.profiled) {
        PrintClosingHint(ctx.out, run.appName, run.chatty);
        return run.commandReturn;
    }
    const bool json = run.format == "json";
    // Flushed because the line has no newline and the wait follows; unflushed it might appear only
    // afterwards. JSON output must not contain it.
    if (run.format == "text") ctx.out << "\n[Morvalen] Waiting for summary from backend.." << std::flush;

    const std::vector<profiler::RecordedTrace> previous =
        profiler::RunHistoryFile(ctx.settings).ReadRepairing()[run.appName];
    // One request gives one summary to take from the front. It is copied, since the list it sits
    // in ends with this statement.
    const auto summary =
        CollectSummaries(ctx, run.settings, run.application, {{.run = 1, .reference = run.profilingHash.Uuid}}).front();
    // Tested before the empty traces, so that a failed request is not reported as one still being
    // processed.
    if (summary.failure) {
        ctx.out << *summary.failure << SeeYourTraceLine(run.settings, run.appName);
        return run.commandReturn;
    }
    if (summary.traces.empty()) {
        ctx.out << StoppedWaitingLine(run.settings, run.appName, run.profilingHash.Uuid);
        // A JSON consumer reads the output as data: no hint follows.
        if (!json) PrintClosingHint(ctx.out, run.appName, run.chatty);
        return run.commandReturn;
    }
    if (json) {
        ctx.out << utils::json::WriteIndented(utils::json::EncodeValue(profiler::TraceResponse{summary.traces}));
    } else {
        printTextReport(ctx, run, summary.traces, previous);
    }
    return run.commandReturn;
}

}  // namespace morvalen::commands
