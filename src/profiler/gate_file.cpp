/*
 * Turns the YAML text of a gate file into scenarios and budget rules, or into one error with its
 * place in the file. ParseGateFile first scans the text for deep brackets, then loads it and hands
 * the root to a Reader, whose methods descend from the file through scenarios and rules to single
 * values and throw at the first thing wrong. Top-level settings are read before the scenarios that
 * inherit them, and scenario names used by rules are checked once all scenarios are known.
 * SelectScenarios and BudgetFor work on the result, while StarterGateFile writes a first file as
 * plain text.
 */
#include "profiler/gate_file.hpp"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "profiler/series.hpp"
#include "utils/strings.hpp"

namespace morvalen::profiler {

namespace {

// yaml-cpp reports by exception, and so does the walk below (the depth of
// its calls would otherwise carry an error value through every line);
// ParseGateFile turns both into the error value.
struct FileError {
    // Complete as shown to the user: Reader::fail has already put file, line and column in front.
    std::string message;
};

constexpr std::size_t kLongestName = 100;

// The keys every scenario may take from the top level.
const std::vector<std::string> kSettingKeys = {"project",      "samples",     "warmup",          "max-samples",
                                               "significance", "min-samples", "require-baseline"};
const std::vector<std::string> kScenarioOnlyKeys = {"name", "command", "reference", "env"};
// Keeping these apart from the scenario's own keys makes a misplaced key an unknown one: "command"
// at the top level is refused, and so is "budgets" inside a scenario.
const std::vector<std::string> kTopOnlyKeys = {"scenarios", "budgets"};
const std::vector<std::string> kRuleKeys = {"transactions", "scenarios",      "max-response-time",
                                            "max-layer",    "max-regression", "level"};

std::vector<std::string> joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// A name a scenario or variable may have: printable, short.
bool printableName(std::string_view name) {
    // Judged byte by byte: bytes from 0x80 up pass, so UTF-8 names do, and a letter of two bytes
    // counts as 2 towards the limit. Without the cast such bytes would be negative where char is
    // signed, and fail the comparison.
    return !name.empty() && name.size() <= kLongestName && std::all_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    });
}

// Letters, digits and underscores, not starting with a digit: APP_ENV passes, 2ND and APP-ENV do
// not. The casts matter because the character functions are undefined for negative values.
bool variableName(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())) != 0) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

// Walks one loaded document. Both fail overloads throw and never return, so the code after a check
// may rely on what it checked. Use one Reader per parse, since its count of values runs on over
// the whole walk.
class Reader {
public:
    explicit Reader(std::string_view file) : file_(file) {}

    [[noreturn]] void fail(const YAML::Mark& mark, std::string_view message) const {
        // yaml-cpp counts lines and columns from 0, while the message counts from 1. A node
        // without a position is reported at 1:1.
        const int line = mark.is_null() ? 1 : mark.line + 1;
        const int column = mark.is_null() ? 1 : mark.column + 1;
        throw FileError{fmt::format("{}:{}:{}: {}", file_, line, column, message)};
    }
    [[noreturn]] void fail(const YAML::Node& node, std::string_view message) const { fail(node.Mark(), message); }

    // Every value read passes here: the count bounds what aliases can expand to.
    void visit(const YAML::Node& node) {
        // An anchored value is counted again at each alias that leads to it, so a small file that
        // multiplies itself through nested aliases stops here instead of filling memory.
        if (++visited_ > kMaxGateFileValues)
            fail(node, fmt::format("the file expands to more than {} values (through aliases)", kMaxGateFileValues));
        const std::string& tag = node.Tag();
        // yaml-cpp gives untagged plain values the tag "?" and quoted ones "!". Anything else,
        // such as !!int, was written in the file.
        if (!tag.empty() && tag != "?" && tag != "!") fail(node, fmt::format("tags are not supported ({})", tag));
    }

