/*
 * Shows the local run history as text tables or JSON, and offers its project and transaction names
 * for shell completion. RunHistory checks the limit, reads the file, selects and masks the
 * entries, and only then hands them to the JSON or the text printer, so neither printer handles
 * unmasked entries. The text helpers expect traces sorted newest first: grouping by series, the
 * "Latest" column and the trend all take their order from the list they get. Problems with the
 * file go to standard error, which keeps standard output for the data.
 */
#include "commands/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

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

// The highest --limit that RunHistory accepts. The flag's help text spells out the same range as
// plain text, so the two have to change together.
constexpr std::int64_t kMaxLimit = 100;
// The trend shows at most this many of a transaction's newest series.
constexpr std::size_t kTrendLength = 20;

using Traces = std::vector<profiler::RecordedTrace>;

// Takes its argument by value, so a caller can pass a const list and get a sorted copy while the
// original keeps its order.
Traces newestFirst(Traces traces) {
    profiler::SortNewestFirst(traces);
    return traces;
}

// Removes in place without reordering, so a list that was newest first still is.
Traces ofTransaction(Traces traces, const std::string& transaction) {
    std::erase_if(traces, [&transaction](const auto& trace) { return trace.Transaction != transaction; });
    return traces;
}

// Whether `text` holds a secret: such a name is never offered for completion,
// as it would only show masked.
bool holdsSecret(const std::string& text, const std::vector<std::string>& secrets) {
    return utils::MaskSecrets(text, secrets) != text;
}

std::string milliseconds(std::int64_t value) { return fmt::format("{} ms", value); }

