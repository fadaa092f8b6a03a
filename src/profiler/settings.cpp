#include "profiler/settings.hpp"

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "profiler/api_key.hpp"
#include "utils/files.hpp"
#include "utils/json.hpp"
#include "utils/redaction.hpp"

namespace morvalen::profiler {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

std::string userDatabaseHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return found != nullptr && found->pw_dir != nullptr ? found->pw_dir : "";
}

// Only the last path component; a failure shows in the write that follows.
void createDirectoryWhenMissing(const std::string& dir) {
    struct stat status {};
    if (stat(dir.c_str(), &status) != 0 && errno == ENOENT) mkdir(dir.c_str(), kDirectoryMode);
}

// A recording time as seconds since the epoch and nanoseconds: RFC 3339,
// "2026-12-16T08:30:00Z" or "2026-12-16T13:30:00.5+05:00". Nothing for
// anything else.
using Instant = std::pair<std::int64_t, std::int64_t>;

// Reads a recording time from left to right; every read fails on anything
// but what it expects.
struct TimeText {
    std::string_view text;
    std::size_t at = 0;

    std::optional<std::int64_t> number(std::size_t digits) {
        if (text.size() - at < digits) return std::nullopt;
        std::int64_t value = 0;
        for (std::size_t i = 0; i < digits; ++i, ++at) {
            const char c = text[at];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    }
    bool literal(std::string_view accepted) {
        if (at >= text.size() || accepted.find(text[at]) == std::string_view::npos) return false;
        ++at;
        return true;
    }
    // The nanoseconds of an optional fraction of a second (digits past the
    // ninth are read and dropped).
    std::optional<std::int64_t> fraction() {
        if (!literal(".")) return 0;
        std::int64_t nanoseconds = 0;
        std::size_t digits = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            if (digits < 9) nanoseconds = nanoseconds * 10 + (text[at] - '0');
        }
        if (digits == 0) return std::nullopt;
        for (; digits < 9; ++digits) nanoseconds *= 10;
        return nanoseconds;
    }
    // Seconds east of UTC: "Z" or "+hh:mm" / "-hh:mm".
    std::optional<std::int64_t> offset() {
        if (literal("Zz")) return 0;
        if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
        const bool east = text[at++] == '+';
        const auto hours = number(2);
        if (!hours || !literal(":")) return std::nullopt;
        const auto minutes = number(2);
        if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
        return (*hours * 60 + *minutes) * 60 * (east ? 1 : -1);
    }
};

// Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
std::int64_t daysSinceEpoch(std::int64_t year, std::int64_t month, std::int64_t day) {
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::optional<Instant> parseRecordingTime(std::string_view text) {
    TimeText time{text};
    const auto year = time.number(4);
    if (!year || !time.literal("-")) return std::nullopt;
    const auto month = time.number(2);
    if (!month || !time.literal("-")) return std::nullopt;
    const auto day = time.number(2);
    if (!day || !time.literal("Tt ")) return std::nullopt;
    const auto hour = time.number(2);
    if (!hour || !time.literal(":")) return std::nullopt;
    const auto minute = time.number(2);
    if (!minute || !time.literal(":")) return std::nullopt;
    const auto second = time.number(2);
    if (!second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const auto nanoseconds = time.fraction();
    if (!nanoseconds) return std::nullopt;
    const auto offset = time.offset();
    if (!offset || time.at != text.size()) return std::nullopt;
    const std::int64_t days = daysSinceEpoch(*year, *month, *day);
    return Instant{days * 86400 + *hour * 3600 + *minute * 60 + *second - *offset, *nanoseconds};
}

}  // namespace

void SortNewestFirst(std::vector<RecordedTrace>& traces, std::size_t keep) {
    // Each time parsed once; the index breaks ties, so the order is stable.
    std::vector<std::pair<std::optional<Instant>, std::size_t>> keys;
    keys.reserve(traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i) keys.emplace_back(parseRecordingTime(traces[i].RecordedAt), i);
    const auto newer = [](const auto& a, const auto& b) {
        if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
        if (a.first && *a.first != *b.first) return *a.first > *b.first;
        return a.second < b.second;
    };
    if (keys.size() > keep) {
        std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(keep), keys.end(), newer);
        keys.resize(keep);
    } else {
        std::sort(keys.begin(), keys.end(), newer);
    }
    std::vector<RecordedTrace> sorted;
    sorted.reserve(traces.size());
    for (const auto& key : keys) sorted.push_back(std::move(traces[key.second]));
    traces = std::move(sorted);
}

void MaskSecretsIn(RecordedTrace& trace, const std::vector<std::string>& secrets) {
    MaskSecretsIn(static_cast<Trace&>(trace), secrets);
    if (!secrets.empty()) trace.RecordedAt = utils::MaskSecrets(trace.RecordedAt, secrets);
}

void MaskSecretsIn(Trace& trace, const std::vector<std::string>& secrets) {
    if (secrets.empty()) return;
    for (std::string* text : {&trace.Transaction, &trace.Url, &trace.Id}) *text = utils::MaskSecrets(*text, secrets);
    if (!trace.Layers) return;
    std::map<std::string, std::int64_t> layers;
    for (auto& [name, time] : *trace.Layers) layers[utils::MaskSecrets(name, secrets)] = time;
    trace.Layers = std::move(layers);
}

