/*
 * Turns command-line words into typed values written straight through the pointers given to Bind.
 * Parse walks the words in order: SplitFlagWord resolves each one to known flags without changing
 * anything, then set converts the text by the type of the flag's target, stores it and records the
 * name in changed_. Number and boolean texts go through ParseIntText and ParseBoolText, whose
 * errors Parse wraps with the flag's name. Bind must come before parsing, with each target already
 * holding its default. Parsing does not roll back: flags stored before a failing word stay stored.
 */
#include "cli/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "utils/strings.hpp"

namespace morvalen::cli {

namespace {

std::string syntaxError(std::string_view text) { return fmt::format("parsing {}: invalid syntax", utils::Quote(text)); }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoresBetweenDigits(std::string_view text, bool hex) {
    // Starting at '^' makes a leading underscore fail, as in "_1", because an underscore is
    // accepted only right after '0'.
    char seen = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && std::string_view("bBoOxX").find(text[1]) != std::string_view::npos) {
        i = 2;
        // The prefix counts as a digit here, so "0x_1F" passes while "0x__1" does not.
        seen = '0';
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit =
            (c >= '0' && c <= '9') || (hex && utils::ToLowerAscii(c) >= 'a' && utils::ToLowerAscii(c) <= 'f');
        if (digit) {
            seen = '0';
        } else if (c == '_') {
            if (seen != '0') return false;
            seen = '_';
        } else {
            if (seen == '_') return false;
            seen = '!';
        }
    }
    // A trailing underscore, as in "1_", has no digit after it.
    return seen != '_';
}

// The magnitude of an unsigned number with a base prefix, as Go's ParseUint with base 0.
std::expected<std::uint64_t, bool> parseMagnitude(std::string_view text) {  // error: true when out of range
    // Also reached for a lone "-" or "+", since ParseIntText strips the sign first.
    if (text.empty()) return std::unexpected(false);
    unsigned base = 10;
    std::string_view digits = text;
    if (text[0] == '0') {
        // A prefix needs at least one character after it. A bare "0x" is therefore read as octal,
        // and 'x' then fails as a digit.
        const char prefix = text.size() >= 3 ? utils::ToLowerAscii(text[1]) : '\0';
        base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : prefix == 'x' ? 16 : 8;
        // Dropping the leading '0' of a plain "0" leaves no digits, and the loop yields 0. "010"
        // leaves "10" in base 8, which is 8.
        digits.remove_prefix(prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1);
    }
    std::uint64_t value = 0;
    bool underscores = false;
    for (const char c : digits) {
        unsigned digit = 0;
        const char lower = utils::ToLowerAscii(c);
        if (c == '_') {
            // Underscores are skipped here and their placement is checked once after the loop, on
            // the whole text, because the prefix matters to that check.
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (lower >= 'a' && lower <= 'z') {
            digit = static_cast<unsigned>(lower - 'a') + 10;
        } else {
            return std::unexpected(false);
        }
        // Catches digits too large for the base, such as the 8 in "08" or the 'g' in "0xg".
        if (digit >= base) return std::unexpected(false);
        // Tested before multiplying, since unsigned arithmetic would wrap silently. In base 10
        // with digit 6 the largest accepted value is 1844674407370955161, which gives exactly 2^64
        // - 1.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::unexpected(true);
        value = value * base + digit;
    }
    if (underscores && !underscoresBetweenDigits(text, base == 16)) return std::unexpected(false);
    return value;
}

// Gives "-n, --name" for a flag with a shorthand, else "--name"; the same form is shown whichever
// spelling the user typed.
std::string displayName(const Flag& flag) {
    if (flag.shorthand != 0) return fmt::format("-{}, --{}", flag.shorthand, flag.name);
    return "--" + flag.name;
}

std::string invalidArgument(std::string_view shownFlag, std::string_view value, std::string_view why) {
    return fmt::format("invalid argument {} for {} flag: {}", utils::Quote(value), utils::Quote(shownFlag), why);
}

// The length of the UTF-8 character that starts `text`, or 1 for a byte that starts none.
std::size_t characterLength(std::string_view text) {
    // Reads the first byte, so `text` must not be empty. The unsigned cast matters because a plain
    // char may be negative for bytes from 0x80 up.
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (lead < 0x80 || length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        // Continuation bytes have the bit pattern 10xxxxxx. If one is missing, the lead byte
        // counts alone: C3 A9 gives 2, C3 41 gives 1.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

// A shorthand as error messages quote it: a whole character, so that the
// message stays valid UTF-8; a stray byte of no character as an escape.
std::string quotedShorthand(std::string_view shorthands) {
    const std::size_t length = characterLength(shorthands);
    const auto lead = static_cast<unsigned char>(shorthands[0]);
    if (length == 1 && lead >= 0x80) return fmt::format("'\\x{:02x}'", lead);
    return fmt::format("'{}'", shorthands.substr(0, length));
}

}  // namespace

// Matches whole words exactly, so "tRUE", "yes" and the empty text give nothing.
std::optional<bool> ParseBoolText(std::string_view text) {
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) return true;
    }
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) return false;
    }
    return std::nullopt;
}

