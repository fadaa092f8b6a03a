#include "cli/flags.hpp"

#include <charconv>
#include <fmt/format.h>

#include "utils/strings.hpp"

namespace morvalen::cli {

std::optional<bool> ParseBoolText(std::string_view text) {
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) return true;
    }
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) return false;
    }
    return std::nullopt;
}

std::expected<std::int64_t, std::string> ParseIntText(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range) || (text.front() == '+' && digits.front() == '-')) {
        return std::unexpected(fmt::format("parsing {}: invalid syntax", utils::Quote(text)));
    }
    if (ec == std::errc::result_out_of_range) {
        return std::unexpected(fmt::format("parsing {}: value out of range", utils::Quote(text)));
    }
    return value;
}

void FlagSet::Add(Flag flag) {
    values_[flag.name] = flag.defaultValue;
    flags_.push_back(std::move(flag));
}

void FlagSet::Bind(bool* target, std::string name, char shorthand, std::string usage) {
    Add({std::move(name), shorthand, FlagType::Bool, *target ? "true" : "false", std::move(usage), target});
}

void FlagSet::Bind(std::int64_t* target, std::string name, char shorthand, std::string usage) {
    Add({std::move(name), shorthand, FlagType::Int, std::to_string(*target), std::move(usage), target});
}

void FlagSet::Bind(std::string* target, std::string name, char shorthand, std::string usage) {
    Add({std::move(name), shorthand, FlagType::String, *target, std::move(usage), target});
}

const Flag* FlagSet::Find(std::string_view name) const {
    for (const auto& flag : flags_) {
        if (flag.name == name) return &flag;
    }
    return nullptr;
}

const Flag* FlagSet::FindShorthand(char c) const {
    for (const auto& flag : flags_) {
        if (flag.shorthand != 0 && flag.shorthand == c) return &flag;
    }
    return nullptr;
}

std::expected<void, std::string> FlagSet::Set(const Flag& flag, std::string_view value) {
    std::string normalised(value);
    if (flag.type == FlagType::Bool) {
        auto parsed = ParseBoolText(value);
        if (!parsed) return std::unexpected(fmt::format("parsing {}: invalid syntax", utils::Quote(value)));
        normalised = *parsed ? "true" : "false";
    } else if (flag.type == FlagType::Int) {
        auto parsed = ParseIntText(value);
        if (!parsed) return std::unexpected(parsed.error());
        normalised = std::to_string(*parsed);
    }
    if (auto* b = std::get_if<bool*>(&flag.target)) **b = normalised == "true";
    if (auto* i = std::get_if<std::int64_t*>(&flag.target)) **i = ParseIntText(normalised).value_or(0);
    if (auto* text = std::get_if<std::string*>(&flag.target)) **text = normalised;
    values_[flag.name] = normalised;
    changed_.insert(flag.name);
    return {};
}

namespace {

std::string displayName(const Flag& flag) {
    if (flag.shorthand != 0) return fmt::format("-{}, --{}", flag.shorthand, flag.name);
    return "--" + flag.name;
}

std::string invalidArgument(const Flag& flag, std::string_view value, const std::string& why) {
    return fmt::format("invalid argument {} for {} flag: {}", utils::Quote(value), utils::Quote(displayName(flag)),
                       why);
}

}  // namespace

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
            split.settings.push_back({flag, std::string(body.substr(eq + 1))});
        } else {
            split.settings.push_back({flag, std::nullopt});
            split.valueInNextWord = flag->type != FlagType::Bool;
        }
        return split;
    }
    // One or more shorthands: -abc, -nvalue, -n value, -n=value.
    std::string_view shorthands = word.substr(1);
    while (!shorthands.empty()) {
        const char c = shorthands[0];
        const Flag* flag = FindShorthand(c);
        if (flag == nullptr) return std::unexpected(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorthands));
        if (shorthands.size() > 2 && shorthands[1] == '=') {
            split.settings.push_back({flag, std::string(shorthands.substr(2))});
            return split;
        }
        if (flag->type == FlagType::Bool) {
            split.settings.push_back({flag, std::nullopt});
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
    return split && *split && (*split)->valueInNextWord;
}

std::expected<std::vector<std::string>, std::string> FlagSet::Parse(const std::vector<std::string>& args,
                                                                    bool interspersed) {
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            return positional;
        }
        auto split = SplitFlagWord(arg);
        if (!split) {
            if (!interspersed) {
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
                value = args[++i];
            } else if (arg[1] == '-') {
                return std::unexpected(fmt::format("flag needs an argument: --{}", flag->name));
            } else {
                return std::unexpected(
                    fmt::format("flag needs an argument: '{}' in -{}", flag->shorthand, flag->shorthand));
            }
            if (auto ok = Set(*flag, value); !ok) return std::unexpected(invalidArgument(*flag, value, ok.error()));
        }
    }
    return positional;
}

const std::string& FlagSet::Raw(std::string_view name) const {
    static const std::string empty;
    auto it = values_.find(name);
    return it == values_.end() ? empty : it->second;
}

bool FlagSet::GetBool(std::string_view name) const { return Raw(name) == "true"; }

std::int64_t FlagSet::GetInt(std::string_view name) const { return ParseIntText(Raw(name)).value_or(0); }

std::string FlagSet::GetString(std::string_view name) const { return Raw(name); }

}  // namespace morvalen::cli
