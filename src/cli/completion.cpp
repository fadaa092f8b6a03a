/*
 * Answers a shell's request for completions and prints the shell scripts that send it. A script
 * calls the program back with the words typed so far; the hidden command's handler passes them to
 * Complete, which finds the command they name, parses the words before the cursor and picks one
 * source: a flag's value, flag names, subcommands or the command's own completer. FormatCompletion
 * writes the answer as lines, which the script reads back with the directive last, so the two
 * sides must change together. AddCompletionCommands ties this to the command tree and must run
 * once the root has its name.
 */
#include "cli/completion.hpp"

#include <fmt/format.h>

#include "cli/help.hpp"

#include <string_view>

namespace morvalen::cli {

namespace {

// The flag of `word` whose value is the next word, if any.
const Flag* flagAwaitingValue(const FlagSet& flags, const std::string& word) {
    auto split = flags.SplitFlagWord(word);
    if (!split || !*split || !(*split)->valueInNextWord) return nullptr;
    // One word can carry several settings; the value in the next word belongs to the last of them.
    return (*split)->settings.back().flag;
}

// Whether "--" among `words` (and not as a flag's value) has ended the flags.
bool flagsEnded(const FlagSet& flags, const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--") return true;
        // Stepping over a value keeps a "--" given as one from counting: with --x taking a value,
        // "--x --" returns false.
        if (flags.TakesNextWord(words[i])) ++i;
    }
    return false;
}

// Offers the values of one flag: the completer registered under its name comes first, then its
// fixed choices. toComplete is only the value part; prefix is what the typed word holds before it.
// It is put back on each candidate because the bash script keeps only candidates that begin with
// the whole word typed.
Completion completeFlagValue(Command& command, const Flag& flag, const std::vector<std::string>& args,
                             const std::string& toComplete, const std::string& prefix) {
    auto completer = command.completeFlagValues.find(flag.name);
    Completion completion;
    if (completer != command.completeFlagValues.end()) {
        completion = completer->second(Invocation{command, args, command.flags}, toComplete);
    } else if (!flag.choices.empty()) {
        completion = {flag.choices, {}, kDirectiveNoFileComp};
    } else {
        // The zero directive of an empty Completion lets the shell fall back to file names.
        return {};
    }
    for (auto& candidate : completion.candidates) candidate.insert(0, prefix);
    return completion;
}

// "-" matches both spellings of a flag, "--f" only long names and "-f" only the shorthand f. The
// usage follows a tab, which the bash and zsh scripts cut off and fish shows as a description.
Completion completeFlagNames(const Command& command, const std::string& toComplete) {
    Completion completion{{}, {}, kDirectiveNoFileComp};
    for (const auto& flag : command.flags.All()) {
        // A flag given already, or excluded by one given, would only make the line fail.
        if (command.flags.Changed(flag.name) || command.ExcludedByGroup(flag.name)) continue;
        std::string name = "--" + flag.name;
        if (name.starts_with(toComplete)) completion.candidates.push_back(name + "\t" + UnquotedUsage(flag));
        if (flag.shorthand != 0 && !toComplete.starts_with("--")) {
            std::string shorthand = std::string("-") + flag.shorthand;
            if (shorthand.starts_with(toComplete))
                completion.candidates.push_back(shorthand + "\t" + UnquotedUsage(flag));
        }
    }
    return completion;
}

}  // namespace

