#include "commands/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cli/flags.hpp"
#include "commands/commands.hpp"
#include "profiler/run_history.hpp"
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
    "total and the trend of the series' medians, oldest to newest.\n\n"
    "With --transaction, one row per series (the runs of one invocation; an\n"
    "older entry without a series stands alone), newest first: when it was\n"
    "recorded, its runs, its median total, its exit status and budget, and the\n"
    "median trace.\n\n"
    "Example:\n\n"
    "  morvalen history\n"
    "  morvalen history acme/myproject42 --transaction \"GET /cart\" --limit 5\n"
    "  morvalen history acme/myproject42 --format json";

constexpr std::int64_t kMaxLimit = 100;
// The trend shows at most this many of a transaction's newest series.
constexpr std::size_t kTrendLength = 20;

using Traces = std::vector<profiler::RecordedTrace>;

Traces newestFirst(Traces traces, profiler::CalendarTime now) {
    profiler::SortNewestFirst(traces, now);
    return traces;
}

Traces ofTransaction(Traces traces, const std::string& transaction) {
    std::erase_if(traces, [&transaction](const auto& trace) { return trace.Transaction != transaction; });
    return traces;
}

// Whether `text` holds a secret: such a name is never offered for completion,
// as it would only show masked.
bool holdsSecret(const std::string& text, const std::vector<std::string>& secrets) {
    return utils::MaskSecrets(text, secrets) != text;
}

// A figure as shown; "-" for an entry without a measurement.
std::string milliseconds(std::optional<std::int64_t> value) {
    return value ? fmt::format("{} ms", *value) : std::string("-");
}

// The entries of one invocation: those sharing a series id, each entry
// without one alone. Takes entries newest first and keeps that order, within
// and between the groups (a group is as new as its newest entry).
std::vector<Traces> bySeries(const Traces& newest) {
    std::vector<Traces> groups;
    std::unordered_map<std::string, std::size_t> groupOf;
    for (const auto& trace : newest) {
        if (!trace.Series.empty()) {
            const auto [at, added] = groupOf.try_emplace(trace.Series, groups.size());
            if (!added) {
                groups[at->second].push_back(trace);
                continue;
            }
        }
        groups.push_back({trace});
    }
    return groups;
}