utils::Environment ChildEnvironment(const utils::Environment& env) {
    utils::Environment child = env;
    child.Unset(kTokenVariable);
    child.Unset(kEndpointVariable);
    return child;
}

std::expected<std::string, std::string> SettingsStore::SettingsDir() const {
    if (auto dir = env_.Get("MORVALEN_SETTINGS_DIR"); !dir.empty()) return dir;
    if (auto home = userDatabaseHome(); !home.empty()) return home + "/.morvalen";
    if (auto home = env_.Get("HOME"); !home.empty()) return home + "/.morvalen";
    return std::unexpected("cannot find user home");
}

std::string SettingsStore::filePath(const std::string& name) const {
    auto dir = SettingsDir();
    return dir ? *dir + "/" + name : "";
}

bool SettingsStore::HasSettings() const {
    auto dir = SettingsDir();
    if (!dir) return false;
    struct stat status {};
    return stat(dir->c_str(), &status) == 0 || errno != ENOENT;
}

bool SettingsStore::TokenFromEnvironment() const { return !env_.Get(kTokenVariable).empty(); }

std::string SettingsStore::TokenSource() const {
    return TokenFromEnvironment() ? kTokenVariable : filePath(kSettingsFile);
}

std::expected<std::string, std::string> SettingsStore::SettingsFilePath() const {
    auto dir = SettingsDir();
    if (!dir) return std::unexpected(dir.error());
    return *dir + "/" + kSettingsFile;
}

Partial<Settings> SettingsStore::ReadStoredSettings() const {
    Partial<Settings> result;
    if (auto dir = SettingsDir(); !dir) {
        result.error = dir.error();
        return result;
    }
    if (!HasSettings()) {
        result.error = "Cannot find settings file";
        return result;
    }
    // A missing file reads as empty and fails as such; any other file that
    // cannot be read (a FIFO or device among them) says why.
    const std::string path = filePath(kSettingsFile);
    auto content = utils::ReadWholeFile(path);
    if (struct stat status{}; !content && lstat(path.c_str(), &status) == 0) {
        result.error = content.error();
        return result;
    }
    if (auto read = utils::json::Read(content.value_or(""), result.value); !read) {
        result.error = read.error();
        return result;
    }
    if (auto endpoint = CheckEndpoint(result.value.EndpointBase); !endpoint) {
        result.value.EndpointBase.clear();  // never echoed
        result.error = "Invalid endpoint found in settings: " + endpoint.error() + ", please re-import settings";
        return result;
    }
    if (result.value.Token.empty()) {
        result.error = "No valid token found in settings, please re-import settings";
        return result;
    }
    if (auto token = CheckToken(result.value.Token); !token) {
        result.error = "Invalid token found in settings: " + token.error() + ", please re-import settings";
    }
    return result;
}

Partial<Settings> SettingsStore::ReadCredentials() const {
    const std::string token = env_.Get(kTokenVariable);
    if (token.empty()) return ReadStoredSettings();
    Partial<Settings> result;
    if (!CheckToken(token)) {
        result.error = "MORVALEN_TOKEN holds a control character";
        return result;
    }
    result.value.Token = token;
    result.value.EndpointBase = env_.Get(kEndpointVariable);
    if (auto endpoint = CheckEndpoint(result.value.EndpointBase); !endpoint) {
        result.value.EndpointBase.clear();
        result.error = std::string(kEndpointVariable) + ": " + endpoint.error();
        return result;
    }
    if (result.value.EndpointBase.empty()) {
        if (auto stored = ReadStoredSettings(); !stored.error) result.value.EndpointBase = stored.value.EndpointBase;
    }
    return result;
}

Partial<Settings> SettingsStore::FetchSettings() const { return fetch(ReadCredentials()); }

Partial<Settings> SettingsStore::FetchStoredSettings() const { return fetch(ReadStoredSettings()); }

std::optional<unsigned> SettingsStore::SettingsFileMode() const {
    auto path = SettingsFilePath();
    struct stat status {};
    if (!path || stat(path->c_str(), &status) != 0) return std::nullopt;
    return status.st_mode & 0777u;
}

Partial<Settings> SettingsStore::fetch(Partial<Settings> credentials) const {
    if (credentials.error) return credentials;
    return backend_.FetchSettings(credentials.value.Token, credentials.value.Endpoint());
}

std::expected<void, std::string> SettingsStore::Save(const Settings& settings) const {
    if (auto endpoint = CheckEndpoint(settings.EndpointBase); !endpoint) return std::unexpected(endpoint.error());
    const std::string text = utils::json::Write(utils::json::EncodeValue(settings));
    auto dir = SettingsDir();
    if (!dir) return std::unexpected(dir.error());
    createDirectoryWhenMissing(*dir);
    // The file holds the token: it is private whatever mode an earlier file had.
    return utils::ReplaceFileAtomically(*dir + "/" + kSettingsFile, text, kFileMode, utils::ExistingMode::Reset);
}