// The last word is the one under the cursor, empty when a new word is begun. The order of the
// steps matters: the command decides which flags exist, the words before the cursor are parsed
// next so that Changed and the completers see them, and only then is the last word classified.
Completion Complete(Command& root, const std::vector<std::string>& words) {
    if (words.empty()) return {};
    const std::string& toComplete = words.back();
    // The unfinished word is left out, so it can neither select a subcommand nor make the parse
    // fail.
    std::vector<std::string> typed(words.begin(), words.end() - 1);

    auto [command, rest] = root.Find(typed);
    if (command->disableFlagParsing) return {};

    // After "--" every word is an argument, flag-like or not.
    const bool ended = flagsEnded(command->flags, rest);
    // A value for the flag just before the cursor, or glued to it with "=".
    const Flag* pending = rest.empty() || ended ? nullptr : flagAwaitingValue(command->flags, rest.back());
    // The flag's value is still being typed; left in, the flag would reach Parse with nothing
    // after it.
    if (pending != nullptr) rest.pop_back();

    auto parsed = command->flags.Parse(rest, command->interspersed);
    // Each of the three scripts stops on this bit and offers nothing, not even file names.
    if (!parsed) return {{}, {}, kDirectiveError};
    const std::vector<std::string>& positional = *parsed;
    // Without interspersed, a word starting with '-' after the first positional argument is an
    // ordinary argument.
    const bool flagsAllowed = (command->interspersed || positional.empty()) && !ended;

    if (pending != nullptr && flagsAllowed) return completeFlagValue(*command, *pending, positional, toComplete, "");
    if (flagsAllowed && toComplete.starts_with("--") && toComplete.find('=') != std::string::npos) {
        // For "--format=js" eq is 8: the flag's name is the 6 characters from index 2, the value
        // to complete is "js" and the prefix "--format=".
        auto eq = toComplete.find('=');
        const Flag* flag = command->flags.Find(std::string_view(toComplete).substr(2, eq - 2));
        if (flag == nullptr) return {{}, {}, kDirectiveError};
        return completeFlagValue(*command, *flag, positional, toComplete.substr(eq + 1), toComplete.substr(0, eq + 1));
    }
    if (flagsAllowed && toComplete.starts_with("-")) return completeFlagNames(*command, toComplete);

    // Subcommands are offered only while there is no positional argument, as Find has already
    // taken the words that named a child. File names stay off even if no child matches, and
    // aliases are not offered.
    if (command->HasAvailableChildren() && positional.empty()) {
        Completion completion{{}, {}, kDirectiveNoFileComp};
        for (const auto* child : command->SortedChildren()) {
            if (!child->hidden && child->Name().starts_with(toComplete)) {
                completion.candidates.push_back(child->Name() + "\t" + child->shortHelp);
            }
        }
        return completion;
    }
    // Reached for a plain argument, or for a group once a word matched no child. Without a
    // completer the default directive lets the shell offer file names.
    if (command->completeArgs)
        return command->completeArgs(Invocation{*command, positional, command->flags}, toComplete);
    return {};
}

// One line per candidate, then the marked hints, then the directive: candidate "a" with
// kDirectiveNoSpace | kDirectiveNoFileComp gives the lines "a" and ":6". The scripts split on line
// feeds and take the last line as the directive, so a candidate must not contain a line feed.
std::string FormatCompletion(const Completion& completion) {
    std::string out;
    for (const auto& candidate : completion.candidates) out += candidate + "\n";
    for (const auto& hint : completion.hints) out += "_activeHelp_ " + hint + "\n";
    return out + fmt::format(":{}\n", completion.directive);
}