// Names only the long form, without the shorthand that the parser's own messages add.
std::string InvalidFlagValue(std::string_view flag, std::string_view value, std::string_view why) {
    return invalidArgument(fmt::format("--{}", flag), value, why);
}

std::expected<std::int64_t, std::string> ParseIntText(std::string_view text) {
    std::string_view unsignedText = text;
    const bool negative = !text.empty() && text.front() == '-';
    // Only one sign is removed; in "+-5" the '-' reaches parseMagnitude and fails as a syntax
    // error.
    if (!text.empty() && (text.front() == '+' || negative)) unsignedText.remove_prefix(1);
    auto magnitude = parseMagnitude(unsignedText);
    const std::uint64_t limit = std::uint64_t{1} << 63;  // the magnitude of the smallest int64
    // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
    // while the same digits without the sign are out of range.
    if ((!magnitude && magnitude.error()) || (magnitude && *magnitude > limit - (negative ? 0 : 1)))
        return std::unexpected(fmt::format("parsing {}: value out of range", utils::Quote(text)));
    if (!magnitude) return std::unexpected(syntaxError(text));
    if (negative)
        return *magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int64_t>(*magnitude);
}

// Growing flags_ may move its elements, so Flag pointers from Find or SplitFlagWord must not be
// kept across a later Bind.
void FlagSet::add(Flag flag) { flags_.push_back(std::move(flag)); }

// The default text is taken from `*target` now, so a value assigned to the field after this call
// does not show in it.
void FlagSet::Bind(bool* target, std::string name, char shorthand, std::string usage) {
    add({std::move(name), shorthand, FlagType::Bool, *target ? "true" : "false", std::move(usage), target});
}

void FlagSet::Bind(std::int64_t* target, std::string name, char shorthand, std::string usage) {
    add({std::move(name), shorthand, FlagType::Int, std::to_string(*target), std::move(usage), target});
}

void FlagSet::Bind(std::string* target, std::string name, char shorthand, std::string usage) {
    add({std::move(name), shorthand, FlagType::String, *target, std::move(usage), target});
}

void FlagSet::Bind(std::string* target, std::string name, char shorthand, std::vector<std::string> choices,
                   std::string usage) {
    add({std::move(name), shorthand, FlagType::String, *target, std::move(usage), target, std::move(choices)});
}

void FlagSet::Bind(std::vector<std::string>* target, std::string name, char shorthand, std::string usage) {
    // The default text stays empty even if the list already has entries; parsed values are
    // appended after them.
    add({std::move(name), shorthand, FlagType::StringList, "", std::move(usage), target});
}

void FlagSet::Bind(std::optional<std::int64_t>* target, std::string name, char shorthand, std::string usage,
                   std::int64_t shownDefault) {
    // `shownDefault` becomes help text only; the target itself is left untouched.
    add({std::move(name), shorthand, FlagType::Int, std::to_string(shownDefault), std::move(usage), target});
}

void FlagSet::Bind(std::optional<std::string>* target, std::string name, char shorthand, std::string usage) {
    add({std::move(name), shorthand, FlagType::String, "", std::move(usage), target});
}

const Flag* FlagSet::Find(std::string_view name) const {
    // With duplicate names the first flag bound wins.
    for (const auto& flag : flags_) {
        if (flag.name == name) return &flag;
    }
    return nullptr;
}

const Flag* FlagSet::findShorthand(char c) const {
    for (const auto& flag : flags_) {
        if (flag.shorthand != 0 && flag.shorthand == c) return &flag;
    }
    return nullptr;
}

std::expected<void, std::string> FlagSet::set(const Flag& flag, std::string_view value) {
    if (auto* b = std::get_if<bool*>(&flag.target)) {
        auto parsed = ParseBoolText(value);
        if (!parsed) return std::unexpected(syntaxError(value));
        **b = *parsed;
    } else if (auto* i = std::get_if<std::int64_t*>(&flag.target)) {
        auto parsed = ParseIntText(value);
        if (!parsed) return std::unexpected(parsed.error());
        **i = *parsed;
    } else if (auto* text = std::get_if<std::string*>(&flag.target)) {
        // Choices are compared exactly, including case, and a refused value leaves the target as
        // it was.
        if (!flag.choices.empty() && std::find(flag.choices.begin(), flag.choices.end(), value) == flag.choices.end())
            return std::unexpected("must be " + utils::Join(flag.choices, " or "));
        **text = value;
    } else if (auto* list = std::get_if<std::vector<std::string>*>(&flag.target)) {
        (*list)->emplace_back(value);
    } else if (auto* optionalInteger = std::get_if<std::optional<std::int64_t>*>(&flag.target)) {
        auto parsed = ParseIntText(value);
        if (!parsed) return std::unexpected(parsed.error());
        **optionalInteger = *parsed;
    } else if (auto* optionalText = std::get_if<std::optional<std::string>*>(&flag.target)) {
        **optionalText = std::string(value);
    }
    // Reached only after a successful store, so a rejected value does not mark the flag as
    // changed.
    changed_.insert(flag.name);
    return {};
}