// The entries of each transaction, the one with the newest entry first; one pass.
std::vector<Traces> byTransaction(const Traces& newest) {
    std::vector<Traces> groups;
    std::unordered_map<std::string, std::size_t> groupOf;
    for (const auto& trace : newest) {
        const auto [at, added] = groupOf.try_emplace(trace.Transaction, groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(trace);
    }
    return groups;
}

// The measured totals; entries without one count for nothing.
std::vector<std::int64_t> totalsOf(const Traces& traces) {
    std::vector<std::int64_t> totals;
    totals.reserve(traces.size());
    for (const auto& trace : traces) {
        if (trace.WallTime) totals.push_back(*trace.WallTime);
    }
    return totals;
}

std::optional<std::int64_t> medianOf(const Traces& traces) {
    const std::vector<std::int64_t> totals = totalsOf(traces);
    if (totals.empty()) return std::nullopt;
    return utils::Median(totals);
}

// The first trace in run order (oldest first) whose total is the median; the
// newest when none has a measured total.
const profiler::RecordedTrace& medianTrace(const Traces& newest, std::optional<std::int64_t> median) {
    const auto found =
        std::find_if(newest.rbegin(), newest.rend(), [median](const auto& trace) { return trace.WallTime == median; });
    return found == newest.rend() ? newest.front() : *found;
}

// The series' exit status (a run that did not end with 0 ends its series) and
// budget verdict, "-" where its entries do not say: older files, plain runs.
std::pair<std::string, std::string> outcomeOf(const Traces& series) {
    std::optional<std::int64_t> status;
    std::string budget;
    for (const auto& trace : series) {
        if (trace.ExitStatus && (!status || *status == 0)) status = trace.ExitStatus;
        if (budget.empty()) budget = trace.Budget;
    }
    return {status ? std::to_string(*status) : "-", budget.empty() ? "-" : utils::ForTerminal(budget)};
}

// One row per transaction, the one with the newest trace first; its trend
// has one point per series, that series' median.
void printProjectSummary(std::ostream& out, const Traces& newest) {
    utils::TextTable table(
        {"Transaction", "Traces", "Latest", "Median", "Trend"},
        {utils::Align::Left, utils::Align::Right, utils::Align::Right, utils::Align::Right, utils::Align::Left});
    for (const auto& traces : byTransaction(newest)) {
        std::vector<std::int64_t> trend;
        for (const auto& series : bySeries(traces)) {
            if (trend.size() == kTrendLength) break;
            if (const auto median = medianOf(series)) trend.push_back(*median);
        }
        std::reverse(trend.begin(), trend.end());
        table.AddRow({utils::ForTerminal(traces.front().Transaction), std::to_string(traces.size()),
                      milliseconds(traces.front().WallTime), milliseconds(medianOf(traces)), utils::BarChart(trend)});
    }
    out << table.Render() << "Latest trace: " << utils::ForTerminal(newest.front().Url) << "\n";
}

// One row per series that has traces of `transaction`, newest first; the
// outcome is the whole series', whatever transactions its runs made.
void printTransaction(std::ostream& out, const Traces& newest, const std::string& transaction, std::int64_t limit) {
    utils::TextTable table({"Recorded", "Runs", "Median", "Exit", "Budget", "Median trace"},
                           {utils::Align::Left, utils::Align::Right, utils::Align::Right, utils::Align::Right,
                            utils::Align::Left, utils::Align::Left});
    std::int64_t shown = 0;
    for (const auto& series : bySeries(newest)) {
        const Traces runs = ofTransaction(series, transaction);
        if (runs.empty()) continue;
        if (shown++ == limit) break;
        const auto median = medianOf(runs);
        const auto [status, budget] = outcomeOf(series);
        table.AddRow({runs.front().RecordedAt.empty() ? "-" : utils::ForTerminal(runs.front().RecordedAt),
                      std::to_string(runs.size()), milliseconds(median), status, budget,
                      utils::ForTerminal(medianTrace(runs, median).Url)});
    }
    out << table.Render();
}

// The history as the command shows it, or none when the file cannot be read
// (reported on standard error). Unreadable entries are left out with a
// warning, as are entries dated ahead (shown as undated).
std::optional<profiler::RunHistory> readHistory(Context& ctx) {
    const profiler::RunHistoryFile file(ctx.settings);
    profiler::HistoryReading reading = file.Read();
    if (reading.state == profiler::HistoryState::Malformed || reading.state == profiler::HistoryState::Unreadable) {
        // Reported, never repaired here: the file stays as it is for whoever
        // looks into it.
        ctx.err << fmt::format("Error: the run history {} cannot be read: {}\n", utils::ForTerminal(file.Path()),
                               utils::ForTerminal(reading.problem));
        return std::nullopt;
    }
    if (reading.state == profiler::HistoryState::SomeMalformed) {
        ctx.err << fmt::format("[Morvalen] WARNING: {} malformed entr{} of the run history left out: {}\n",
                               reading.skipped, reading.skipped == 1 ? "y" : "ies",
                               utils::ForTerminal(reading.problem));
    }
    std::size_t ahead = 0;
    const profiler::RecordedTrace* first = nullptr;
    for (const auto& [project, traces] : reading.history) {
        for (const auto& trace : traces) {
            if (!profiler::DatedAhead(trace, ctx.clock())) continue;
            if (ahead++ == 0) first = &trace;
        }
    }
    if (first != nullptr) {
        ctx.err << fmt::format(
            "[Morvalen] Warning: {} {} of the run history {} dated more than a day ahead ({}); sorted as undated\n",
            ahead, ahead == 1 ? "entry" : "entries", ahead == 1 ? "is" : "are", utils::ForTerminal(first->RecordedAt));
    }
    return std::move(reading.history);
}

// The projects asked for, with every known secret masked before anything is
// laid out, so a row with a masked name stays aligned.
profiler::RunHistory maskedSelection(Context& ctx, profiler::RunHistory history, const std::vector<std::string>& args) {
    if (!args.empty()) {
        auto found = history.find(args[0]);
        profiler::RunHistory one;
        if (found != history.end()) one.insert(history.extract(found));
        history = std::move(one);
    }
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    const utils::SecretMask mask(secrets);
    profiler::RunHistory masked;
    for (auto& [project, traces] : history) {
        for (auto& trace : traces) profiler::MaskSecretsIn(trace, mask);
        auto& entries = masked[mask.Apply(project)];
        if (entries.empty()) {
            entries = std::move(traces);
        } else {
            std::move(traces.begin(), traces.end(), std::back_inserter(entries));
        }
    }
    if (!args.empty() && masked.empty()) masked[utils::MaskSecrets(args[0], secrets)] = {};
    return masked;
}

// The traces as stored, newest first; nothing else on standard output.
void printJson(Context& ctx, profiler::RunHistory history, const HistoryOptions& options, bool oneProject) {
    for (auto& [project, traces] : history) {
        if (!options.transaction.empty()) traces = ofTransaction(std::move(traces), options.transaction);
        profiler::SortNewestFirst(traces, ctx.clock(),
                                  options.limitGiven ? static_cast<std::size_t>(options.limit) : SIZE_MAX);
    }
    if (!oneProject) std::erase_if(history, [](const auto& entry) { return entry.second.empty(); });
    ctx.out << utils::json::Write(utils::json::EncodeValue(history)) << "\n";
}

void printText(Context& ctx, profiler::RunHistory history, const HistoryOptions& options,
               const std::vector<std::string>& args) {
    std::erase_if(history, [&options](const auto& entry) {
        return std::none_of(entry.second.begin(), entry.second.end(), [&options](const auto& trace) {
            return options.transaction.empty() || trace.Transaction == options.transaction;
        });
    });
    if (history.empty()) {
        // Nothing profiled yet is no failure.
        ctx.out << (args.empty() ? std::string("no traces recorded")
                                 : "no traces recorded for " + utils::ForTerminal(args[0]))
                << (options.transaction.empty() ? "" : " of " + utils::ForTerminal(options.transaction)) << "\n";
        return;
    }
    bool first = true;
    for (const auto& [project, traces] : history) {
        ctx.out << (first ? "" : "\n") << utils::ForTerminal(project) << "\n";
        first = false;
        if (options.transaction.empty()) {
            printProjectSummary(ctx.out, newestFirst(traces, ctx.clock()));
        } else {
            printTransaction(ctx.out, newestFirst(traces, ctx.clock()), options.transaction, options.limit);
        }
    }
}

}  // namespace

