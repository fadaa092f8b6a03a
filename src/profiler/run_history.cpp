#include "profiler/run_history.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "utils/files.hpp"
#include "utils/json.hpp"
#include "utils/redaction.hpp"

namespace morvalen::profiler {

namespace {

constexpr mode_t kFileMode = 0600;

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

// A recording time dated more than this after now is taken for a wrong clock.
constexpr std::chrono::hours kAheadAllowance{24};
// How often a recording asks again for the lock another process holds.
constexpr std::chrono::milliseconds kLockPollPause{20};

Instant instantOf(CalendarTime time) {
    const auto since = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    return {seconds.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()};
}

// The time a trace sorts by: none when it has no readable one or lies too far ahead.
std::optional<Instant> sortTimeOf(const RecordedTrace& trace, const Instant& latest) {
    auto at = parseRecordingTime(trace.RecordedAt);
    if (at && *at > latest) return std::nullopt;
    return at;
}

// The member `key` as the decoder finds it (exactly, else without regard to case).
utils::json::Value* memberOf(utils::json::Value& object, std::string_view key) {
    return const_cast<utils::json::Value*>(utils::json::Decoder::Member(object, key));
}

// A whole number written as a decimal (100.0) as the integer it is.
void asInteger(utils::json::Value& value) {
    if (!value.is_number_float()) return;
    const double number = value.get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (std::isfinite(number) && std::trunc(number) == number && number >= -kLimit && number < kLimit)
        value = static_cast<std::int64_t>(number);
}

// Prepares an entry for the record's decoder: figures that are not
// measurements go (a missing wallTime is null, a layer is left out), whole
// decimals become integers; wrong types elsewhere stay for the decoder to refuse.
void normaliseEntry(utils::json::Value& entry) {
    if (auto* wallTime = memberOf(entry, "wallTime")) {
        asInteger(*wallTime);
        if (!utils::json::IsMeasurement(*wallTime)) *wallTime = nullptr;
    }
    if (auto* status = memberOf(entry, "exitStatus")) asInteger(*status);
    auto* layers = memberOf(entry, "layers");
    if (layers == nullptr || !layers->is_object()) return;
    for (auto it = layers->begin(); it != layers->end();) {
        asInteger(it.value());
        it = utils::json::IsMeasurement(it.value()) ? std::next(it) : layers->erase(it);
    }
}

// One entry of `project`, or why it cannot be read.
std::expected<RecordedTrace, std::string> readEntry(utils::json::Value& entry, const std::string& project) {
    if (!entry.is_object()) return std::unexpected("an entry of " + project + " is not a trace");
    normaliseEntry(entry);
    utils::json::Decoder decoder;
    RecordedTrace trace;
    utils::json::DecodeValue(decoder, entry, trace);
    if (decoder.Error()) return std::unexpected(*decoder.Error());
    return trace;
}

void maskText(std::string& text, const utils::SecretMask& mask) { text = mask.Apply(text); }

template <class T>
void maskText(std::optional<std::map<std::string, T>>& map, const utils::SecretMask& mask) {
    if (!map) return;
    const bool holdsSecret = std::any_of(
        map->begin(), map->end(), [&mask](const auto& element) { return mask.Apply(element.first) != element.first; });
    if (!holdsSecret) return;
    std::map<std::string, T> masked;
    for (auto& [key, value] : *map) masked[mask.Apply(key)] = std::move(value);
    map = std::move(masked);
}

// Figures hold no text.
template <class T>
void maskText(T& /*figure*/, const utils::SecretMask& /*mask*/) {}

template <class Record>
void maskRecord(Record& record, const utils::SecretMask& mask) {
    if (mask.Empty()) return;
    std::apply([&](const auto&... field) { (maskText(record.*field.member, mask), ...); }, Record::kFields.fields);
}

std::optional<FileIdentity> identityOf(const struct stat& status) {
    return FileIdentity{
        .device = status.st_dev,
        .inode = status.st_ino,
        .size = status.st_size,
        .modified = std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
        .changed = std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec,
    };
}

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return identityOf(status);
}

HistoryReading readHistoryFile(const std::string& path) {
    HistoryReading reading;
    if (struct stat status{}; lstat(path.c_str(), &status) != 0 && errno == ENOENT) return reading;
    // Which file this is, taken before its content: a file replaced in between differs.
    struct stat status {};
    const bool found = stat(path.c_str(), &status) == 0;
    if (found && S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) > utils::kMaxReadBytes) {
        reading.state = HistoryState::Malformed;
        reading.problem = fmt::format("larger than {} MiB", utils::kMaxReadBytes >> 20);
        reading.file = identityOf(status);
        return reading;
    }
    auto content = utils::ReadWholeFile(path);
    if (!content) {
        reading.state = HistoryState::Unreadable;
        reading.problem = content.error();
        return reading;
    }
    reading = ReadHistoryText(*content);
    if (found) reading.file = identityOf(status);
    return reading;
}

