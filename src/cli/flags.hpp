#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace morvalen::cli {

enum class FlagType { Bool, Int, String };

// Where a bound flag's parsed value is stored.
using FlagTarget = std::variant<std::monostate, bool*, std::int64_t*, std::string*>;

struct Flag {
    std::string name;
    char shorthand = 0;
    FlagType type = FlagType::String;
    std::string defaultValue;  // as text: "false", "0", "" are the zero values
    std::string usage;
    FlagTarget target = {};  // set by FlagSet::Bind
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

// The flags of one command, their values, and the Go-style parser that fills them:
// --name=value, --name value, -n value, -nvalue, combined boolean shorthands,
// boolean flags with an optional =true/false, and "--" ending the flags.
class FlagSet {
public:
    void Add(Flag flag);
    // Adds a flag whose parsed value is written to `*target`; the value
    // `*target` holds now is the default shown in help.
    void Bind(bool* target, std::string name, char shorthand, std::string usage);
    void Bind(std::int64_t* target, std::string name, char shorthand, std::string usage);
    void Bind(std::string* target, std::string name, char shorthand, std::string usage);
    const Flag* Find(std::string_view name) const;
    const Flag* FindShorthand(char c) const;
    const std::vector<Flag>& All() const { return flags_; }

    // Sets a flag from its text form; the error is the value's parse failure.
    std::expected<void, std::string> Set(const Flag& flag, std::string_view value);

    // Whether `word` is a flag word, which flags it sets and whether the next
    // word is its value. Command lookup, completion and parsing all decide
    // through it. Nothing for a word that is no flag word ("-", "--", "x").
    std::optional<std::expected<FlagWord, std::string>> SplitFlagWord(std::string_view word) const;
    // True when `word` is a flag word whose value is the next word.
    bool TakesNextWord(std::string_view word) const;

    // Parses `args`, returning the positional arguments. With `interspersed`
    // false, parsing stops at the first positional argument.
    std::expected<std::vector<std::string>, std::string> Parse(const std::vector<std::string>& args, bool interspersed);

    bool Changed(std::string_view name) const { return changed_.contains(std::string(name)); }
    bool GetBool(std::string_view name) const;
    std::int64_t GetInt(std::string_view name) const;
    std::string GetString(std::string_view name) const;

private:
    const std::string& Raw(std::string_view name) const;

    std::vector<Flag> flags_;
    std::map<std::string, std::string, std::less<>> values_;
    std::set<std::string> changed_;
};

// Go's ParseBool and ParseInt rules, shared by the parser and the completion.
std::optional<bool> ParseBoolText(std::string_view text);
std::expected<std::int64_t, std::string> ParseIntText(std::string_view text);

}  // namespace morvalen::cli