// The entries of one invocation: those sharing a series id, each entry
// without one alone. Takes entries newest first and keeps that order, within
// and between the groups (a group is as new as its newest entry).
std::vector<Traces> bySeries(const Traces& newest) {
    std::vector<Traces> groups;
    // Maps a series id to its index in `groups`. An index stays valid when push_back reallocates
    // the vector, where a pointer or reference to a group would not.
    std::map<std::string, std::size_t> groupOf;
    for (const auto& trace : newest) {
        if (!trace.Series.empty()) {
            // groups.size() is the index the new group gets if the id is new, since the push_back
            // below follows at once. Entries with the ids A, none, B, A give the groups {A, A},
            // {none}, {B}: the last A finds index 0 and joins the first group.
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

std::vector<std::int64_t> totalsOf(const Traces& traces) {
    std::vector<std::int64_t> totals;
    totals.reserve(traces.size());
    for (const auto& trace : traces) totals.push_back(trace.WallTime);
    return totals;
}

// The first trace in run order (oldest first) whose total is the median.
const profiler::RecordedTrace& medianTrace(const Traces& newest) {
    // Needs at least one trace; printTransaction skips empty selections before it calls this.
    // Searching from the back makes the oldest match win: for totals of 200, 300 and 200 ms,
    // newest first, the median is 200 and the last entry is returned, not the first.
    const std::int64_t median = utils::Median(totalsOf(newest));
    const auto found =
        std::find_if(newest.rbegin(), newest.rend(), [median](const auto& trace) { return trace.WallTime == median; });
    return *found;
}

// The series' exit status (a run that did not end with 0 ends its series) and
// budget verdict, "-" where its entries do not say: older files, plain runs.
std::pair<std::string, std::string> outcomeOf(const Traces& series) {
    std::optional<std::int64_t> status;
    std::string budget;
    for (const auto& trace : series) {
        // A status of 0 gives way to a later entry's status, but a non-zero one stays: 0, 0, 3
        // yields 3, and so does 3, 0, 0. Entries without a status change nothing.
        if (trace.ExitStatus && (!status || *status == 0)) status = trace.ExitStatus;
        // The first non-empty verdict wins, which is the newest one, as the entries come newest
        // first.
        if (budget.empty()) budget = trace.Budget;
    }
    return {status ? std::to_string(*status) : "-", budget.empty() ? "-" : utils::ForTerminal(budget)};
}

// One row per transaction, the one with the newest trace first; its trend
// has one point per series, that series' median.
void printProjectSummary(std::ostream& out, const Traces& newest) {
    // Distinct transactions in order of first appearance. As the traces are newest first, the
    // transaction with the newest trace leads the table. A map would sort by name instead.
    std::vector<std::string> order;
    for (const auto& trace : newest) {
        if (std::find(order.begin(), order.end(), trace.Transaction) == order.end()) order.push_back(trace.Transaction);
    }
    utils::TextTable table(
        {"Transaction", "Traces", "Latest", "Median", "Trend"},
        {utils::Align::Left, utils::Align::Right, utils::Align::Right, utils::Align::Right, utils::Align::Left});
    for (const auto& transaction : order) {
        const Traces traces = ofTransaction(newest, transaction);
        std::vector<std::int64_t> trend;
        for (const auto& series : bySeries(traces)) {
            // The series come newest first, so stopping here drops the oldest: of 25 series, the
            // 20 newest remain.
            if (trend.size() == kTrendLength) break;
            trend.push_back(utils::Median(totalsOf(series)));
        }
        // Collected newest first, but the chart reads from oldest to newest.
        std::reverse(trend.begin(), trend.end());
        // "Latest" is the front trace, because filtering kept the newest-first order. "Median" is
        // taken over all single traces of the transaction, not over the per-series medians that
        // make up the trend.
        table.AddRow({utils::ForTerminal(transaction), std::to_string(traces.size()),
                      milliseconds(traces.front().WallTime), milliseconds(utils::Median(totalsOf(traces))),
                      utils::BarChart(trend)});
    }
    // front() needs a non-empty list, which printText ensures by dropping projects without traces
    // first.
    out << table.Render() << "Latest trace: " << utils::ForTerminal(newest.front().Url) << "\n";
}

// One row per series that has traces of `transaction`, newest first; the
// outcome is the whole series', whatever transactions its runs made.
void printTransaction(std::ostream& out, const Traces& newest, const std::string& transaction, std::int64_t limit) {
    utils::TextTable table({"Recorded", "Runs", "Median", "Exit", "Budget", "Median trace"},
                           {utils::Align::Left, utils::Align::Right, utils::Align::Right, utils::Align::Right,
                            utils::Align::Left, utils::Align::Left});
    std::int64_t shown = 0;
    // Grouping comes before filtering by transaction, so that outcomeOf still sees the whole
    // series. Filtering first would lose an exit status or budget that only a run of another
    // transaction carries.
    for (const auto& series : bySeries(newest)) {
        const Traces runs = ofTransaction(series, transaction);
        if (runs.empty()) continue;
        // Counted after the empty check, so series without this transaction do not use up the
        // limit. With a limit of 2, the third matching series finds `shown` at 2 and ends the
        // loop.
        if (shown++ == limit) break;
        const auto& median = medianTrace(runs);
        const auto [status, budget] = outcomeOf(series);
        // The time shown is that of the newest matching run in the series.
        table.AddRow({runs.front().RecordedAt.empty() ? "-" : utils::ForTerminal(runs.front().RecordedAt),
                      std::to_string(runs.size()), milliseconds(median.WallTime), status, budget,
                      utils::ForTerminal(median.Url)});
    }
    out << table.Render();
}

// The history as the command shows it, or none when the file cannot be read
// (reported on standard error). Malformed entries are left out with a warning.
std::optional<profiler::RunHistory> readHistory(Context& ctx) {
    profiler::HistoryReading reading = profiler::RunHistoryFile(ctx.settings).Read();
    if (reading.state == profiler::HistoryState::Malformed || reading.state == profiler::HistoryState::Unreadable) {
        // Reported, never repaired here: the file stays as it is for whoever
        // looks into it.
        ctx.err << fmt::format("Error: the run history {} cannot be read: {}\n",
                               utils::ForTerminal(profiler::RunHistoryFile(ctx.settings).Path()),
                               utils::ForTerminal(reading.problem));
        return std::nullopt;
    }
    // Only a warning: the readable entries are still returned. It goes to standard error, so JSON
    // output remains parseable.
    if (reading.state == profiler::HistoryState::SomeMalformed) {
        ctx.err << fmt::format("[Morvalen] WARNING: {} malformed entr{} of the run history left out: {}\n",
                               reading.skipped, reading.skipped == 1 ? "y" : "ies",
                               utils::ForTerminal(reading.problem));
    }
    return std::move(reading.history);
}

// The projects asked for, with every known secret masked before anything is
// laid out, so a row with a masked name stays aligned.
profiler::RunHistory maskedSelection(Context& ctx, profiler::RunHistory history, const std::vector<std::string>& args) {
    if (!args.empty()) {
        // The lookup uses the project name as typed, before masking, because the keys of the
        // history are still unmasked at this point. An unknown project leaves the selection empty.
        auto found = history.find(args[0]);
        profiler::RunHistory one;
        if (found != history.end()) one.insert(*found);
        history = std::move(one);
    }
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    profiler::RunHistory masked;
    for (auto& [project, traces] : history) {
        for (auto& trace : traces) {
            profiler::MaskSecretsIn(trace, secrets);
            trace.Budget = utils::MaskSecrets(trace.Budget, secrets);
            trace.Series = utils::MaskSecrets(trace.Series, secrets);
        }
        // Two project names can become equal once masked, so entries are appended to whatever the
        // key already holds instead of replacing it. The combined list is no longer in time order,
        // and the printers sort it again.
        auto& entries = masked[utils::MaskSecrets(project, secrets)];
        entries.insert(entries.end(), traces.begin(), traces.end());
    }
    // Keeps a requested project without history as a key with an empty list, so the JSON output
    // still names it.
    if (!args.empty() && masked.empty()) masked[utils::MaskSecrets(args[0], secrets)] = {};
    return masked;
}

// The traces as stored, newest first; nothing else on standard output.
void printJson(Context& ctx, profiler::RunHistory history, const HistoryOptions& options, bool oneProject) {
    for (auto& [project, traces] : history) {
        if (!options.transaction.empty()) traces = ofTransaction(std::move(traces), options.transaction);
        // The limit applies after the transaction filter, and only if it was given; otherwise
        // SIZE_MAX leaves the list whole. The cast cannot wrap, since RunHistory has already
        // refused values below 1.
        profiler::SortNewestFirst(traces, options.limitGiven ? static_cast<std::size_t>(options.limit) : SIZE_MAX);
    }
    // Across all projects, those left without traces are dropped. A project asked for by name
    // stays, with an empty list.
    if (!oneProject) std::erase_if(history, [](const auto& entry) { return entry.second.empty(); });
    ctx.out << utils::json::Write(utils::json::EncodeValue(history), utils::json::C1Controls::Escaped) << "\n";
}

void printText(Context& ctx, profiler::RunHistory history, const HistoryOptions& options,
               const std::vector<std::string>& args) {
    // none_of is true for an empty list, so this drops projects without any traces as well as
    // those without the requested transaction. The table functions rely on it, as they read the
    // front entry.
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
            // The summary covers all traces of the project; the limit applies only to the series
            // table below.
            printProjectSummary(ctx.out, newestFirst(traces));
        } else {
            printTransaction(ctx.out, newestFirst(traces), options.transaction, options.limit);
        }
    }
}

}  // namespace

