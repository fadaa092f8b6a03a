/*
 * Attaches the generated help, completion and version parts to a command tree, then runs one
 * command line against it. AddGeneratedCommands has to come before Run, because Run reads the help
 * and version values that addHelpFlags binds. Run finds the command, parses its flags, answers
 * help and version requests, checks arguments and flag groups, and only then calls the handler,
 * whose status becomes the exit status.
 */
#include "cli/program.hpp"

#include "cli/completion.hpp"
#include "cli/help.hpp"
#include "utils/strings.hpp"

namespace morvalen::cli {

namespace {

void addHelpFlags(Command& command) {
    // A command that already has a flag of this name keeps it; binding happens only where Find
    // comes back empty.
    if (!command.flags.Find("help"))
        command.flags.Bind(command.helpRequested.get(), "help", 'h', "help for " + command.Name());
    if (!command.version.empty() && !command.flags.Find("version"))
        command.flags.Bind(command.versionRequested.get(), "version", 0, "version for " + command.Name());
    for (const auto& child : command.Children()) addHelpFlags(*child);
}

Command helpCommand(Command& root, std::ostream& out) {
    Command help("help [command]", "Help about any command");
    help.longHelp = "Help provides help for any command in the application.\nSimply type " + root.Name() +
                    " help [path to command] for full details.";
    // Holds root and out by reference, so both must outlive the command and root must stay at its
    // address. An unknown topic still returns success, so Run ends with 0.
    help.handler = [&root, &out](const Invocation& inv) -> Status {
        auto [target, rest] = root.Find(inv.args);
        if (!rest.empty()) {
            out << "Unknown help topic " << utils::Quote(utils::Join(inv.args, " ")) << "\n" << UsageText(root);
            return {};
        }
        out << HelpText(*target);
        return {};
    };
    help.completeArgs = [&root](const Invocation& inv, const std::string&) {
        Completion completion{{}, {}, kDirectiveNoFileComp};
        auto [target, rest] = root.Find(inv.args);
        // Words left over mean the typed path names no command, so there is nothing to offer.
        if (!rest.empty()) return completion;
        for (const auto* child : target->SortedChildren()) {
            if (!child->hidden && child->Name() != "help") completion.candidates.push_back(child->Name());
        }
        return completion;
    };
    return help;
}

void printError(const Command& command, const std::string& text, std::ostream& err) {
    err << "Error: " << text << "\n" << UsageText(command) << "\n";
}

// The reason on the line of "Error:", its own line breaks made blanks.
void printOneLine(const std::string& text, std::ostream& err) {
    // "a\n\nb" becomes "a b": the second break finds a blank already there. Leading breaks are
    // dropped, and TrimRight removes a trailing one.
    std::string line;
    for (const char c : text) {
        if (c != '\n') {
            line += c;
        } else if (!line.empty() && line.back() != ' ') {
            line += ' ';
        }
    }
    err << "Error: " << utils::TrimRight(line) << "\n";
}

}  // namespace

void AddGeneratedCommands(Command& root, std::ostream& out) {
    root.Add(helpCommand(root, out));
    AddCompletionCommands(root, out);
    // Comes last so that the walk down the tree also reaches the commands just attached.
    addHelpFlags(root);
}

int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto [command, rest] = root.Find(args);

    std::vector<std::string> positional;
    // Such a command gets its words untouched, "--help" included, and skips the help and version
    // answers below.
    if (command->disableFlagParsing) {
        positional = rest;
    } else {
        auto parsed = command->flags.Parse(rest, command->interspersed);
        if (!parsed) {
            printError(*command, parsed.error(), err);
            return 1;
        }
        positional = std::move(*parsed);
        // Answered before the argument and flag group checks, so --help works on a line that lacks
        // required arguments.
        if (*command->helpRequested) {
            out << HelpText(*command);
            return 0;
        }
        if (*command->versionRequested) {
            out << command->version << "\n";
            return 0;
        }
    }
    if (!command->Runnable()) {
        out << HelpText(*command);
        return 0;
    }
    if (auto failure = command->argRule.Check(*command, positional)) {
        printError(*command, *failure, err);
        return 1;
    }
    if (auto failure = command->CheckFlagGroups()) {
        printError(*command, *failure, err);
        return 1;
    }
    Status status = command->handler(Invocation{*command, positional, command->flags});
    if (status) return 0;
    // A quiet failure has already told its reason; just the exit status is passed on.
    if (status.error().quiet) return status.error().ExitCode();
    if (status.error().oneLine) {
        printOneLine(status.error().Text(), err);
    } else {
        printError(*command, status.error().Text(), err);
    }
    return status.error().ExitCode();
}

}  // namespace morvalen::cli