// The history lock of `dir`, waited for as `wait` says.
std::expected<utils::Descriptor, std::string> lockHistory(const std::string& dir, const LockWait& wait) {
    const std::string lockPath = dir + "/" + kRunHistoryLockFile;
    struct stat status {};
    const bool existed = lstat(lockPath.c_str(), &status) == 0;
    auto fd = utils::OpenLockFile(lockPath, kFileMode);
    // A lock file that is there but cannot be locked turns no locking off:
    // nothing is written unlocked.
    if (!fd && existed) return std::unexpected("the lock file cannot be used: " + fd.error());
    // Where no file can be created, the history is rewritten in place: its
    // inode stays, so it can carry the lock itself.
    if (!fd) fd = utils::OpenLockFile(dir + "/" + kRunHistoryFile, kFileMode);
    if (!fd) return std::unexpected(fd.error());
    const auto start = std::chrono::steady_clock::now();
    bool noticed = false;
    for (;;) {
        auto locked = utils::TryLockExclusively(*fd, lockPath);
        if (!locked) return std::unexpected(locked.error());
        if (*locked) return std::move(*fd);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= wait.limit) {
            return std::unexpected(fmt::format("its lock {} was held by another process for {:g} s", lockPath,
                                               static_cast<double>(wait.limit.count()) / 1000));
        }
        if (!noticed && waited >= wait.notice) {
            noticed = true;
            wait.onNotice();
        }
        std::this_thread::sleep_for(kLockPollPause);
    }
}

// Moves the file at `path` aside under a name of its own, private; the new name.
std::expected<std::string, std::string> keepAside(const std::string& path, CalendarTime now) {
    const std::string base =
        path + kCorruptSuffix + fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(now));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
        // link never replaces a file: an earlier copy of the same second stays.
        if (link(path.c_str(), aside.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected("link " + aside + ": " + utils::ErrorText(errno));
        }
        // A hard link of ours in the private settings directory: private too.
        if (chmod(aside.c_str(), kFileMode) != 0) {
            const int error = errno;
            unlink(aside.c_str());
            return std::unexpected("chmod " + aside + ": " + utils::ErrorText(error));
        }
        if (unlink(path.c_str()) != 0) return std::unexpected("unlink " + path + ": " + utils::ErrorText(errno));
        return aside;
    }
    return std::unexpected("no free name for a copy of " + path);
}

}  // namespace

void SortNewestFirst(std::vector<RecordedTrace>& traces, CalendarTime now, std::size_t keep) {
    const Instant latest = instantOf(now + kAheadAllowance);
    // Each time parsed once; the index breaks ties, so the order is stable.
    std::vector<std::pair<std::optional<Instant>, std::size_t>> keys;
    keys.reserve(traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i) keys.emplace_back(sortTimeOf(traces[i], latest), i);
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
    sorted.reserve(keys.size());
    for (const auto& key : keys) sorted.push_back(std::move(traces[key.second]));
    traces = std::move(sorted);
}

bool DatedAhead(const RecordedTrace& trace, CalendarTime now) {
    const auto at = parseRecordingTime(trace.RecordedAt);
    return at && *at > instantOf(now + kAheadAllowance);
}

RecordedTrace RecordedFrom(const Trace& trace, bool measured) {
    RecordedTrace entry{.Transaction = trace.Transaction, .Url = trace.Url, .Id = trace.Id};
    if (!measured) return entry;
    if (utils::IsMeasurement(trace.WallTime)) entry.WallTime = trace.WallTime;
    if (trace.Layers) {
        entry.Layers.emplace();
        for (const auto& [name, time] : *trace.Layers) {
            if (utils::IsMeasurement(time)) entry.Layers->emplace(name, time);
        }
    }
    return entry;
}

