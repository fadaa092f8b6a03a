/*
 * Builds the help text of a command from its fields and returns it as a string, so the caller
 * picks the stream. HelpText puts the description above UsageText, which adds the sections that
 * apply and takes its flag table from FlagUsages. That table needs two passes, since the column
 * width is known only once the last flag is formatted. Nothing here changes the command or keeps
 * state between calls.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "utils/strings.hpp"

namespace morvalen::cli {

namespace {

constexpr std::size_t kMinNamePadding = 11;

std::string useLine(const Command& command) {
    std::string line = command.Parent() ? command.Parent()->Path() + " " + command.use : command.use;
    // A use text that places [flags] itself keeps its own order; "help [command]" gets it at the
    // end.
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

std::string typeName(FlagType type) {
    switch (type) {
        case FlagType::Bool: return "";
        case FlagType::Int: return "int";
        case FlagType::String: return "string";
        case FlagType::StringList: return "stringArray";
    }
    return "";
}

// Decides whether FlagUsages leaves out "(default ...)": an int default of "0" is left out, "20"
// is shown.
bool isZeroDefault(const Flag& flag) {
    switch (flag.type) {
        case FlagType::Bool: return flag.defaultValue == "false" || flag.defaultValue.empty();
        case FlagType::Int: return flag.defaultValue == "0" || flag.defaultValue.empty();
        case FlagType::String:
        case FlagType::StringList: return flag.defaultValue.empty();
    }
    return true;
}

// The name of a flag's value and its usage without quotes: a word in
// backquotes names the value ("write it to this `file`" gives "--out file");
// else the flag's type names it.
std::pair<std::string, std::string> valueNameAndUsage(const Flag& flag) {
    const auto open = flag.usage.find('`');
    const auto close = open == std::string::npos ? std::string::npos : flag.usage.find('`', open + 1);
    // A lone backquote is plain text: the usage stays as written and the type names the value.
    if (close == std::string::npos) return {typeName(flag.type), flag.usage};
    // In "this `file`" the quotes are at 5 and 10, so substr(6, 4) gives "file".
    return {flag.usage.substr(open + 1, close - open - 1), UnquotedUsage(flag)};
}

}  // namespace

std::string UnquotedUsage(const Flag& flag) {
    const auto open = flag.usage.find('`');
    const auto close = open == std::string::npos ? std::string::npos : flag.usage.find('`', open + 1);
    if (close == std::string::npos) return flag.usage;
    std::string usage = flag.usage;
    // The later quote goes first; erasing the earlier one would shift the position held in close.
    usage.erase(close, 1);
    usage.erase(open, 1);
    return usage;
}

std::string FlagUsages(const FlagSet& flags) {
    std::vector<Flag> sorted = flags.All();
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t width = 0;
    for (const auto& flag : sorted) {
        // Both prefixes are eight characters long, so long names line up with or without a
        // shorthand; a zero shorthand means none.
        std::string left = flag.shorthand ? fmt::format("  -{}, --{}", flag.shorthand, flag.name)
                                          : fmt::format("      --{}", flag.name);
        auto [valueName, right] = valueNameAndUsage(flag);
        if (!valueName.empty()) left += " " + valueName;
        if (!isZeroDefault(flag)) {
            right += flag.type == FlagType::String ? fmt::format(" (default {})", utils::Quote(flag.defaultValue))
                                                   : fmt::format(" (default {})", flag.defaultValue);
        }
        // Must stay above the move into rows, which may leave left empty.
        width = std::max(width, left.size());
        rows.emplace_back(std::move(left), std::move(right));
    }
    std::string out;
    for (const auto& [left, right] : rows) {
        // width is the longest left part, so the unsigned subtraction cannot wrap. With width 20,
        // a left part of 12 gets 11 blanks and its usage starts after 23 characters.
        out.append(left).append(width - left.size() + 3, ' ').append(right).append("\n");
    }
    return out;
}

std::string UsageText(const Command& command) {
    std::string out = "Usage:";
    if (command.Runnable()) out += "\n  " + useLine(command);
    if (command.HasAvailableChildren()) out += "\n  " + command.Path() + " [command]";
    if (!command.aliases.empty()) {
        out += "\n\nAliases:\n  " + command.Name();
        for (const auto& alias : command.aliases) out += ", " + alias;
    }
    if (command.HasAvailableChildren()) {
        // Names of up to 11 characters share one column; a visible name of 14 widens it to 14.
        // Hidden children are skipped here too, so they leave no unexplained gap.
        std::size_t padding = kMinNamePadding;
        for (const auto* child : command.SortedChildren()) {
            if (!child->hidden) padding = std::max(padding, child->Name().size());
        }
        out += "\n\nAvailable Commands:";
        for (const auto* child : command.SortedChildren()) {
            if (child->hidden) continue;
            out += fmt::format("\n  {:<{}} {}", child->Name(), padding, child->shortHelp);
        }
    }
    if (!command.flags.All().empty()) {
        // FlagUsages ends in a line break; trimming it leaves the spacing to the next section or
        // to the final line break.
        out += "\n\nFlags:\n" + utils::TrimRight(FlagUsages(command.flags));
    }
    if (command.HasAvailableChildren()) {
        out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", command.Path());
    }
    return out + "\n";
}

std::string HelpText(const Command& command) {
    const std::string& text = command.longHelp.empty() ? command.shortHelp : command.longHelp;
    return utils::TrimRight(text) + "\n\n" + UsageText(command);
}

}  // namespace morvalen::cli
