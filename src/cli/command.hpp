#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "cli/flags.hpp"

namespace morvalen::cli {

class Command;

// What a handler or a completion callback receives: the command that runs,
// its positional arguments and its parsed flags.
struct Invocation {
    const Command& command;
    const std::vector<std::string>& args;
    const FlagSet& flags;
};

// Completion directives understood by the generated shell scripts.
enum CompletionDirective : unsigned {
    kDirectiveDefault = 0,     // the shell may fall back to file names
    kDirectiveError = 1,       // nothing to complete
    kDirectiveNoSpace = 2,     // no blank after the completed word
    kDirectiveNoFileComp = 4,  // never fall back to file names
    kDirectiveCommands = 8,    // the shell adds the names of the commands it can run
    kDirectiveJsonFiles = 16,  // the shell offers *.json files (and directories) first
    kDirectiveYamlFiles = 32,  // the shell offers *.yaml and *.yml files (and directories) first
};

struct Completion {
    std::vector<std::string> candidates;
    std::vector<std::string> hints;  // shown by the shell, never inserted
    unsigned directive = kDirectiveDefault;
};

using Handler = std::function<Status(const Invocation&)>;
using Completer = std::function<Completion(const Invocation&, const std::string& toComplete)>;

// How many positional arguments a command accepts, with the messages users know.
struct ArgRule {
    enum class Kind { Any, None, Exactly, AtMost, Between } kind = Kind::Any;
    int min = 0;
    int max = 0;

    static ArgRule Any() { return {}; }
    static ArgRule None() { return {Kind::None, 0, 0}; }
    static ArgRule Exactly(int n) { return {Kind::Exactly, n, n}; }
    static ArgRule AtMost(int n) { return {Kind::AtMost, 0, n}; }
    static ArgRule Between(int lo, int hi) { return {Kind::Between, lo, hi}; }

    [[nodiscard]] std::optional<std::string> Check(const Command& command, const std::vector<std::string>& args) const;
};

// What a command is, apart from its place in the tree.
struct CommandDefinition {
    std::string use;
    std::string shortHelp;
    std::string longHelp;
    std::vector<std::string> aliases;
    ArgRule argRule = ArgRule::Any();
    Handler handler;           // empty for groups, which show their help
    bool interspersed = true;  // false: flag parsing stops at the first positional argument
    bool hidden = false;
    bool disableFlagParsing = false;
    FlagSet flags;
    // The -h/--help flag every command gets, bound here; shared so that the
    // binding survives moving the command.
    std::shared_ptr<bool> helpRequested = std::make_shared<bool>(false);
    // When set (on the root), a --version flag prints it, as the version command does.
    std::string version;
    std::shared_ptr<bool> versionRequested = std::make_shared<bool>(false);
    std::vector<std::vector<std::string>> exclusiveFlagGroups;
    Completer completeArgs;
    std::map<std::string, Completer> completeFlagValues;
};

class Command : public CommandDefinition {
public:
    Command() = default;
    Command(std::string useLine, std::string shortText) {
        use = std::move(useLine);
        shortHelp = std::move(shortText);
    }
    // A moved command takes its children along; they are told its new address.
    Command(Command&& other) noexcept;
    Command& operator=(Command&& other) noexcept;

    Command& Add(std::unique_ptr<Command> child);
    Command& Add(Command child) { return Add(std::make_unique<Command>(std::move(child))); }

    [[nodiscard]] std::string Name() const;
    [[nodiscard]] std::string Path() const;
    [[nodiscard]] const Command* Parent() const { return parent_; }
    [[nodiscard]] bool Runnable() const { return static_cast<bool>(handler); }
    [[nodiscard]] bool HasAvailableChildren() const;

    [[nodiscard]] const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
    // Children sorted by name, as help lists them.
    [[nodiscard]] std::vector<const Command*> SortedChildren() const;
    [[nodiscard]] Command* FindChild(std::string_view word) const;

    // The deepest command named by the leading words of `args`, and the
    // arguments left once those words are removed. A flag word before a
    // subcommand's name is judged by the flags of the command found so far
    // (FlagSet::TakesNextWord); "--" ends the search.
    std::pair<Command*, std::vector<std::string>> Find(const std::vector<std::string>& args);

    // Checks the exclusive flag groups after parsing.
    [[nodiscard]] std::optional<std::string> CheckFlagGroups() const;
    // Whether `name` is in an exclusive group one of whose other flags was given.
    [[nodiscard]] bool ExcludedByGroup(std::string_view name) const;

private:
    std::vector<std::unique_ptr<Command>> children_;
    Command* parent_ = nullptr;
};

}  // namespace morvalen::cli
