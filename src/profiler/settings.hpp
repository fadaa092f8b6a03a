#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "profiler/backend.hpp"
#include "profiler/records.hpp"
#include "utils/environment.hpp"

namespace morvalen::profiler {

// A token in the environment replaces settings.json for every load (CI jobs,
// containers); the endpoint variable only counts together with it.
inline constexpr const char* kTokenVariable = "MORVALEN_TOKEN";
inline constexpr const char* kEndpointVariable = "MORVALEN_ENDPOINT";

// The files of the settings directory.
inline constexpr const char* kSettingsFile = "settings.json";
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

// Every text of the trace (transaction, URL, id, layer names) with each of
// `secrets` masked.
void MaskSecretsIn(Trace& trace, const std::vector<std::string>& secrets);
void MaskSecretsIn(RecordedTrace& trace, const std::vector<std::string>& secrets);

// Whether KnownSecrets also reads the token of settings.json from the file.
enum class StoredToken { Skip, Read };

// The environment for programs the tool starts: its own, without the token
// and endpoint variables, which are none of those programs' business.
utils::Environment ChildEnvironment(const utils::Environment& env);

// The settings directory with settings.json and run-history.json. The
// directory is resolved afresh by every operation; nothing is cached. Calls
// named Fetch ask the service; all others stay on this machine.
class SettingsStore {
public:
    SettingsStore(const utils::Environment& env, BackendClient& backend) : env_(env), backend_(backend) {}

    // MORVALEN_SETTINGS_DIR, else <home>/.morvalen with the home directory
    // from the user database or HOME.
    [[nodiscard]] std::expected<std::string, std::string> SettingsDir() const;

    // False only when the settings directory does not exist.
    [[nodiscard]] bool HasSettings() const;

    // The path of settings.json in the settings directory.
    [[nodiscard]] std::expected<std::string, std::string> SettingsFilePath() const;

    // settings.json as stored, without asking the service; fails when it
    // cannot be read or holds no usable token.
    [[nodiscard]] Partial<Settings> ReadStoredSettings() const;

    // The token and endpoint that loads use, without asking the service: from
    // MORVALEN_TOKEN (at MORVALEN_ENDPOINT, else the stored or default
    // endpoint) when it is set, else from settings.json.
    [[nodiscard]] Partial<Settings> ReadCredentials() const;

    // The settings refreshed from the service with the token of ReadCredentials.
    // The record is returned as far as it was filled, also on failure.
    [[nodiscard]] Partial<Settings> FetchSettings() const;

    // Reads settings.json and refreshes it from the service with its token,
    // whatever the environment holds.
    [[nodiscard]] Partial<Settings> FetchStoredSettings() const;

    // True when loads take the token from MORVALEN_TOKEN.
    [[nodiscard]] bool TokenFromEnvironment() const;
    // Where loads take the token from: "MORVALEN_TOKEN" or the path of settings.json.
    [[nodiscard]] std::string TokenSource() const;

    // The permission bits of settings.json; nothing when it cannot be examined.
    [[nodiscard]] std::optional<unsigned> SettingsFileMode() const;

    // Writes settings.json, creating the directory (0700) when missing.
    [[nodiscard]] std::expected<void, std::string> Save(const Settings& settings) const;

    // The one list of secrets that output and the history are masked with:
    // MORVALEN_TOKEN, the API key variable, every token sent to the service
    // and, with StoredToken::Read, the token of settings.json (read from the
    // file, no request); only values utils::SecretsToMask keeps.
    [[nodiscard]] std::vector<std::string> KnownSecrets(StoredToken stored = StoredToken::Skip) const;

    // The history file without a lock (it is only ever replaced whole),
    // changing nothing; a missing file is an empty, sound history.
    [[nodiscard]] HistoryReading ReadRunHistoryChecked() const;
    // The traces of ReadRunHistoryChecked: empty when the file is malformed.
    [[nodiscard]] RunHistory ReadRunHistory() const;
    // Never fails, and repairs: a file that is malformed, whole or in part, is
    // deleted; what could be read of it is returned. A file that cannot be
    // read (a FIFO, say) is left alone.
    [[nodiscard]] RunHistory ReadRunHistoryRepairing() const;

    // Records a run's traces for `project`, given in the order they were
    // made, each stamped with its recording time: under the history lock,
    // the file is read afresh, the traces merged in (newest first by
    // recording time; of equal times the newer run's first), each project cut
    // to its kHistoryPerProject newest, every known secret masked, and the
    // file replaced atomically. Concurrent runs keep every entry. The time
    // taken grows linearly with the number of traces. Malformed entries of
    // the old file are dropped. With the token from the environment the
    // directory (0700) is created when missing.
    [[nodiscard]] std::expected<void, std::string> RecordRunTraces(const std::string& project,
                                                                   std::vector<RecordedTrace> traces) const;
    // Empties the history (import), under the same lock.
    [[nodiscard]] std::expected<void, std::string> ResetRunHistory() const;

private:
    // Writes `history` in place of the file; the caller holds the lock.
    [[nodiscard]] std::expected<void, std::string> replaceHistory(const std::string& dir,
                                                                  const RunHistory& history) const;
    // Runs `change` on the history read afresh under the lock, then replaces the file with it.
    template <class Change>
    [[nodiscard]] std::expected<void, std::string> changeHistory(bool readFirst, Change change) const;
    [[nodiscard]] std::string filePath(const std::string& name) const;
    [[nodiscard]] Partial<Settings> fetch(Partial<Settings> credentials) const;

    const utils::Environment& env_;
    BackendClient& backend_;
};

}  // namespace morvalen::profiler
