/*
 * Keeps the traces of earlier runs in one JSON file: decodes it entry by entry, merges new traces
 * in and writes the result back whole. Recording and resetting share one path, which takes the
 * lock, reads the old history if asked, applies a callback and replaces the file. Sorting rests on
 * the time parser at the top, which turns a recording time into a UTC instant, so that times with
 * different offsets compare correctly. Known secrets are masked inside the callback, before the
 * history is encoded.
 */
#include "profiler/run_history.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "utils/files.hpp"
#include "utils/json.hpp"
#include "utils/redaction.hpp"

namespace morvalen::profiler {

namespace {

// Read and write for the owner only; used for the lock file and for the history itself.
constexpr mode_t kFileMode = 0600;

// A recording time as seconds since the epoch and nanoseconds: RFC 3339,
// "2026-12-16T08:30:00Z" or "2026-12-16T13:30:00.5+05:00". Nothing for
// anything else.
using Instant = std::pair<std::int64_t, std::int64_t>;

// Reads a recording time from left to right; every read fails on anything
// but what it expects.
struct TimeText {
    // The text is not copied, so it must outlive the reader. `at` is the next unread character and
    // stays at or below text.size(), which keeps the subtraction in number() from wrapping.
    std::string_view text;
    std::size_t at = 0;

    // Takes exactly `digits` digits: with 2, "08" gives 8 and "8:" fails. The callers here ask for
    // four at most, so the value cannot overflow. A failure may leave `at` behind digits already
    // read, so callers give up at once.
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
    // Consumes one character out of `accepted`, so "Zz" means either letter, not both in a row. On
    // failure nothing is consumed, which lets fraction() and offset() probe for what may be
    // absent.
    bool literal(std::string_view accepted) {
        if (at >= text.size() || accepted.find(text[at]) == std::string_view::npos) return false;
        ++at;
        return true;
    }
    // The nanoseconds of an optional fraction of a second (digits past the
    // ninth are read and dropped).
    std::optional<std::int64_t> fraction() {
        // No point means no fraction, a valid 0; a point without a digit after it fails below.
        if (!literal(".")) return 0;
        std::int64_t nanoseconds = 0;
        std::size_t digits = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            if (digits < 9) nanoseconds = nanoseconds * 10 + (text[at] - '0');
        }
        if (digits == 0) return std::nullopt;
        // Pads to nine digits: ".5" leaves 5 after one digit, and eight multiplications by ten
        // make it 500000000.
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
        // The sign covers hours and minutes together: "+05:00" gives 18000, "-00:30" gives -1800.
        return (*hours * 60 + *minutes) * 60 * (east ? 1 : -1);
    }
};

// Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
std::int64_t daysSinceEpoch(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    // March is month 0 here and February month 11; the rounded division gives the month starts 0,
    // 31, 61, 92 and so on.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the era is 4 and the day of the era 135080: 584388 + 135080 - 719468 = 0.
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
    // Two digits alone would let 99 through. Second 60 is accepted for a leap second and counts as
    // the start of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const auto nanoseconds = time.fraction();
    if (!nanoseconds) return std::nullopt;
    const auto offset = time.offset();
    if (!offset || time.at != text.size()) return std::nullopt;
    const std::int64_t days = daysSinceEpoch(*year, *month, *day);
    // Subtracting the offset gives UTC: 13:30:00+05:00 is 48600 - 18000 = 30600 seconds into the
    // day, the same as 08:30:00Z.
    return Instant{days * 86400 + *hour * 3600 + *minute * 60 + *second - *offset, *nanoseconds};
}

}  // namespace