HistoryReading ReadHistoryText(std::string_view text) {
    HistoryReading reading;
    auto parsed = utils::json::Parse(text);
    const auto malformed = [&reading](std::string problem) {
        reading.state = HistoryState::Malformed;
        reading.problem = std::move(problem);
        return reading;
    };
    if (!parsed) return malformed(parsed.error());
    if (parsed->is_null()) return reading;
    if (!parsed->is_object()) return malformed("not an object of projects");
    const auto skip = [&reading](std::string problem) {
        if (reading.skipped++ == 0) reading.problem = std::move(problem);
    };
    // Entry by entry: one that cannot be read costs itself, not the others.
    // Each project's text is let go once read, so the parsed text and the
    // history are not held twice over.
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const std::string& project = it.key();
        utils::json::Value& entries = it.value();
        if (!entries.is_array()) {
            skip("the traces of " + project + " are not a list");
            continue;
        }
        std::vector<RecordedTrace>& traces =
            reading.history.emplace_hint(reading.history.end(), project, std::vector<RecordedTrace>{})->second;
        traces.reserve(entries.size());
        for (auto& entry : entries) {
            auto trace = readEntry(entry, project);
            if (trace) {
                traces.push_back(std::move(*trace));
            } else {
                skip(std::move(trace.error()));
            }
        }
        entries = nullptr;
    }
    if (reading.skipped > 0) reading.state = HistoryState::SomeMalformed;
    return reading;
}

void MaskSecretsIn(Trace& trace, const std::vector<std::string>& secrets) {
    maskRecord(trace, utils::SecretMask(secrets));
}

void MaskSecretsIn(RecordedTrace& trace, const utils::SecretMask& mask) { maskRecord(trace, mask); }

void MergeRun(RunHistory& history, const std::string& project, std::vector<RecordedTrace> traces, CalendarTime now,
              const std::vector<std::string>& secrets) {
    // The newest of this run first, before the older ones, so that equal
    // times keep the newer run first.
    std::reverse(traces.begin(), traces.end());
    std::vector<RecordedTrace>& kept = history[utils::MaskSecrets(project, secrets)];
    traces.reserve(traces.size() + kept.size());
    std::move(kept.begin(), kept.end(), std::back_inserter(traces));
    SortNewestFirst(traces, now, kHistoryPerProject);
    kept = std::move(traces);
    const utils::SecretMask mask(secrets);
    if (mask.Empty()) return;
    for (auto& [name, entries] : history) {
        for (auto& trace : entries) MaskSecretsIn(trace, mask);
    }
}

std::string RunHistoryFile::Path() const {
    auto dir = settings_.SettingsDir();
    return dir ? *dir + "/" + kRunHistoryFile : "";
}

HistoryReading RunHistoryFile::Read() const {
    const std::string path = Path();
    return path.empty() ? HistoryReading{} : readHistoryFile(path);
}

std::expected<RecordingNotes, std::string> RunHistoryFile::Record(const std::string& project,
                                                                  std::vector<RecordedTrace> traces, CalendarTime now,
                                                                  const LockWait& wait, HistoryReading* before) const {
    auto dir = settings_.SettingsDir();
    if (!dir) return std::unexpected(dir.error());
    if (auto created = settings_.CreateDirectory(); !created) return std::unexpected(created.error());
    // Held from the read to the replacement, and only for that.
    auto lock = lockHistory(*dir, wait);
    if (!lock) return std::unexpected(lock.error());
    const std::string path = *dir + "/" + kRunHistoryFile;
    const bool unchanged =
        before != nullptr && before->state != HistoryState::Unreadable && before->file == identityOf(path);
    HistoryReading reading = unchanged ? std::move(*before) : readHistoryFile(path);
    if (reading.state == HistoryState::Unreadable) return std::unexpected(reading.problem);
    RecordingNotes notes;
    if (reading.state == HistoryState::Malformed) {
        auto aside = keepAside(path, now);
        if (!aside) return std::unexpected(aside.error());
        notes.keptAside = std::move(*aside);
        notes.keptAsideProblem = reading.problem;
    } else if (reading.state == HistoryState::SomeMalformed) {
        notes.dropped = reading.skipped;
        notes.droppedProblem = reading.problem;
    }
    MergeRun(reading.history, project, std::move(traces), now, settings_.KnownSecrets(StoredToken::Read));
    auto written =
        utils::ReplaceFileAtomically(path, utils::json::Write(utils::json::EncodeValue(reading.history)), kFileMode);
    if (!written) return std::unexpected(written.error());
    return notes;
}

std::expected<void, std::string> RunHistoryFile::Reset(const LockWait& wait) const {
    auto dir = settings_.SettingsDir();
    if (!dir) return std::unexpected(dir.error());
    if (auto created = settings_.CreateDirectory(); !created) return std::unexpected(created.error());
    auto lock = lockHistory(*dir, wait);
    if (!lock) return std::unexpected(lock.error());
    return utils::ReplaceFileAtomically(*dir + "/" + kRunHistoryFile, "{}", kFileMode);
}

}  // namespace morvalen::profiler