    // The pairs of a map, each key a known one, given once; `handle` reads
    // each value. With `extensions`, keys starting with "x-" are left unread:
    // they hold the anchors that the rest of the file refers to.
    void forEachKey(const YAML::Node& map, std::string_view what, const std::vector<std::string>& known,
                    const std::function<void(const std::string&, const YAML::Node&, const YAML::Node&)>& handle,
                    bool extensions = false) {
        visit(map);
        if (!map.IsMap()) fail(map, fmt::format("{} must be a mapping of keys to values", what));
        // yaml-cpp keeps repeated keys when a map is iterated, so duplicates have to be found
        // here; otherwise the later value would silently replace the earlier one.
        std::set<std::string> seen;
        for (const auto& pair : map) {
            visit(pair.first);
            if (!pair.first.IsScalar()) fail(pair.first, "a key must be a word");
            const std::string& key = pair.first.Scalar();
            // Skipped before the checks for unknown and repeated keys, and without visiting the
            // value. What such a key holds is counted only where an alias brings it into a part
            // that is read.
            if (extensions && key.starts_with("x-")) continue;
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                const auto hint = utils::ClosestWord(key, known);
                fail(pair.first, fmt::format("unknown key {}{}", utils::Quote(key),
                                             hint ? fmt::format(" (did you mean {}?)", utils::Quote(*hint)) : ""));
            }
            if (!seen.insert(key).second) fail(pair.first, fmt::format("key {} given twice", utils::Quote(key)));
            handle(key, pair.first, pair.second);
        }
    }

    // Takes plain and quoted scalars alike, so a project written as 123 is the text "123". A key
    // with nothing after it is a null node, not a scalar, and is refused; an empty text has to be
    // written as "".
    std::string text(const YAML::Node& node, std::string_view key) {
        visit(node);
        if (!node.IsScalar()) fail(node, fmt::format("{} must be text", key));
        const std::string& value = node.Scalar();
        // Arguments and environment entries reach a process as C strings, which would end at the
        // NUL.
        if (value.find('\0') != std::string::npos) fail(node, fmt::format("{} cannot hold a NUL byte", key));
        return value;
    }

    // A whole number written plainly (not quoted) within `low`..`high`.
    std::int64_t number(const YAML::Node& node, std::string_view key, std::int64_t low, std::int64_t high) {
        visit(node);
        const std::string value = node.IsScalar() ? node.Scalar() : std::string();
        std::int64_t parsed = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        // The tag "?" admits only unquoted values, so samples: "10" is refused. The end must be
        // reached as well: from_chars reads 10 from "10ms" and stops at the m. A number too large
        // for 64 bits sets the error and gets the same message, while -1 parses and is left to the
        // range check.
        if (!node.IsScalar() || node.Tag() != "?" || value.empty() || error != std::errc{} ||
            end != value.data() + value.size())
            fail(node, fmt::format("{} must be a whole number", key));
        if (parsed < low || parsed > high) fail(node, fmt::format("{} must be between {} and {}", key, low, high));
        return parsed;
    }

    // Follows the same rules as number: unquoted, and read to its last character.
    double significance(const YAML::Node& node) {
        visit(node);
        const std::string value = node.IsScalar() ? node.Scalar() : std::string();
        double parsed = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        // from_chars also accepts "nan" and "inf". The finite test is needed for nan, which
        // compares false with both bounds and would pass the range check.
        if (!node.IsScalar() || node.Tag() != "?" || value.empty() || error != std::errc{} ||
            end != value.data() + value.size() || !std::isfinite(parsed) || parsed < kLowestSignificance ||
            parsed > kHighestSignificance)
            fail(node, fmt::format("significance must be a decimal between {} and {}", kLowestSignificance,
                                   kHighestSignificance));
        return parsed;
    }

    bool boolean(const YAML::Node& node, std::string_view key) {
        visit(node);
        // Only these two lower-case spellings count; yes, on, True and a quoted "true" are all
        // refused.
        if (node.IsScalar() && node.Tag() == "?" && (node.Scalar() == "true" || node.Scalar() == "false"))
            return node.Scalar() == "true";
        fail(node, fmt::format("{} must be true or false", key));
    }

    // A list of words, as a command is given: no shell, no splitting.
    std::vector<std::string> words(const YAML::Node& node, std::string_view key) {
        visit(node);
        // A single string such as "php bin/console" is a scalar and is refused here, with the list
        // form as the hint.
        if (!node.IsSequence() || node.size() == 0)
            fail(node, fmt::format("{} must be a list of words, for example [php, bin/console, app:import]", key));
        if (node.size() > kMaxCommandWords) fail(node, fmt::format("{} has more than {} words", key, kMaxCommandWords));
        std::vector<std::string> list;
        list.reserve(node.size());
        for (const auto& word : node) list.push_back(text(word, fmt::format("each word of {}", key)));
        // Only the first word has to be non-empty, as it names the program; later words may be
        // empty arguments.
        if (list.front().empty()) fail(node, fmt::format("{} must start with a program", key));
        return list;
    }

    std::string name(const YAML::Node& node, std::string_view key) {
        std::string value = text(node, key);
        if (!printableName(value))
            fail(node, fmt::format("{} must be 1 to {} printable characters", key, kLongestName));
        return value;
    }

    // Called with every key of the file or of a scenario; a key that is no setting matches no line
    // and does nothing. Unknown keys have already been refused by forEachKey, so a new setting
    // needs an entry in kSettingKeys, a line here and an inherit line in scenario.
    void setting(const std::string& key, const YAML::Node& value, ScenarioSettings& settings) {
        if (key == "project") settings.project = name(value, key);
        // At least one sample is required, while warmup below may be 0 to have none.
        if (key == "samples") settings.samples = number(value, key, 1, kMaxRuns);
        if (key == "warmup") settings.warmup = number(value, key, 0, kMaxRuns);
        if (key == "min-samples") settings.minSamples = number(value, key, 1, kMaxRuns);
        if (key == "significance") settings.significance = significance(value);
        if (key == "require-baseline") settings.requireBaseline = boolean(value, key);
        // Sequential sampling is not built yet: a file that asks for it is told so.
        if (key == "max-samples") fail(value, "max-samples is not supported yet");
    }

    // Gives entries of the form NAME=value in the order of the file. It walks the map itself
    // rather than through forEachKey, as the names are free and there is no list of known ones.
    std::vector<std::string> environment(const YAML::Node& node) {
        std::vector<std::string> entries;
        visit(node);
        if (!node.IsMap()) fail(node, "env must be a mapping of variable names to values");
        std::set<std::string> seen;
        for (const auto& pair : node) {
            const std::string variable = text(pair.first, "a variable name");
            if (!variableName(variable))
                fail(pair.first, fmt::format("{} is no variable name", utils::Quote(variable)));
            // The tool's own variables start profiling and carry credentials.
            if (variable.starts_with("MORVALEN_"))
                fail(pair.first, fmt::format("{} is the tool's own variable", utils::Quote(variable)));
            if (!seen.insert(variable).second)
                fail(pair.first, fmt::format("variable {} given twice", utils::Quote(variable)));
            // A variable name cannot hold an equals sign, so the first one in the entry ends the
            // name: OPTS with the value a=b becomes OPTS=a=b.
            entries.push_back(variable + "=" + text(pair.second, variable));
        }
        return entries;
    }

    // Reads one scenario and fills the settings it leaves out from the defaults, which must
    // therefore be complete before the first call. The command, reference and env are not
    // inherited.
    GateScenario scenario(const YAML::Node& node, const ScenarioSettings& defaults) {
        GateScenario read;
        bool named = false;
        forEachKey(node, "a scenario", joined(kScenarioOnlyKeys, kSettingKeys),
                   [&](const std::string& key, const YAML::Node&, const YAML::Node& value) {
                       if (key == "name") {
                           read.name = name(value, key);
                           named = true;
                       }
                       if (key == "command") read.command = words(value, key);
                       if (key == "reference") read.reference = words(value, key);
                       if (key == "env") read.env = environment(value);
                       setting(key, value, read.settings);
                   });
        // Checked after the walk because the keys may come in any order.
        if (!named) fail(node, "a scenario needs a name");
        if (read.command.empty()) fail(node, fmt::format("scenario {} has no command", utils::Quote(read.name)));
        // Tests whether the scenario gave a value, not what the value is: its own warmup of 0 or
        // require-baseline of false stands against a top-level 2 or true.
        const auto inherit = [](auto& own, const auto& top) {
            if (!own) own = top;
        };
        inherit(read.settings.project, defaults.project);
        inherit(read.settings.samples, defaults.samples);
        inherit(read.settings.warmup, defaults.warmup);
        inherit(read.settings.significance, defaults.significance);
        inherit(read.settings.minSamples, defaults.minSamples);
        inherit(read.settings.requireBaseline, defaults.requireBaseline);
        return read;
    }

    // A limit of 0 ms is allowed for a layer, unlike for the response time, whose limit starts at
    // 1.
    std::vector<LayerLimit> layerLimits(const YAML::Node& node) {
        visit(node);
        if (!node.IsMap() || node.size() == 0)
            fail(node, "max-layer must map layer names to milliseconds, for example {sql: 50}");
        std::vector<LayerLimit> limits;
        for (const auto& pair : node) {
            const std::string layer = name(pair.first, "a layer name");
            limits.push_back(
                {layer, number(pair.second, fmt::format("max-layer {}", layer), 0, utils::kMaxMilliseconds)});
        }
        return limits;
    }

    // A rule, and where each scenario it names was written.
    BudgetRule rule(const YAML::Node& node, std::vector<std::pair<std::string, YAML::Mark>>& named) {
        // What the rule leaves out keeps the defaults of BudgetRule.
        BudgetRule read;
        forEachKey(node, "a budget", kRuleKeys,
                   [&](const std::string& key, const YAML::Node&, const YAML::Node& value) {
                       if (key == "transactions") {
                           read.transactions = text(value, key);
                           if (read.transactions.empty())
                               fail(value, "transactions must be a glob such as \"GET /cart*\"");
                       }
                       if (key == "scenarios") {
                           visit(value);
                           if (!value.IsSequence() || value.size() == 0)
                               fail(value, "scenarios must be a list of scenario names");
                           for (const auto& scenario : value) {
                               read.scenarios.push_back(name(scenario, "a scenario name"));
                               // Only noted here and looked up by file() at the end; the mark lets
                               // that later error point at the name itself.
                               named.emplace_back(read.scenarios.back(), scenario.Mark());
                           }
                       }
                       if (key == "max-response-time")
                           read.limits.maxResponseTime = number(value, key, 1, utils::kMaxMilliseconds);
                       if (key == "max-layer") read.limits.maxLayers = layerLimits(value);
                       if (key == "max-regression")
                           read.limits.maxRegression = number(value, key, 1, kMaxRegressionPercent);
                       if (key == "level") {
                           const std::string level = text(value, key);
                           if (level == "fail")
                               read.level = RuleLevel::Fail;
                           else if (level == "warn")
                               read.level = RuleLevel::Warn;
                           else
                               fail(value, fmt::format("level must be fail or warn, not {}", utils::Quote(level)));
                       }
                   });
        // A rule without limits would check nothing, so it is refused rather than ignored.
        if (!read.limits.Any()) fail(node, "a budget needs a limit: max-response-time, max-layer or max-regression");
        return read;
    }

    // Reads a sequence item by item in file order. The size is tested before any memory is
    // reserved or any item read, and exactly `most` entries still pass.
    template <typename Item, typename ReadOne>
    std::vector<Item> list(const YAML::Node& node, std::string_view key, std::size_t most, const ReadOne& readOne) {
        visit(node);
        if (!node.IsSequence()) fail(node, fmt::format("{} must be a list", key));
        if (node.size() > most) fail(node, fmt::format("{} has more than {} entries", key, most));
        std::vector<Item> items;
        items.reserve(node.size());
        for (const auto& item : node) items.push_back(readOne(item));
        return items;
    }

    GateFile file(const YAML::Node& root) {
        // An empty text loads as a null node, which would otherwise be reported as not being a
        // mapping.
        if (root.IsNull() || !root.IsDefined()) fail(root, "the file has no scenarios");
        // The defaults come first whatever the order of the keys: read them in a first pass.
        ScenarioSettings defaults;
        // Only kept during the first pass and read after it. An empty optional means that the key
        // is absent, which is allowed for budgets; a budgets key with nothing after it is a null
        // node, and list refuses it.
        std::optional<YAML::Node> scenarios;
        std::optional<YAML::Node> budgets;
        forEachKey(
            root, "the file", joined(kTopOnlyKeys, kSettingKeys),
            [&](const std::string& key, const YAML::Node&, const YAML::Node& value) {
                if (key == "scenarios") scenarios = value;
                if (key == "budgets") budgets = value;
                setting(key, value, defaults);
            },
            true);
        if (!scenarios) fail(root, "the file has no scenarios");
        GateFile read;
        read.scenarios = list<GateScenario>(*scenarios, "scenarios", kMaxScenarios,
                                            [&](const YAML::Node& item) { return scenario(item, defaults); });
        // An empty list, scenarios: [], is a valid sequence for list and has to be refused
        // separately.
        if (read.scenarios.empty()) fail(*scenarios, "the file has no scenarios");
        checkUniqueNames(*scenarios, read.scenarios);
        std::vector<std::pair<std::string, YAML::Mark>> named;
        if (budgets) {
            read.budgets = list<BudgetRule>(*budgets, "budgets", kMaxBudgetRules,
                                            [&](const YAML::Node& item) { return rule(item, named); });
        }
        std::vector<std::string> names;
        names.reserve(read.scenarios.size());
        for (const auto& scenario : read.scenarios) names.push_back(scenario.name);
        // Names are compared exactly, including case, and the first one without a scenario is
        // reported. This keeps a misspelt name from leaving a rule that applies to nothing.
        for (const auto& [scenario, mark] : named) {
            if (std::find(names.begin(), names.end(), scenario) != names.end()) continue;
            fail(mark, noSuchScenario(scenario, names));
        }
        return read;
    }

    // Relies on list having kept the order, so that entry i of the YAML list is scenario i. The
    // error points at the second of the two.
    void checkUniqueNames(const YAML::Node& list, const std::vector<GateScenario>& scenarios) const {
        std::set<std::string> seen;
        for (std::size_t i = 0; i < scenarios.size(); ++i) {
            if (!seen.insert(scenarios[i].name).second)
                fail(list[i], fmt::format("two scenarios are named {}", utils::Quote(scenarios[i].name)));
        }
    }

    // Static and public because SelectScenarios words its own error with it and has no Reader at
    // hand.
    static std::string noSuchScenario(const std::string& scenario, const std::vector<std::string>& names) {
        const auto hint = utils::ClosestWord(scenario, names);
        return fmt::format("no scenario {} in the file{}", utils::Quote(scenario),
                           hint ? fmt::format(" (did you mean {}?)", utils::Quote(*hint)) : "");
    }

