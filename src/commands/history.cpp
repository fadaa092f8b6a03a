#include "commands/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "commands/commands.hpp"
#include "profiler/settings.hpp"
#include "utils/json.hpp"
#include "utils/redaction.hpp"
#include "utils/statistics.hpp"
#include "utils/terminal_text.hpp"
#include "utils/text_table.hpp"

namespace morvalen::commands {

namespace {

constexpr const char* kHistoryLong =
    "Show the traces earlier runs recorded on this machine (at most 100 per\n"
    "project), from the local run history only: no settings, no token and no\n"
    "network are needed.\n\n"
    "Without a project, every project in the history is shown; per project, one\n"
    "row per transaction with its number of traces, the latest and the median\n"
    "total and the trend of the totals, oldest to newest.\n\n"
    "Example:\n\n"
    "  morvalen history\n"
    "  morvalen history acme/myproject42 --transaction \"GET /cart\" --limit 5\n"
    "  morvalen history acme/myproject42 --format json";

constexpr std::int64_t kMaxLimit = 100;
// The trend shows at most this many of a transaction's newest totals.
constexpr std::size_t kTrendLength = 20;

std::vector<profiler::RecordedTrace> newestFirst(std::vector<profiler::RecordedTrace> traces) {
    profiler::SortNewestFirst(traces);
    return traces;
}

// Whether `text` holds a secret: such a name is never offered for completion,
// as it would only show masked.
bool holdsSecret(const std::string& text, const std::vector<std::string>& secrets) {
    return utils::MaskSecrets(text, secrets) != text;
}

std::string milliseconds(std::int64_t value) { return fmt::format("{} ms", value); }

// One row per transaction, the one with the newest trace first.
void printProjectSummary(std::ostream& out, const std::vector<profiler::RecordedTrace>& traces) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::int64_t>> totals;  // newest first
    for (const auto& trace : traces) {
        if (!totals.contains(trace.Transaction)) order.push_back(trace.Transaction);
        totals[trace.Transaction].push_back(trace.WallTime);
    }
    utils::TextTable table(
        {"Transaction", "Traces", "Latest", "Median", "Trend"},
        {utils::Align::Left, utils::Align::Right, utils::Align::Right, utils::Align::Right, utils::Align::Left});
    for (const auto& transaction : order) {
        const auto& values = totals[transaction];
        std::vector<std::int64_t> trend(
            values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), kTrendLength)));
        std::reverse(trend.begin(), trend.end());
        table.AddRow({utils::ForTerminal(transaction), std::to_string(values.size()), milliseconds(values.front()),
                      milliseconds(utils::Median(values)), utils::BarChart(trend)});
    }
    out << table.Render() << "Latest trace: " << utils::ForTerminal(traces.front().Url) << "\n";
}

void printTransaction(std::ostream& out, const std::vector<profiler::RecordedTrace>& traces, std::int64_t limit) {
    std::int64_t shown = 0;
    for (const auto& trace : traces) {
        if (shown++ == limit) break;
        out << fmt::format("{:<20}  {:>10}  {}\n",
                           trace.RecordedAt.empty() ? "-" : utils::ForTerminal(trace.RecordedAt),
                           milliseconds(trace.WallTime), utils::ForTerminal(trace.Url));
    }
}

std::vector<profiler::RecordedTrace> ofTransaction(std::vector<profiler::RecordedTrace> traces,
                                                   const std::string& transaction) {
    std::erase_if(traces, [&transaction](const auto& trace) { return trace.Transaction != transaction; });
    return traces;
}

}  // namespace

