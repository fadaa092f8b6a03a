#include "commands/run_report.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands/summary_collector.hpp"
#include "commands/time_limits.hpp"
#include "profiler/links.hpp"
#include "profiler/run_history.hpp"
#include "profiler/settings.hpp"
#include "utils/json.hpp"
#include "utils/terminal_text.hpp"
#include "utils/text_table.hpp"

namespace morvalen::commands {

namespace {

constexpr std::size_t kComparisonsPerTrace = 5;

void printTextReport(Context& ctx, const FinishedRun& run, const std::vector<profiler::Trace>& traces,
                     const std::vector<profiler::RecordedTrace>& previous, bool measured,
                     profiler::HistoryReading& before) {
    for (const auto& trace : traces) {
        ctx.out << fmt::format("\n\nTransaction:          {}\nTrace URL:            {}\n\n",
                               utils::ForTerminal(trace.Transaction), utils::ForTerminal(trace.Url));
        ctx.out << LayerTable(trace);
        PrintComparisons(ctx.out, run.settings, run.appName, trace, previous);
    }
    PrintClosingHint(ctx.out, run.appName, run.chatty);
    const HistoryStamp stamp{.exitStatus = run.commandReturn ? 0 : run.commandReturn.error().ExitCode(),
                             .measured = measured};
    RecordTraces(ctx, run.appName, traces, std::vector<HistoryStamp>(traces.size(), stamp), before, false);
}

}  // namespace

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
        if (earlier.Transaction != trace.Transaction || !earlier.WallTime) continue;
        if (compared == 0) out << "\nCompare against previous traces:\n";
        out << fmt::format("* of {} ms: {}/trace/{}/compare/{}\n", *earlier.WallTime,
                           profiler::ProjectPage(endpoint, appName), utils::ForTerminal(trace.Id),
                           utils::ForTerminal(earlier.Id));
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
                  const std::vector<HistoryStamp>& stamps, profiler::HistoryReading& before, bool gate) {
    const auto now = ctx.clock();
    const std::string recordedAt = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(now));
    std::vector<profiler::RecordedTrace> recorded;
    recorded.reserve(traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i) {
        const HistoryStamp& stamp = stamps.at(i);
        profiler::RecordedTrace entry = profiler::RecordedFrom(traces[i], stamp.measured);
        entry.RecordedAt = recordedAt;
        entry.ExitStatus = stamp.exitStatus;
        entry.Budget = stamp.budget;
        entry.Series = stamp.series;
        recorded.push_back(std::move(entry));
    }
    const profiler::RunHistoryFile history(ctx.settings);
    const profiler::LockWait wait{
        .notice = kHistoryLockNotice,
        .limit = kHistoryLockTimeLimit,
        .onNotice =
            [&ctx] { ctx.err << "[Morvalen] Waiting for another run to finish recording in the run history\n"; },
    };
    // The history is a convenience: failing to record costs the run nothing, but it is said.
    auto notes = history.Record(appName, std::move(recorded), now, wait, &before);
    if (!notes) {
        ctx.err << fmt::format("[Morvalen] Warning: the run history could not be written: {}{}\n",
                               utils::ForTerminal(notes.error()), gate ? "; the next job has no history baseline" : "");
        return;
    }
    if (!notes->keptAside.empty()) {
        ctx.err << fmt::format(
            "[Morvalen] Warning: the run history could not be read ({}); it was kept as {} and a new one written\n",
            utils::ForTerminal(notes->keptAsideProblem), utils::ForTerminal(notes->keptAside));
    }
    if (notes->dropped > 0) {
        ctx.err << fmt::format("[Morvalen] Warning: {} unreadable {} of the run history {} dropped: {}\n",
                               notes->dropped, notes->dropped == 1 ? "entry" : "entries",
                               notes->dropped == 1 ? "was" : "were", utils::ForTerminal(notes->droppedProblem));
    }
}

std::vector<profiler::RecordedTrace> PreviousTraces(Context& ctx, const profiler::HistoryReading& reading,
                                                    const std::string& appName) {
    const auto found = reading.history.find(appName);
    if (found == reading.history.end()) return {};
    std::vector<profiler::RecordedTrace> previous = found->second;
    profiler::SortNewestFirst(previous, ctx.clock());
    return previous;
}

std::string LayerTable(const profiler::Trace& trace) {
    utils::TextTable table({"Name", "Response Time"}, {utils::Align::Left, utils::Align::Right});
    table.AddRow({"Total", Milliseconds(trace.WallTime)});
    if (trace.Layers) {
        for (const auto& [name, time] : *trace.Layers) table.AddRow({utils::ForTerminal(name), Milliseconds(time)});
    }
    return table.Render();
}

cli::Status ReportRun(Context& ctx, const FinishedRun& run) {
    if (!run.profiled) {
        PrintClosingHint(ctx.out, run.appName, run.chatty);
        return run.commandReturn;
    }
    const bool json = run.format == "json";
    if (run.format == "text") ctx.out << "\n[Morvalen] Waiting for summary from backend.." << std::flush;

    profiler::HistoryReading before = profiler::RunHistoryFile(ctx.settings).Read();
    const std::vector<profiler::RecordedTrace> previous = PreviousTraces(ctx, before, run.appName);
    const auto summary = CollectSummaries(ctx, run.settings, run.application,
                                          {{.run = 1, .reference = run.profilingHash.Uuid, .ended = run.ended}})
                             .front();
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
        printTextReport(ctx, run, summary.traces, previous, !summary.unusable, before);
    }
    return run.commandReturn;
}

}  // namespace morvalen::commands
