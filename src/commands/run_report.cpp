#include "commands/run_report.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands/time_limits.hpp"
#include "profiler/backend.hpp"
#include "profiler/links.hpp"
#include "profiler/settings.hpp"
#include "utils/json.hpp"
#include "utils/terminal_text.hpp"
#include "utils/text_table.hpp"

namespace morvalen::commands {

namespace {

constexpr int kMaxPolls = 5;
constexpr std::chrono::seconds kPollPause{1};
constexpr std::size_t kComparisonsPerTrace = 5;

void printClosingHint(Context& ctx, const FinishedRun& run) { PrintClosingHint(ctx, run.appName, run.chatty); }

void printTextReport(Context& ctx, const FinishedRun& run, const std::vector<profiler::Trace>& traces,
                     const std::vector<profiler::RecordedTrace>& previous, profiler::RunHistory& history) {
    for (const auto& trace : traces) {
        ctx.out << fmt::format("\n\nTransaction:          {}\nTrace URL:            {}\n\n",
                               utils::ForTerminal(trace.Transaction), utils::ForTerminal(trace.Url));
        ctx.out << LayerTable(trace);
        PrintComparisons(ctx, run.settings, run.appName, trace, previous);
    }
    printClosingHint(ctx, run);
    RecordTraces(ctx, history, run.appName, traces);
}

}  // namespace

std::string Milliseconds(std::int64_t value) { return fmt::format("{:7d} ms", value); }

void PrintClosingHint(Context& ctx, const std::string& appName, bool chatty) {
    if (chatty) return;
    ctx.out << fmt::format(
        "\nRe-run this command with the output flag 'morvalen run -o {} ...' to see the output of the profiled "
        "program.\n",
        utils::ForTerminal(appName));
}

void PrintComparisons(Context& ctx, const profiler::Settings& settings, const std::string& appName,
                      const profiler::Trace& trace, const std::vector<profiler::RecordedTrace>& previous) {
    const std::string endpoint = settings.ShownEndpoint();
    std::size_t compared = 0;
    for (const auto& earlier : previous) {
        if (earlier.Transaction != trace.Transaction) continue;
        if (compared == 0) ctx.out << "\nCompare against previous traces:\n";
        ctx.out << fmt::format("* of {} ms: {}/trace/{}/compare/{}\n", earlier.WallTime,
                               profiler::ProjectPage(endpoint, appName), utils::ForTerminal(trace.Id),
                               utils::ForTerminal(earlier.Id));
        if (++compared == kComparisonsPerTrace) break;
    }
}

void RecordTraces(Context& ctx, profiler::RunHistory& /*history*/, const std::string& appName,
                  const std::vector<profiler::Trace>& traces) {
    const std::string recordedAt = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(ctx.clock()));
    std::vector<profiler::RecordedTrace> recorded;
    recorded.reserve(traces.size());
    for (const auto& trace : traces) recorded.push_back(profiler::RecordedTrace{trace, recordedAt});
    // The history is a convenience: failing to record costs the run nothing.
    (void)ctx.settings.RecordRunTraces(appName, std::move(recorded));
}

std::string LayerTable(const profiler::Trace& trace) {
    utils::TextTable table({"Name", "Response Time"}, {utils::Align::Left, utils::Align::Right});
    table.AddRow({"Total", Milliseconds(trace.WallTime)});
    if (trace.Layers) {
        for (const auto& [name, time] : *trace.Layers) table.AddRow({utils::ForTerminal(name), Milliseconds(time)});
    }
    return table.Render();
}

cli::Status ReportRun(Context& ctx, FinishedRun run) {
    if (!run.profiled) {
        printClosingHint(ctx, run);
        return run.commandReturn;
    }
    const bool text = run.format == "text";
    const bool json = run.format == "json";
    if (text) ctx.out << "\n[Morvalen] Waiting for summary from backend.." << std::flush;

    profiler::RunHistory history = ctx.settings.ReadRunHistoryRepairing();
    const std::vector<profiler::RecordedTrace> previous = history[run.appName];
    for (int attempt = 0; attempt < kMaxPolls; ++attempt) {
        ctx.sleep(kPollPause);
        const profiler::RequestTimeLimit limit(ctx.backend, kSummaryPollTimeLimit);
        auto response = ctx.backend.Traces(run.settings, run.application, run.profilingHash.Uuid);
        if (!response) {
            ctx.out << response.error()
                    << fmt::format("\n[Morvalen] See your trace at {}/traces?parseType={}\n",
                                   profiler::ProjectPage(run.settings.ShownEndpoint(), run.appName), 1);
            return run.commandReturn;
        }
        if (!response->Traces || response->Traces->empty()) continue;
        if (json) {
            ctx.out << utils::json::WriteIndented(utils::json::EncodeValue(*response));
        } else {
            printTextReport(ctx, run, *response->Traces, previous, history);
        }
        return run.commandReturn;
    }
    ctx.out << fmt::format(
        "\n[Morvalen] Check {}/traces?cid={} for your traces, they haven't been processed and we stopped "
        "waiting.\n",
        profiler::ProjectPage(run.settings.ShownEndpoint(), run.appName), utils::ForTerminal(run.profilingHash.Uuid));
    // A JSON consumer reads the output as data: no hint follows.
    if (!json) printClosingHint(ctx, run);
    return run.commandReturn;
}

}  // namespace morvalen::commands