namespace {

// The completion scripts, with @P@ where the program's name goes. Each calls
// the program back (`__complete`) and reads its answer: candidates, hints,
// and the directive as the last line.
constexpr const char* kBashScript = R"SCRIPT(# bash completion for @P@
# A candidate as it must be typed, so that "GET /cart" stays one word: with
# backslashes, or inside the quote the user opened (readline replaces the
# text after it). Sets REPLY.
__@P@_quote() {
    case $1 in
        \') REPLY="$2" ;;
        \") REPLY="${2//\\/\\\\}"; REPLY="${REPLY//\"/\\\"}"; REPLY="${REPLY//\$/\\\$}"; REPLY="${REPLY//\`/\\\`}" ;;
        *) printf -v REPLY '%q' "$2" ;;
    esac
}
__@P@_complete() {
    local -a words=() lines=() candidates=() hints=()
    local i w joined=0 REPLY
    # Bash splits "--flag=value" at "="; join the pieces again.
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w="${COMP_WORDS[i]}"
        if (( ${#words[@]} > 0 )) && [[ $w == "=" || $joined == 1 ]]; then
            words[${#words[@]}-1]+="$w"
            [[ $w == "=" ]] && joined=1 || joined=0
        else
            words+=("$w")
            joined=0
        fi
    done
    (( ${#words[@]} == 0 )) && words=("")
    local cur="${words[${#words[@]}-1]}"
    local typed="${COMP_WORDS[COMP_CWORD]}"
    [[ $typed == "=" ]] && typed=""
    local strip="${cur%"$typed"}"
    # The word as the program sees it: without the quote the user opened, or
    # without the backslashes of an unquoted word.
    local quote=""
    case $typed in
        \"* | \'*) quote="${typed:0:1}"; typed="${typed:1}" ;;
        *) typed="${typed//\\/}" ;;
    esac
    cur="$strip$typed"
    words[${#words[@]}-1]="$cur"

    local out
    out=$("${COMP_WORDS[0]}" __complete "${words[@]}" 2>/dev/null) || return 0
    mapfile -t lines <<< "$out"
    local directive="${lines[${#lines[@]}-1]#:}"
    unset 'lines[${#lines[@]}-1]'
    for w in "${lines[@]}"; do
        [[ -z $w ]] && continue
        if [[ $w == "_activeHelp_ "* ]]; then
            hints+=("${w#_activeHelp_ }")
            continue
        fi
        w="${w%%$'\t'*}"
        [[ $w == "$cur"* ]] && candidates+=("${w#"$strip"}")
    done

    COMPREPLY=()
    (( directive & 1 )) && return 0
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    for w in "${candidates[@]}"; do
        __@P@_quote "$quote" "$w"
        COMPREPLY+=("$REPLY")
    done
    if (( directive & 8 )); then
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -c -- "$typed" | sort -u)
    fi
    (( ${#COMPREPLY[@]} > 0 )) && return 0
    if (( directive & 16 )); then
        # Bash quotes file names itself; with none, the default lists every file.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$typed"; compgen -f -X '!*.json' -- "$typed")
        (( ${#COMPREPLY[@]} > 0 )) && return 0
    fi
    if (( directive & 32 )); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$typed"; compgen -f -X '!*.yaml' -- "$typed"; compgen -f -X '!*.yml' -- "$typed")
        (( ${#COMPREPLY[@]} > 0 )) && return 0
    fi
    if (( directive & 4 )); then
        compopt +o default 2>/dev/null
        # Two entries without a common prefix: bash lists the hint, inserts nothing.
        (( ${#hints[@]} > 0 )) && COMPREPLY=("${hints[@]}" "")
    fi
    return 0
}
complete -o default -F __@P@_complete @P@
)SCRIPT";

// compadd quotes what it inserts for the place of the cursor (in the quote
// the user opened, else with backslashes); the program gets the words unquoted.
constexpr const char* kZshScript = R"SCRIPT(#compdef @P@
# zsh completion for @P@
_@P@() {
    local -a lines candidates hints
    local out directive line ret=1
    out=$("${words[1]}" __complete "${(@Q)words[2,CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")
    for line in "${lines[@]}"; do
        if [[ $line == "_activeHelp_ "* ]]; then
            hints+=("${line#_activeHelp_ }")
        elif [[ -n $line ]]; then
            candidates+=("${line%%$'\t'*}")
        fi
    done
    (( directive & 1 )) && return 1
    for line in "${hints[@]}"; do _message -r "$line"; done
    if (( ${#candidates} > 0 )); then
        if (( directive & 2 )); then compadd -S '' -- "${candidates[@]}"; else compadd -- "${candidates[@]}"; fi
        ret=0
    fi
    (( directive & 8 )) && _command_names -e && ret=0
    (( ret == 0 )) && return 0
    if (( directive & 16 )); then
        _files -g '*.json'
        return
    fi
    if (( directive & 32 )); then
        _files -g '*.(yaml|yml)'
        return
    fi
    (( directive & 4 )) && return 1
    _files
}
if [ "$funcstack[1]" = "_@P@" ]; then
    _@P@ "$@"
else
    compdef _@P@ @P@
fi
)SCRIPT";

// Fish escapes what it inserts; -k keeps the program's order (*.json first).
constexpr const char* kFishScript = R"SCRIPT(# fish completion for @P@
function __@P@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program $tokens[1]
    set -e tokens[1]
    set -l out ($program __complete $tokens $current 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    test (math "$directive % 2") -eq 1; and return
    set -l found 0
    for line in $out
        string match -q -- '_activeHelp_ *' $line; and continue
        echo $line
        set found 1
    end
    if test (math "floor($directive / 8) % 2") -eq 1
        __fish_complete_command $current
        set found 1
    end
    test $found -eq 1; and return
    if test (math "floor($directive / 16) % 2") -eq 1
        __fish_complete_suffix $current .json
    else if test (math "floor($directive / 32) % 2") -eq 1
        __fish_complete_suffix $current .yaml
        __fish_complete_suffix $current .yml
    else if test (math "floor($directive / 4) % 2") -eq 0
        __fish_complete_path $current
    end
end
complete -c @P@ -f -k -a '(__@P@_complete)'
)SCRIPT";

}  // namespace

// Fills the program's name into the script for the shell; any other shell name gives an empty
// string. The name also becomes part of shell function names, so it must be usable there.
std::string CompletionScript(const std::string& shell, const std::string& program) {
    const std::string_view script = shell == "bash"   ? kBashScript
                                    : shell == "zsh"  ? kZshScript
                                    : shell == "fish" ? kFishScript
                                                      : "";
    std::string out;
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script.compare(i, 3, "@P@") == 0) {
            out += program;
            // Two here and one from the loop pass the three characters of @P@; the inserted name
            // is never scanned again.
            i += 2;
        } else {
            out += script[i];
        }
    }
    return out;
}

// The handlers keep references: the generators to out, the hidden command to root and out. Both
// objects must outlive them, and the root must not be moved afterwards, as the stored reference
// would still name the old object.
void AddCompletionCommands(Command& root, std::ostream& out) {
    Command completion("completion", "Generate the autocompletion script for the specified shell");
    completion.longHelp = fmt::format(
        "Generate the autocompletion script for {0} for the specified shell.\n"
        "See each sub-command's help for details on how to use the generated script.",
        root.Name());
    completion.argRule = ArgRule::None();

    const std::string program = root.Name();
    // {0} is the program's name, and doubled braces print as single ones, so ${{fpath[1]}} comes
    // out as ${fpath[1]}.
    const std::vector<std::pair<std::string, std::string>> shells = {
        {"bash", fmt::format("To load completions in your current shell session:\n\n\tsource <({0} completion bash)\n\n"
                             "To load completions for every new session, execute once:\n\n"
                             "\t{0} completion bash > /etc/bash_completion.d/{0}",
                             program)},
        {"zsh", fmt::format("To load completions in your current shell session:\n\n\tsource <({0} completion zsh)\n\n"
                            "To load completions for every new session, execute once:\n\n"
                            "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"",
                            program)},
        {"fish", fmt::format("To load completions in your current shell session:\n\n\t{0} completion fish | source\n\n"
                             "To load completions for every new session, execute once:\n\n"
                             "\t{0} completion fish > ~/.config/fish/completions/{0}.fish",
                             program)},
    };
    for (const auto& [shell, help] : shells) {
        Command generator(shell, "Generate the autocompletion script for " + shell);
        generator.longHelp = fmt::format("Generate the autocompletion script for the {} shell.\n\n{}", shell, help);
        generator.argRule = ArgRule::None();
        // shell and program are copied because the locals are gone when the handler runs; shell =
        // shell is spelled out because C++17 does not let a lambda capture a structured binding by
        // its name alone.
        generator.handler = [&out, shell = shell, program](const Invocation&) -> Status {
            out << CompletionScript(shell, program);
            return {};
        };
        completion.Add(std::move(generator));
    }
    root.Add(std::move(completion));

    // The scripts call this command by the literal word __complete, so kCompleteCommandName must
    // hold the same text.
    Command complete(std::string(kCompleteCommandName) + " [command-line]", "Request completion choices");
    complete.hidden = true;
    // The words after it are another command line: a --flag among them must reach Complete as
    // typed instead of being parsed as this command's own.
    complete.disableFlagParsing = true;
    complete.handler = [&root, &out](const Invocation& inv) -> Status {
        // A failed completion still returns a normal status; the failure travels in the output as
        // the directive ":1".
        out << FormatCompletion(Complete(root, inv.args));
        return {};
    };
    root.Add(std::move(complete));
}

}  // namespace morvalen::cli