std::vector<std::string> SettingsStore::KnownSecrets(StoredToken stored) const {
    std::vector<std::string> known{env_.Get(kTokenVariable), env_.Get(kApiKeyVariable)};
    known.insert(known.end(), backend_.TokensSent().begin(), backend_.TokensSent().end());
    if (stored == StoredToken::Read) known.push_back(ReadStoredSettings().value.Token);
    return utils::SecretsToMask(std::move(known));
}

HistoryReading SettingsStore::ReadRunHistoryChecked() const {
    HistoryReading reading;
    const std::string path = filePath(kRunHistoryFile);
    if (path.empty()) return reading;
    if (struct stat status{}; lstat(path.c_str(), &status) != 0 && errno == ENOENT) return reading;
    const auto fail = [&reading](HistoryState state, std::string problem) {
        reading.history.clear();
        reading.state = state;
        reading.problem = std::move(problem);
        return reading;
    };
    const auto malformed = [&fail](std::string problem) { return fail(HistoryState::Malformed, std::move(problem)); };
    auto content = utils::ReadWholeFile(path);
    if (!content) return fail(HistoryState::Unreadable, content.error());
    auto parsed = utils::json::Parse(*content);
    if (!parsed) return malformed(parsed.error());
    if (parsed->is_null()) return reading;
    if (!parsed->is_object()) return malformed("not an object of projects");
    // Entry by entry: one that is not a trace costs itself, not the others.
    for (const auto& [project, entries] : parsed->items()) {
        if (!entries.is_array()) {
            ++reading.skipped;
            if (reading.problem.empty()) reading.problem = "the traces of " + project + " are not a list";
            continue;
        }
        std::vector<RecordedTrace>& traces = reading.history[project];
        traces.reserve(entries.size());
        for (const auto& entry : entries) {
            utils::json::Decoder decoder;
            RecordedTrace trace;
            utils::json::DecodeValue(decoder, entry, trace);
            if (!entry.is_object() || decoder.Error()) {
                ++reading.skipped;
                if (reading.problem.empty())
                    reading.problem = decoder.Error().value_or("an entry of " + project + " is not a trace");
                continue;
            }
            traces.push_back(std::move(trace));
        }
    }
    if (reading.skipped > 0) reading.state = HistoryState::SomeMalformed;
    return reading;
}

RunHistory SettingsStore::ReadRunHistory() const { return ReadRunHistoryChecked().history; }

RunHistory SettingsStore::ReadRunHistoryRepairing() const {
    HistoryReading reading = ReadRunHistoryChecked();
    if (reading.state == HistoryState::Malformed || reading.state == HistoryState::SomeMalformed)
        unlink(filePath(kRunHistoryFile).c_str());
    return std::move(reading.history);
}

std::expected<void, std::string> SettingsStore::replaceHistory(const std::string& dir,
                                                               const RunHistory& history) const {
    return utils::ReplaceFileAtomically(dir + "/" + kRunHistoryFile,
                                        utils::json::Write(utils::json::EncodeValue(history)), kFileMode);
}

template <class Change>
std::expected<void, std::string> SettingsStore::changeHistory(bool readFirst, Change change) const {
    auto dir = SettingsDir();
    if (!dir) return std::unexpected(dir.error());
    // Without settings.json nothing else creates the directory.
    if (TokenFromEnvironment()) createDirectoryWhenMissing(*dir);
    // Held from the read to the replacement, and only for that.
    auto lock = utils::LockExclusively(*dir + "/" + kRunHistoryLockFile, kFileMode);
    // Where no file can be created, the history is rewritten in place: its
    // inode stays, so it can carry the lock itself.
    if (!lock) lock = utils::LockExclusively(*dir + "/" + kRunHistoryFile, kFileMode);
    if (!lock) return std::unexpected(lock.error());
    RunHistory history = readFirst ? ReadRunHistoryChecked().history : RunHistory{};
    change(history);
    return replaceHistory(*dir, history);
}

std::expected<void, std::string> SettingsStore::RecordRunTraces(const std::string& project,
                                                                std::vector<RecordedTrace> traces) const {
    const std::vector<std::string> secrets = KnownSecrets(StoredToken::Read);
    const std::string shownProject = utils::MaskSecrets(project, secrets);
    // The newest of this run first; merged and cut outside the lock would lose a concurrent run's traces.
    std::reverse(traces.begin(), traces.end());
    return changeHistory(true, [&](RunHistory& history) {
        std::vector<RecordedTrace>& kept = history[shownProject];
        // This run's traces before the older ones, so equal times keep the newer run first.
        traces.reserve(traces.size() + kept.size());
        std::move(kept.begin(), kept.end(), std::back_inserter(traces));
        SortNewestFirst(traces, kHistoryPerProject);
        kept = std::move(traces);
        for (auto& [name, entries] : history) {
            for (auto& trace : entries) MaskSecretsIn(trace, secrets);
        }
    });
}

std::expected<void, std::string> SettingsStore::ResetRunHistory() const {
    return changeHistory(false, [](RunHistory&) {});
}

}  // namespace morvalen::profiler