cli::Status RunHistory(Context& ctx, const HistoryOptions& options, const std::vector<std::string>& args) {
    if (options.limit < 1 || options.limit > kMaxLimit) {
        return std::unexpected(cli::UsageError(cli::InvalidFlagValue(
            "limit", std::to_string(options.limit), fmt::format("must be between 1 and {}", kMaxLimit))));
    }
    auto history = readHistory(ctx);
    // No usage text: the command line was right.
    if (!history) return std::unexpected(cli::QuietFailure(cli::ExitStatus::Failure));
    profiler::RunHistory shown = maskedSelection(ctx, std::move(*history), args);
    if (options.format == "json") {
        printJson(ctx, std::move(shown), options, !args.empty());
    } else {
        printText(ctx, std::move(shown), options, args);
    }
    return {};
}

namespace {

std::vector<std::string> historyProjects(Context& ctx) {
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    std::vector<std::string> names;
    for (const auto& [project, traces] : profiler::RunHistoryFile(ctx.settings).Read().history) {
        if (!holdsSecret(project, secrets)) names.push_back(project);
    }
    return names;
}

std::vector<std::string> historyTransactions(Context& ctx, const std::string& project) {
    auto history = profiler::RunHistoryFile(ctx.settings).Read().history;
    auto found = history.find(project);
    if (found == history.end()) return {};
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto& trace : newestFirst(std::move(found->second), ctx.clock())) {
        if (seen.insert(trace.Transaction).second && !holdsSecret(trace.Transaction, secrets))
            names.push_back(trace.Transaction);
    }
    return names;
}

}  // namespace

cli::Command NewHistoryCmd(Context& ctx, const RunHook<HistoryOptions>& run) {
    auto options = std::make_shared<HistoryOptions>();
    cli::Command historyCmd("history [flags] [project]", "Show the traces recorded by earlier runs");
    historyCmd.longHelp = kHistoryLong;
    historyCmd.argRule = cli::ArgRule::AtMost(1);
    cli::FlagSet& flags = historyCmd.flags;
    flags.Bind(&options->transaction, "transaction", 0, "Show the series of this transaction, newest first");
    flags.Bind(&options->limit, "limit", 0, "Show at most this many series in text, traces in JSON (1 to 100)");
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
        return cli::OneLineFailures(run ? run(*options, inv.args) : RunHistory(ctx, *options, inv.args));
    };
    return historyCmd;
}

}  // namespace morvalen::commands
