#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvalen::cli {

enum class FlagType { Bool, Int, String, StringList };

// Where a flag's parsed value is stored: a field of a command's options record.
// An optional field is left empty unless the flag is given, so whether it was
// given needs no asking.
using FlagTarget = std::variant<bool*, std::int64_t*, std::string*, std::vector<std::string>*,
                                std::optional<std::int64_t>*, std::optional<std::string>*>;

struct Flag {
    std::string name;
    char shorthand = 0;
    FlagType type = FlagType::String;
    std::string defaultValue;  // as text, for help: "false", "0", "" are the zero values
    std::string usage;
    FlagTarget target;
    // When not empty, the only values a string flag accepts; completion offers them.
    std::vector<std::string> choices = {};
};

// One flag word split into the flags it sets, for example -ovfjson into
// output, verbose and format=json. Only the last flag may take a value; when
// the word does not hold it, the value is the next word.
struct FlagWord {
    struct Setting {
        const Flag* flag;
        std::optional<std::string> value;  // empty: true for a boolean, else the next word
    };
    std::vector<Setting> settings;
    bool valueInNextWord = false;
};

// The flags of one command and the Go-style parser that fills them:
// --name=value, --name value, -n value, -nvalue, combined boolean shorthands,
// boolean flags with an optional =true/false, and "--" ending the flags.
// Every flag is bound to a typed field; nothing is read back by name.
class FlagSet {
public:
    // Adds a flag whose parsed value is written to `*target`; the value
    // `*target` holds now is the default shown in help.
    void Bind(bool* target, std::string name, char shorthand, std::string usage);
    void Bind(std::int64_t* target, std::string name, char shorthand, std::string usage);
    void Bind(std::string* target, std::string name, char shorthand, std::string usage);
    // A string flag that takes one of `choices`: any other value fails the
    // parse with "must be a or b", and completion offers the choices.
    void Bind(std::string* target, std::string name, char shorthand, std::vector<std::string> choices,
              std::string usage);
    // A repeatable string flag: each occurrence appends its value.
    void Bind(std::vector<std::string>* target, std::string name, char shorthand, std::string usage);
    // Flags that fill their field only when given; help shows `shownDefault`,
    // what the command takes when the flag is absent.
    void Bind(std::optional<std::int64_t>* target, std::string name, char shorthand, std::string usage,
              std::int64_t shownDefault = 0);
    void Bind(std::optional<std::string>* target, std::string name, char shorthand, std::string usage);

    [[nodiscard]] const Flag* Find(std::string_view name) const;
    [[nodiscard]] const std::vector<Flag>& All() const { return flags_; }

    // Whether `word` is a flag word, which flags it sets and whether the next
    // word is its value. Command lookup, completion and parsing all decide
    // through it. Nothing for a word that is no flag word ("-", "--", "x").
    [[nodiscard]] std::optional<std::expected<FlagWord, std::string>> SplitFlagWord(std::string_view word) const;
    // Whether command lookup takes the word after `word` as its value. For
    // flags of this set that is SplitFlagWord's answer. A flag this set does
    // not know (it may belong to a subcommand further on) is taken to hold its
    // value in the next word when it is written "--name" or "-n": the rule of
    // the Go-style front ends, so "event -e prod create" finds "create" while
    // in "-o run" the word "run" is the value of an unknown flag.
    [[nodiscard]] bool TakesNextWord(std::string_view word) const;

    // Parses `args`, returning the positional arguments. With `interspersed`
    // false, parsing stops at the first positional argument.
    [[nodiscard]] std::expected<std::vector<std::string>, std::string> Parse(const std::vector<std::string>& args,
                                                                             bool interspersed);

    // Whether the flag was given on the command line.
    [[nodiscard]] bool Changed(std::string_view name) const { return changed_.contains(std::string(name)); }

private:
    void add(Flag flag);
    [[nodiscard]] const Flag* findShorthand(char c) const;
    // Sets a flag from its text form; the error is the value's parse failure.
    [[nodiscard]] std::expected<void, std::string> set(const Flag& flag, std::string_view value);

    std::vector<Flag> flags_;
    std::set<std::string> changed_;
};

// Go's ParseBool rules, and ParseInt's with base 0 (the base from the prefix:
// 0x/0X hexadecimal, 0b/0B binary, 0o/0O or a leading 0 octal, else decimal;
// underscores only between digits), so a value written for that convention
// (0x10, 010, 1_000) means here what it means there.
std::optional<bool> ParseBoolText(std::string_view text);

// The error of a flag value that parsed but is not allowed, worded as the
// parser words its own: invalid argument "<value>" for "--<flag>" flag: <why>.
[[nodiscard]] std::string InvalidFlagValue(std::string_view flag, std::string_view value, std::string_view why);
[[nodiscard]] std::expected<std::int64_t, std::string> ParseIntText(std::string_view text);

}  // namespace morvalen::cli