std::optional<std::expected<FlagWord, std::string>> FlagSet::SplitFlagWord(std::string_view word) const {
    if (word.size() < 2 || word[0] != '-' || word == "--") return std::nullopt;
    FlagWord split;
    if (word[1] == '-') {
        std::string_view body = word.substr(2);
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        const Flag* flag = Find(name);
        if (flag == nullptr) return std::unexpected(fmt::format("unknown flag: --{}", name));
        if (eq != std::string_view::npos) {
            // "--name=" gives an empty string, which is a value, unlike the nullopt below that
            // means none was written.
            split.settings.push_back({flag, std::string(body.substr(eq + 1))});
        } else {
            split.settings.push_back({flag, std::nullopt});
            // A boolean never claims the next word: in "--verbose false", "false" is left as a
            // positional argument.
            split.valueInNextWord = flag->type != FlagType::Bool;
        }
        return split;
    }
    // One or more shorthands: -abc, -nvalue, -n value, -n=value.
    std::string_view shorthands = word.substr(1);
    while (!shorthands.empty()) {
        const Flag* flag = findShorthand(shorthands[0]);
        if (flag == nullptr)
            return std::unexpected(
                fmt::format("unknown shorthand flag: {} in -{}", quotedShorthand(shorthands), shorthands));
        // The size test requires text after '=', so "-n=" on a string flag falls through and takes
        // "=" as its value.
        if (shorthands.size() > 2 && shorthands[1] == '=') {
            split.settings.push_back({flag, std::string(shorthands.substr(2))});
            return split;
        }
        if (flag->type == FlagType::Bool) {
            split.settings.push_back({flag, std::nullopt});
            // Booleans let the scan go on: "-vn5" sets v, then gives n the value "5". An unknown
            // letter later in the word fails the whole word, so v is not set either.
            shorthands.remove_prefix(1);
            continue;
        }
        if (shorthands.size() > 1) {
            split.settings.push_back({flag, std::string(shorthands.substr(1))});
        } else {
            split.settings.push_back({flag, std::nullopt});
            split.valueInNextWord = true;
        }
        return split;
    }
    return split;
}

bool FlagSet::TakesNextWord(std::string_view word) const {
    auto split = SplitFlagWord(word);
    if (!split) return false;
    if (*split) return (*split)->valueInNextWord;
    // Reached only when the split failed. An unknown "--name=x" already holds its value, and a
    // longer "-abc" is not taken to need one.
    const bool longForm = word.starts_with("--") && word.find('=') == std::string_view::npos;
    return longForm || word.size() == 2;
}

std::expected<std::vector<std::string>, std::string> FlagSet::Parse(const std::vector<std::string>& args,
                                                                    bool interspersed) {
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // The "--" itself is dropped and everything after it is kept as is, even words that
            // look like flags.
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            return positional;
        }
        auto split = SplitFlagWord(arg);
        if (!split) {
            if (!interspersed) {
                // The first positional word and all after it are returned unparsed, so in "echo
                // -x" the "-x" sets nothing here.
                positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
                return positional;
            }
            positional.push_back(arg);
            continue;
        }
        if (!*split) return std::unexpected(split->error());
        for (const auto& [flag, given] : (*split)->settings) {
            std::string value;
            if (given) {
                value = *given;
            } else if (flag->type == FlagType::Bool) {
                value = "true";
            } else if (i + 1 < args.size()) {
                // The next word is taken whatever it looks like, even "--" or "-x". Only the last
                // setting of a word can get here, so at most one word is consumed.
                value = args[++i];
            } else if (arg[1] == '-') {
                return std::unexpected(fmt::format("flag needs an argument: --{}", flag->name));
            } else {
                return std::unexpected(
                    fmt::format("flag needs an argument: '{}' in -{}", flag->shorthand, flag->shorthand));
            }
            if (auto ok = set(*flag, value); !ok)
                return std::unexpected(invalidArgument(displayName(*flag), value, ok.error()));
        }
    }
    return positional;
}

}  // namespace morvalen::cli