cli::Status RunHistory(Context& ctx, const HistoryOptions& options, const std::vector<std::string>& args) {
    // Checked before the file is read, so a bad limit fails the same way whatever the history
    // holds.
    if (options.limit < 1 || options.limit > kMaxLimit) {
        return std::unexpected(cli::PlainError(fmt::format(
            "invalid argument \"{}\" for \"--limit\" flag: must be between 1 and {}", options.limit, kMaxLimit)));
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

// Completion candidates only: the state of the reading is not looked at, so a problem with the
// file is not reported here.
std::vector<std::string> historyProjects(Context& ctx) {
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    std::vector<std::string> names;
    for (const auto& [project, traces] : profiler::RunHistoryFile(ctx.settings).Read().history) {
        if (!holdsSecret(project, secrets)) names.push_back(project);
    }
    return names;
}

std::vector<std::string> historyTransactions(Context& ctx, const std::string& project) {
    const auto history = profiler::RunHistoryFile(ctx.settings).Read().history;
    auto found = history.find(project);
    if (found == history.end()) return {};
    const std::vector<std::string> secrets = ctx.settings.KnownSecrets(profiler::StoredToken::Read);
    std::vector<std::string> names;
    // Candidates come with the most recently used transaction first, each name once.
    for (const auto& trace : newestFirst(found->second)) {
        if (std::find(names.begin(), names.end(), trace.Transaction) == names.end() &&
            !holdsSecret(trace.Transaction, secrets))
            names.push_back(trace.Transaction);
    }
    return names;
}

}  // namespace

cli::Command NewHistoryCmd(Context& ctx, const RunHook<HistoryOptions>& run) {
    // Shared ownership keeps the options alive after this function returns: the flags write
    // through raw pointers into them, and the handler holds a copy of the pointer. `ctx` is
    // captured by reference and must outlive the command.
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
    // Transaction names are looked up within one project, so nothing is offered until the project
    // argument has been typed.
    historyCmd.completeFlagValues["transaction"] = [&ctx](const cli::Invocation& inv, const std::string&) {
        cli::Completion completion{{}, {}, cli::kDirectiveNoFileComp};
        if (!inv.args.empty()) completion.candidates = historyTransactions(ctx, inv.args[0]);
        return completion;
    };
    historyCmd.handler = [&ctx, options, run](const cli::Invocation& inv) {
        // Set before either path runs, so a hook sees it too. The value alone cannot tell a typed
        // "--limit 20" from the default of 20.
        options->limitGiven = inv.flags.Changed("limit");
        return run ? run(*options, inv.args) : RunHistory(ctx, *options, inv.args);
    };
    return historyCmd;
}

}  // namespace morvalen::commands