cli::Status RunHistory(Context& ctx, const HistoryOptions& options, const std::vector<std::string>& args) {
    if (options.limit < 1 || options.limit > kMaxLimit) {
        return std::unexpected(cli::PlainError(fmt::format(
            "invalid argument \"{}\" for \"--limit\" flag: must be between 1 and {}", options.limit, kMaxLimit)));
    }
    profiler::HistoryReading reading = ctx.settings.ReadRunHistoryChecked();
    if (reading.state == profiler::HistoryState::Malformed || reading.state == profiler::HistoryState::Unreadable) {
        // Reported, never repaired here: the file stays as it is for whoever
        // looks into it. No usage text: the command line was right.
        ctx.err << fmt::format(
            "Error: the run history {} cannot be read: {}\n",
            utils::ForTerminal(ctx.settings.SettingsDir().value_or(".") + "/" + profiler::kRunHistoryFile),
            utils::ForTerminal(reading.problem));
        return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    }
    if (reading.state == profiler::HistoryState::SomeMalformed) {
        ctx.err << fmt::format("[Morvalen] WARNING: {} malformed entr{} of the run history left out: {}\n",
                               reading.skipped, reading.skipped == 1 ? "y" : "ies",
                               utils::ForTerminal(reading.problem));
    }
    profiler::RunHistory history = std::move(reading.history);
    if (!args.empty()) {
        auto found = history.find(args[0]);
        profiler::RunHistory one;
        if (found != history.end()) one.insert(*found);
        history = std::move(one);
    }
    if (!options.transaction.empty()) {
        for (auto& [project, traces] : history) traces = ofTransaction(std::move(traces), options.transaction);
    }
    std::erase_if(history, [](const auto& entry) { return entry.second.empty(); });
    // Masked before anything is laid out, so a row with a masked name stays aligned.
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    profiler::RunHistory masked;
    for (auto& [project, traces] : history) {
        for (auto& trace : traces) profiler::MaskSecretsIn(trace, secrets);
        auto& entries = masked[utils::MaskSecrets(project, secrets)];
        entries.insert(entries.end(), traces.begin(), traces.end());
    }
    history = std::move(masked);

    if (options.format == "json") {
        // The traces as stored, newest first; nothing else on standard output.
        if (!args.empty() && history.empty()) history[utils::MaskSecrets(args[0], secrets)] = {};
        for (auto& [project, traces] : history) {
            profiler::SortNewestFirst(traces, options.limitGiven ? static_cast<std::size_t>(options.limit) : SIZE_MAX);
        }
        ctx.out << utils::json::Write(utils::json::EncodeValue(history), utils::json::C1Controls::Escaped) << "\n";
        return {};
    }
    if (history.empty()) {
        // Nothing profiled yet is no failure.
        ctx.out << (args.empty() ? std::string("no traces recorded")
                                 : "no traces recorded for " + utils::ForTerminal(args[0]))
                << (options.transaction.empty() ? "" : " of " + utils::ForTerminal(options.transaction)) << "\n";
        return {};
    }
    bool first = true;
    for (const auto& [project, traces] : history) {
        ctx.out << (first ? "" : "\n") << utils::ForTerminal(project) << "\n";
        first = false;
        const auto ordered = newestFirst(traces);
        if (options.transaction.empty()) {
            printProjectSummary(ctx.out, ordered);
        } else {
            printTransaction(ctx.out, ordered, options.limit);
        }
    }
    return {};
}

namespace {

std::vector<std::string> historyProjects(Context& ctx) {
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    std::vector<std::string> names;
    for (const auto& [project, traces] : ctx.settings.ReadRunHistory()) {
        if (!holdsSecret(project, secrets)) names.push_back(project);
    }
    return names;
}

std::vector<std::string> historyTransactions(Context& ctx, const std::string& project) {
    const auto history = ctx.settings.ReadRunHistory();
    auto found = history.find(project);
    if (found == history.end()) return {};
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    std::vector<std::string> names;
    for (const auto& trace : newestFirst(found->second)) {
        if (std::find(names.begin(), names.end(), trace.Transaction) == names.end() &&
            !holdsSecret(trace.Transaction, secrets))
            names.push_back(trace.Transaction);
    }
    return names;
}

}  // namespace

cli::Command NewHistoryCmd(Context& ctx, RunHook<HistoryOptions> run) {
    auto options = std::make_shared<HistoryOptions>();
    cli::Command historyCmd("history [flags] [project]", "Show the traces recorded by earlier runs");
    historyCmd.longHelp = kHistoryLong;
    historyCmd.argRule = cli::ArgRule::AtMost(1);
    cli::FlagSet& flags = historyCmd.flags;
    flags.Bind(&options->transaction, "transaction", 0, "Show the traces of this transaction, newest first");
    flags.Bind(&options->limit, "limit", 0, "Show at most this many traces of the transaction (1 to 100)");
    flags.Bind(&options->format, "format", 0, {"text", "json"}, "Print the history as 'text' or 'json'.");
    historyCmd.completeArgs = [&ctx](const cli::Invocation& inv, const std::string&) {
        cli::Completion completion{{}, {}, cli::kDirectiveNoFileComp};
        if (inv.args.empty()) completion.candidates = historyProjects(ctx);
        return completion;
    };
    historyCmd.completeFlagValues["transaction"] = [&ctx](const cli::Invocation& inv, const std::string&) {
        cli::Completion completion{{}, {}, cli::kDirectiveNoFileComp};
        if (!inv.args.empty()) completion.candidates = historyTransactions(ctx, inv.args[0]);
        return completion;
    };
    historyCmd.handler = [&ctx, options, run](const cli::Invocation& inv) {
        options->limitGiven = inv.flags.Changed("limit");
        return run ? run(*options, inv.args) : RunHistory(ctx, *options, inv.args);
    };
    return historyCmd;
}

}  // namespace morvalen::commands