private:
    // A view of the caller's name, not a copy: the text behind it must outlive the Reader.
    std::string_view file_;
    std::size_t visited_ = 0;
};

// Where brackets outside quotes first nest deeper than any file needs:
// yaml-cpp refuses such nesting too, but only after building tokens for all
// of it (a hundred megabytes for a 1 MiB file of brackets).
std::optional<std::pair<int, int>> tooDeep(std::string_view text) {
    constexpr int kDeepest = 256;
    int depth = 0;
    int line = 1;
    int column = 0;
    char quote = 0;
    for (const char c : text) {
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        } else if (quote != 0) {
            // Only the kind of quote that opened the text closes it, so in "it's [" neither the
            // apostrophe nor the bracket counts.
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[' || c == '{') {
            if (++depth > kDeepest) return std::pair{line, column};
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth never drops below 0. Otherwise stray closing brackets would build up
            // credit, and later nesting could go deeper than the limit before it is noticed.
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

// An empty list means every scenario. In a parsed rule that is only the case when the key was left
// out, as rule() refuses an empty list.
bool BudgetRule::AppliesTo(std::string_view scenario) const {
    return scenarios.empty() || std::find(scenarios.begin(), scenarios.end(), scenario) != scenarios.end();
}

std::expected<GateFile, std::string> ParseGateFile(std::string_view text, std::string_view shownName) {
    Reader reader(shownName);
    // Has to come before YAML::Load, whose memory use this scan is there to prevent.
    if (const auto deep = tooDeep(text))
        return std::unexpected(fmt::format("{}:{}:{}: nested too deeply", shownName, deep->first, deep->second));
    try {
        return reader.file(YAML::Load(std::string(text)));
    } catch (const FileError& error) {
        // FileError has no base class, so none of the handlers below would catch it. Those go from
        // the specific to the general: DeepRecursion is a YAML::Exception, which is a
        // std::exception, and in another order the nesting message would never be given.
        return std::unexpected(error.message);
    } catch (const YAML::DeepRecursion& error) {
        return std::unexpected(
            fmt::format("{}:{}:{}: nested too deeply", shownName, error.mark.line + 1, error.mark.column + 1));
    } catch (const YAML::Exception& error) {
        const YAML::Mark mark = error.mark;
        return std::unexpected(fmt::format("{}:{}:{}: not YAML: {}", shownName, mark.is_null() ? 1 : mark.line + 1,
                                           mark.is_null() ? 1 : mark.column + 1, error.msg));
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("{}: not YAML: {}", shownName, error.what()));
    }
}

// The pointers lead into file.scenarios, so the file must outlive the result and its scenarios
// must not be moved or changed in number meanwhile.
std::expected<std::vector<const GateScenario*>, std::string> SelectScenarios(const GateFile& file,
                                                                             const std::vector<std::string>& names,
                                                                             std::string_view shownName) {
    std::vector<std::string> all;
    all.reserve(file.scenarios.size());
    for (const auto& scenario : file.scenarios) all.push_back(scenario.name);
    // All names are checked before any scenario is chosen, so one unknown name gives an error and
    // not a partial selection.
    for (const auto& name : names) {
        if (std::find(all.begin(), all.end(), name) == all.end())
            return std::unexpected(fmt::format("{}: {}", shownName, Reader::noSuchScenario(name, all)));
    }
    std::vector<const GateScenario*> chosen;
    chosen.reserve(file.scenarios.size());
    for (const auto& scenario : file.scenarios) {
        // Walks the file and not the names: the result has the order of the file, and a name given
        // twice selects its scenario once. With scenarios a, b and c, the names c, a, c give a and
        // c.
        if (names.empty() || std::find(names.begin(), names.end(), scenario.name) != names.end())
            chosen.push_back(&scenario);
    }
    return chosen;
}

std::string StarterGateFile(const std::vector<std::string>& projects) {
    std::string text =
        "# The performance gate of this application: `morvalen gate` runs each scenario\n"
        "# as `morvalen run` would, then checks the budgets over all of them.\n"
        "# Commit this file; keep the report of the main branch as the baseline.\n"
        "samples: 10           # profiled runs per scenario (1 to 100)\n"
        "warmup: 2             # unprofiled runs before them\n"
        "# significance: 0.05  # of the regression checks\n"
        "scenarios:\n";
    // Without a known project one example scenario is written, so that the list of scenarios is
    // never empty.
    const std::vector<std::string> shown = projects.empty() ? std::vector<std::string>{"acme/shop"} : projects;
    // Projects beyond the limit are dropped, as file() would refuse a longer list.
    for (std::size_t i = 0; i < shown.size() && i < kMaxScenarios; ++i) {
        // Quoted for YAML: a project name is text whatever its characters.
        std::string quoted;
        for (const char c : shown[i]) {
            // Inside double quotes YAML reads a quote as the end and a backslash as an escape, so
            // both get a backslash in front: a"b becomes a\"b. Control characters are left out
            // altogether.
            if (c == '"' || c == '\\') quoted += '\\';
            if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
        }
        // Numbered from 1, so the names differ even when two projects are alike. The doubled
        // braces are for fmt, which prints one of each; the text after the loop is not formatted
        // and keeps single braces.
        text += fmt::format(
            "  - name: \"scenario {0}\"\n"
            "    project: \"{1}\"\n"
            "    # A list of words, no shell: curl, wget, http or php.\n"
            "    command: [curl, -sf, \"https://staging.example.com/\"]\n"
            "    # env: {{APP_ENV: prod}}  # added to the command's environment\n",
            i + 1, quoted);
    }
    text +=
        "budgets:\n"
        "  # New limits start as warnings; make them `fail` once they have held for a while.\n"
        "  - transactions: \"*\"       # a glob over transaction names\n"
        "    max-response-time: 500   # median, milliseconds\n"
        "    max-regression: 10       # percent over the baseline, when significant\n"
        "    level: warn\n"
        "  # - transactions: \"GET /cart*\"\n"
        "  #   scenarios: [\"scenario 1\"]\n"
        "  #   max-layer: {sql: 50}\n";
    return text;
}

// Joins a rule's limits with the settings of the scenario it is checked on, so one rule can give a
// different budget for each scenario.
Budget BudgetFor(const BudgetRule& rule, const GateScenario& scenario) {
    Budget budget = rule.limits;
    // Without a setting the budget keeps its own significance. minSamples is handed over as it is,
    // set or not, and a baseline is only required where the file says so.
    budget.significance = scenario.settings.significance.value_or(budget.significance);
    budget.minSamples = scenario.settings.minSamples;
    budget.requireBaseline = scenario.settings.requireBaseline.value_or(false);
    // A scenario with a reference command is compared with that reference; without one the list of
    // words is empty and this is false.
    budget.againstReference = !scenario.reference.empty();
    return budget;
}

}  // namespace morvalen::profiler
