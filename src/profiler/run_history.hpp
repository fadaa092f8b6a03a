#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "profiler/records.hpp"
#include "profiler/settings.hpp"

// The run history: the traces earlier runs recorded, per project, in
// run-history.json of the settings directory. Read without a lock (the file
// is only ever replaced whole); changed under an exclusive lock on a file
// beside it, read afresh, merged and replaced atomically.
namespace morvalen::profiler {

inline constexpr const char* kRunHistoryFile = "run-history.json";
// Beside the history and never replaced: whoever changes the history holds an
// exclusive lock on it (flock) for the read-merge-replace step.
inline constexpr const char* kRunHistoryLockFile = "run-history.json.lock";
// The history keeps this many traces per project, the newest.
inline constexpr std::size_t kHistoryPerProject = 100;

// `traces` newest first by recording time, parsed as RFC 3339 (so
// "...T10:00:00+05:00" comes before "...T09:00:00Z"); traces of equal time
// keep their order, and those without a readable time follow in theirs. Only
// the `keep` newest stay; the time taken grows as n log(keep).
void SortNewestFirst(std::vector<RecordedTrace>& traces, std::size_t keep = SIZE_MAX);

// Whether a history file could be read whole.
enum class HistoryState {
    Sound,          // read whole, or missing
    SomeMalformed,  // entries that are not traces (or projects that are not lists) were left out
    Malformed,      // not readable as a history at all: nothing of it is used
    Unreadable,     // the file cannot be read (not a regular file, no permission): nothing of it is used
};

// The history as read from the file, changing nothing.
struct HistoryReading {
    RunHistory history;  // every entry that is a trace, as stored
    HistoryState state = HistoryState::Sound;
    std::string problem;      // what is wrong, when not Sound
    std::size_t skipped = 0;  // entries left out (SomeMalformed)
};

// The history read from `text`, entry by entry.
HistoryReading ReadHistoryText(std::string_view text);

// Every text of the trace (transaction, URL, id, layer names) with each of
// `secrets` masked.
void MaskSecretsIn(Trace& trace, const std::vector<std::string>& secrets);
void MaskSecretsIn(RecordedTrace& trace, const std::vector<std::string>& secrets);

// The history file of the settings directory of `settings`, resolved afresh
// by every operation.
class RunHistoryFile {
public:
    explicit RunHistoryFile(const SettingsStore& settings) : settings_(settings) {}

    // The path of run-history.json; empty when there is no settings directory.
    [[nodiscard]] std::string Path() const;

    // The file changing nothing; a missing file is an empty, sound history.
    [[nodiscard]] HistoryReading Read() const;
    // Never fails, and repairs: a file that is malformed, whole or in part, is
    // deleted; what could be read of it is returned. A file that cannot be
    // read (a FIFO, say) is left alone.
    [[nodiscard]] RunHistory ReadRepairing() const;

    // Records a run's traces for `project`, given in the order they were
    // made, each stamped with its recording time: under the history lock,
    // the file is read afresh, the traces merged in (newest first by
    // recording time; of equal times the newer run's first), each project cut
    // to its kHistoryPerProject newest, every known secret masked, and the
    // file replaced atomically. Concurrent runs keep every entry. The time
    // taken grows linearly with the number of traces. Malformed entries of
    // the old file are dropped. With the token from the environment the
    // directory (0700) is created when missing.
    [[nodiscard]] std::expected<void, std::string> Record(const std::string& project,
                                                          std::vector<RecordedTrace> traces) const;
    // Empties the history (import), under the same lock.
    [[nodiscard]] std::expected<void, std::string> Reset() const;

private:
    template <class Change>
    [[nodiscard]] std::expected<void, std::string> change(bool readFirst, Change change) const;

    const SettingsStore& settings_;
};

}  // namespace morvalen::profiler
