#pragma once

#include <expected>
#include <optional>
#include <string>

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
    std::expected<std::string, std::string> SettingsDir() const;

    // False only when the settings directory does not exist.
    bool HasSettings() const;

    // The path of settings.json in the settings directory.
    std::expected<std::string, std::string> SettingsFilePath() const;

    // settings.json as stored, without asking the service; fails when it
    // cannot be read or holds no usable token.
    Partial<Settings> ReadStoredSettings() const;

    // The token and endpoint that loads use, without asking the service: from
    // MORVALEN_TOKEN (at MORVALEN_ENDPOINT, else the stored or default
    // endpoint) when it is set, else from settings.json.
    Partial<Settings> ReadCredentials() const;

    // The settings refreshed from the service with the token of ReadCredentials.
    // The record is returned as far as it was filled, also on failure.
    Partial<Settings> FetchSettings() const;

    // Reads settings.json and refreshes it from the service with its token,
    // whatever the environment holds.
    Partial<Settings> FetchStoredSettings() const;

    // True when loads take the token from MORVALEN_TOKEN.
    bool TokenFromEnvironment() const;
    // Where loads take the token from: "MORVALEN_TOKEN" or the path of settings.json.
    std::string TokenSource() const;

    // The permission bits of settings.json; nothing when it cannot be examined.
    std::optional<unsigned> SettingsFileMode() const;

    // Writes settings.json, creating the directory (0700) when missing.
    std::expected<void, std::string> Save(const Settings& settings) const;

    // Never fails; a malformed file is deleted.
    RunHistory GetRunHistory() const;
    // The history as stored, changing nothing: empty when the file is
    // missing, unreadable or malformed.
    RunHistory ReadRunHistory() const;
    // Failures are not reported: the history is a convenience. With the token
    // from the environment the directory (0700) is created when missing.
    void WriteRunHistory(const RunHistory& history) const;

private:
    // The history, or what was read of a malformed file.
    std::expected<RunHistory, RunHistory> readHistory() const;
    std::string filePath(const std::string& name) const;
    Partial<Settings> fetch(Partial<Settings> credentials) const;

    const utils::Environment& env_;
    BackendClient& backend_;
};

}  // namespace morvalen::profiler
