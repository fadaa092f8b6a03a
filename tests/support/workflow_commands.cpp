/*
 * Splits a log into lines, trims each one and turns those that hold a workflow command into
 * records, in log order. One optional token is the only state carried from line to line: while it
 * is set, lines are not parsed but just compared with the closing fence. Trimming comes first
 * because both the `::` prefix test and the fence comparison need the bare line.
 */
#include "support/workflow_commands.hpp"

#include <algorithm>
#include <optional>

namespace morvalen::testing {

namespace {

// The runner trims what .NET calls white space; as UTF-8, the ASCII ones and
// the common wider ones.
std::string_view trimmed(std::string_view line) {
    static constexpr std::string_view kWide[] = {"\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                                 "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                                 "\u2029", "\u202f", "\u205f", "\u3000", "\u0085"};
    // Works from one end until a pass removes nothing, since ASCII and wider spaces may be mixed.
    // Wider ones are matched as whole UTF-8 sequences, so no character is cut in half.
    const auto strip = [](std::string_view& text, bool front) {
        for (bool again = true; again && !text.empty();) {
            again = false;
            const char c = front ? text.front() : text.back();
            // The range from tab to carriage return lets a log with CRLF line ends still match its
            // fences exactly.
            if (c == ' ' || (c >= '\t' && c <= '\r')) {
                front ? text.remove_prefix(1) : text.remove_suffix(1);
                again = true;
                continue;
            }
            for (const auto wide : kWide) {
                if (front ? text.starts_with(wide) : text.ends_with(wide)) {
                    front ? text.remove_prefix(wide.size()) : text.remove_suffix(wide.size());
                    again = true;
                    break;
                }
            }
        }
    };
    strip(line, true);
    strip(line, false);
    return line;
}

// The `::` form wins; a line without a closing `::` still gets the `##[` search. `::error
// title=x::msg` gives name `error`, properties `title=x` and data `msg`.
std::optional<WorkflowCommand> commandOf(std::string_view line) {
    if (line.starts_with("::")) {
        const std::size_t end = line.find("::", 2);
        // `end > 2` turns away `::::`, which has no name.
        if (end != std::string_view::npos && end > 2) {
            const std::string_view head = line.substr(2, end - 2);
            const std::size_t space = head.find(' ');
            return WorkflowCommand{
                .name = std::string(head.substr(0, space)),
                .properties = space == std::string_view::npos ? "" : std::string(head.substr(space + 1)),
                .data = std::string(line.substr(end + 2))};
        }
    }
    if (const std::size_t start = line.find("##["); start != std::string_view::npos) {
        const std::size_t close = line.find(']', start);
        if (close != std::string_view::npos) {
            const std::string_view head = line.substr(start + 3, close - start - 3);
            const std::size_t end = head.find_first_of(" ;");
            return WorkflowCommand{.name = std::string(head.substr(0, end)),
                                   .properties = end == std::string_view::npos ? "" : std::string(head.substr(end + 1)),
                                   .data = std::string(line.substr(close + 1)),
                                   .legacy = true};
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<WorkflowCommand> WorkflowCommandsOf(std::string_view log) {
    std::vector<WorkflowCommand> commands;
    std::optional<std::string> stoppedBy;
    for (std::size_t at = 0; at < log.size();) {
        // Without a final newline `find` gives npos, so the minimum ends the last line at the
        // log's end.
        const std::size_t end = std::min(log.find('\n', at), log.size());
        const std::string_view line = trimmed(log.substr(at, end - at));
        at = end + 1;
        if (stoppedBy) {
            if (line == "::" + *stoppedBy + "::") {
                commands.push_back({.name = *stoppedBy});
                stoppedBy.reset();
            }
            continue;
        }
        auto command = commandOf(line);
        if (!command) continue;
        // The token is copied before the command is moved from; an empty one stops nothing.
        if (command->name == "stop-commands" && !command->data.empty()) stoppedBy = command->data;
        commands.push_back(std::move(*command));
    }
    return commands;
}

}  // namespace morvalen::testing