void SortNewestFirst(std::vector<RecordedTrace>& traces, std::size_t keep) {
    // Each time parsed once; the index breaks ties, so the order is stable.
    std::vector<std::pair<std::optional<Instant>, std::size_t>> keys;
    keys.reserve(traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i) keys.emplace_back(parseRecordingTime(traces[i].RecordedAt), i);
    const auto newer = [](const auto& a, const auto& b) {
        // A readable time goes before an unreadable one; two unreadable ones fall through to the
        // index.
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
    // Each index occurs once among the keys, so no trace is moved from twice; those beyond `keep`
    // go away with the old vector.
    for (const auto& key : keys) sorted.push_back(std::move(traces[key.second]));
    traces = std::move(sorted);
}

void MaskSecretsIn(RecordedTrace& trace, const std::vector<std::string>& secrets) {
    // The cast picks the overload for Trace; without it this function would call itself without
    // end.
    MaskSecretsIn(static_cast<Trace&>(trace), secrets);
    if (!secrets.empty()) trace.RecordedAt = utils::MaskSecrets(trace.RecordedAt, secrets);
}

void MaskSecretsIn(Trace& trace, const std::vector<std::string>& secrets) {
    if (secrets.empty()) return;
    for (std::string* text : {&trace.Transaction, &trace.Url, &trace.Id}) *text = utils::MaskSecrets(*text, secrets);
    if (!trace.Layers) return;
    // Map keys cannot be changed in place, so the layers are built anew under their masked names.
    std::map<std::string, std::int64_t> layers;
    for (auto& [name, time] : *trace.Layers) layers[utils::MaskSecrets(name, secrets)] = time;
    trace.Layers = std::move(layers);
}

HistoryReading ReadHistoryText(std::string_view text) {
    HistoryReading reading;
    // Clears what was collected, so a malformed text yields a reason but no history.
    const auto malformed = [&reading](std::string problem) {
        reading.history.clear();
        reading.state = HistoryState::Malformed;
        reading.problem = std::move(problem);
        return reading;
    };
    auto parsed = utils::json::Parse(text);
    if (!parsed) return malformed(parsed.error());
    // A JSON null counts as an empty, sound history.
    if (parsed->is_null()) return reading;
    if (!parsed->is_object()) return malformed("not an object of projects");
    // Entry by entry: one that is not a trace costs itself, not the others.
    for (const auto& [project, entries] : parsed->items()) {
        if (!entries.is_array()) {
            ++reading.skipped;
            // Only the first problem is kept as the text; `skipped` goes on counting the later
            // ones.
            if (reading.problem.empty()) reading.problem = "the traces of " + project + " are not a list";
            continue;
        }
        std::vector<RecordedTrace>& traces = reading.history[project];
        traces.reserve(entries.size());
        for (const auto& entry : entries) {
            // A fresh decoder for each entry, so that the error of one does not reject the next.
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

std::string RunHistoryFile::Path() const {
    auto dir = settings_.SettingsDir();
    return dir ? *dir + "/" + kRunHistoryFile : "";
}

HistoryReading RunHistoryFile::Read() const {
    HistoryReading reading;
    const std::string path = Path();
    if (path.empty()) return reading;
    // Only a missing file counts as empty; other errors are left for the read below to report.
    // lstat does not follow links, so a dangling link is not taken for a missing file.
    if (struct stat status{}; lstat(path.c_str(), &status) != 0 && errno == ENOENT) return reading;
    auto content = utils::ReadWholeFile(path);
    if (!content) {
        reading.state = HistoryState::Unreadable;
        reading.problem = content.error();
        return reading;
    }
    return ReadHistoryText(*content);
}

RunHistory RunHistoryFile::ReadRepairing() const {
    HistoryReading reading = Read();
    if (reading.state == HistoryState::Malformed || reading.state == HistoryState::SomeMalformed)
        unlink(Path().c_str());
    // A member is not moved implicitly on return, so without std::move the whole history would be
    // copied.
    return std::move(reading.history);
}

// `change` edits the history in memory and has no way to report failure; errors come only from the
// directory, the lock or the replacement.
template <class Change>
std::expected<void, std::string> RunHistoryFile::change(bool readFirst, Change change) const {
    auto dir = settings_.SettingsDir();
    if (!dir) return std::unexpected(dir.error());
    // Without settings.json nothing else creates the directory.
    if (settings_.TokenFromEnvironment()) (void)settings_.CreateDirectory();
    // Held from the read to the replacement, and only for that.
    auto lock = utils::LockExclusively(*dir + "/" + kRunHistoryLockFile, kFileMode);
    // Where no file can be created, the history is rewritten in place: its
    // inode stays, so it can carry the lock itself.
    if (!lock) lock = utils::LockExclusively(*dir + "/" + kRunHistoryFile, kFileMode);
    if (!lock) return std::unexpected(lock.error());
    // Entries that Read() skips are absent here, so the replacement below leaves them out for
    // good.
    RunHistory history = readFirst ? Read().history : RunHistory{};
    change(history);
    return utils::ReplaceFileAtomically(*dir + "/" + kRunHistoryFile,
                                        utils::json::Write(utils::json::EncodeValue(history)), kFileMode);
}

std::expected<void, std::string> RunHistoryFile::Record(const std::string& project,
                                                        std::vector<RecordedTrace> traces) const {
    const std::vector<std::string> secrets = settings_.KnownSecrets(StoredToken::Read);
    const std::string shownProject = utils::MaskSecrets(project, secrets);
    // The newest of this run first; merged and cut outside the lock would lose a concurrent run's traces.
    std::reverse(traces.begin(), traces.end());
    return change(true, [&](RunHistory& history) {
        std::vector<RecordedTrace>& kept = history[shownProject];
        // This run's traces before the older ones, so equal times keep the newer run first.
        traces.reserve(traces.size() + kept.size());
        std::move(kept.begin(), kept.end(), std::back_inserter(traces));
        SortNewestFirst(traces, kHistoryPerProject);
        kept = std::move(traces);
        // Goes over every project, so traces stored before a secret became known are masked too.
        // It follows the sort, which has to parse RecordedAt before masking can alter it.
        for (auto& [name, entries] : history) {
            for (auto& trace : entries) MaskSecretsIn(trace, secrets);
        }
    });
}

std::expected<void, std::string> RunHistoryFile::Reset() const {
    // With no read and nothing to change, an empty history replaces the file.
    return change(false, [](RunHistory&) {});
}

}  // namespace morvalen::profiler
