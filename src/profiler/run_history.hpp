#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "profiler/records.hpp"
#include "profiler/settings.hpp"
#include "utils/redaction.hpp"

// The run history: the traces earlier runs recorded, per project, in
// run-history.json of the settings directory. Read without a lock (the file
// is only ever replaced whole); changed under an exclusive lock on a file
// beside it: read afresh, merged and replaced atomically.
namespace morvalen::profiler {

inline constexpr const char* kRunHistoryFile = "run-history.json";
// Beside the history and never replaced: whoever changes the history holds an
// exclusive lock on it (flock) for the read-merge-replace step.
inline constexpr const char* kRunHistoryLockFile = "run-history.json.lock";
// A file that does not read as a history is kept aside under its name and
// this suffix followed by the time ("run-history.json.corrupt-20261216T083000Z").
inline constexpr const char* kCorruptSuffix = ".corrupt-";
// The history keeps this many traces per project, the newest.
inline constexpr std::size_t kHistoryPerProject = 100;

using CalendarTime = std::chrono::system_clock::time_point;

// `traces` newest first by recording time, parsed as RFC 3339 (so
// "...T10:00:00+05:00" comes before "...T09:00:00Z"); traces of equal time
// keep their order, and those without a readable time follow in theirs, as do
// those dated more than a day after `now` (a wrong clock or a hand-edited
// file must not stay newest for ever). Only the `keep` newest stay; the time
// taken grows as n log(keep).
void SortNewestFirst(std::vector<RecordedTrace>& traces, CalendarTime now, std::size_t keep = SIZE_MAX);

// Whether the trace is dated more than a day after `now`.
bool DatedAhead(const RecordedTrace& trace, CalendarTime now);

// A trace of the service as the history records it: each figure that is a
// measurement; none of them when `measured` is false (its summary held a
// figure that is not one). The stamps (time, status, budget, series) are the
// caller's.
RecordedTrace RecordedFrom(const Trace& trace, bool measured = true);

// Whether a history file could be read whole.
enum class HistoryState {
    Sound,          // read whole, or missing
    SomeMalformed,  // entries that are not traces (or projects that are not lists) were left out
    Malformed,      // not readable as a history at all (not JSON, not an object, too large): nothing of it is used
    Unreadable,     // the file cannot be read (not a regular file, no permission): nothing of it is used
};

// Which file was read: a replaced or rewritten file differs in one of them.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;   // nanoseconds

    bool operator==(const FileIdentity&) const = default;
};

// The history as read, changing nothing. Read leniently, entry by entry, the
// one way for `history`, the baseline and recording: an entry that is not an
// object, or whose texts, exit status or layers have the wrong type, is left
// out (and counted); a figure that is not a measurement reads as missing; a
// whole number written as a decimal (100.0) reads as the integer.
struct HistoryReading {
    RunHistory history;  // every readable entry, in the file's order
    HistoryState state = HistoryState::Sound;
    std::string problem;      // what is wrong, when not Sound (the first problem)
    std::size_t skipped = 0;  // entries (or projects that are not lists) left out: SomeMalformed
    std::optional<FileIdentity> file = std::nullopt;  // none: no file
};

// The history read from `text`.
HistoryReading ReadHistoryText(std::string_view text);

// Every text of the record (each string field and map key of its field table)
// with each of `secrets` masked.
void MaskSecretsIn(Trace& trace, const std::vector<std::string>& secrets);
void MaskSecretsIn(RecordedTrace& trace, const utils::SecretMask& mask);

// Merges a run's `traces` (in the order they were made) into `history` for
// `project`: its entries newest first (of equal times the newer run's first,
// within it the last made first), cut to kHistoryPerProject; every entry of
// every project masked with `secrets`. Linear in the entries of the history.
void MergeRun(RunHistory& history, const std::string& project, std::vector<RecordedTrace> traces, CalendarTime now,
              const std::vector<std::string>& secrets);

// How long a recording waits for the history lock: `onNotice` is called
// once after `notice`, and the recording gives up after `limit`.
struct LockWait {
    std::chrono::milliseconds notice{0};
    std::chrono::milliseconds limit{0};
    std::function<void()> onNotice = [] {};
};

// What a recording that wrote the history has to tell.
struct RecordingNotes {
    std::size_t dropped = 0;     // unreadable entries of the old file, not written again
    std::string droppedProblem;  // the first of them
    std::string keptAside;       // where a file that did not read as a history was moved; empty: none
    std::string keptAsideProblem;
};

// The history file of the settings directory of `settings`, resolved afresh
// by every operation.
class RunHistoryFile {
public:
    explicit RunHistoryFile(const SettingsStore& settings) : settings_(settings) {}

    // The path of run-history.json; empty when there is no settings directory.
    [[nodiscard]] std::string Path() const;

    // The file as it is, without a lock; a missing file is an empty, sound history.
    [[nodiscard]] HistoryReading Read() const;

    // Records a run's traces for `project`, given in the order they were
    // made, each stamped: the settings directory is created when missing
    // (with its parents, 0700); under the history lock the file is read
    // afresh (or `before`, a reading of the same file that has not changed
    // since, is used: a gate parses the history once), merged (MergeRun) with
    // the known secrets, and replaced atomically. Concurrent runs keep every
    // entry. Unreadable entries are dropped (and counted in the notes); a file
    // that does not read as a history is moved aside (0600) first. Nothing is
    // written when the lock cannot be had (a lock file that is not a regular
    // file we can lock, or one held longer than `wait.limit`), or when the
    // file cannot be read at all.
    [[nodiscard]] std::expected<RecordingNotes, std::string> Record(const std::string& project,
                                                                    std::vector<RecordedTrace> traces, CalendarTime now,
                                                                    const LockWait& wait,
                                                                    HistoryReading* before = nullptr) const;
    // Empties the history (import), under the same lock.
    [[nodiscard]] std::expected<void, std::string> Reset(const LockWait& wait) const;

private:
    const SettingsStore& settings_;
};

}  // namespace morvalen::profiler
