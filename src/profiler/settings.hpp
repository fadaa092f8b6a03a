#pragma once

#include <expected>
#include <string>

#include "profiler/backend.hpp"
#include "profiler/records.hpp"
#include "utils/environment.hpp"

namespace morvalen::profiler {

// The settings directory with settings.json and run-history.json. The
// directory is resolved afresh by every operation; nothing is cached.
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
    // cannot be read or holds no token.
    Partial<Settings> ReadStoredSettings() const;

    // Reads settings.json and refreshes it from the service with its token.
    // The record is returned as far as it was filled, also on failure.
    Partial<Settings> GetSettings() const;

    // Writes settings.json, creating the directory (0700) when missing.
    std::expected<void, std::string> Save(const Settings& settings) const;

    // Never fails; a malformed file is deleted.
    RunHistory GetRunHistory() const;
    // Failures are not reported: the history is a convenience.
    void WriteRunHistory(const RunHistory& history) const;

private:
    std::string filePath(const std::string& name) const;

    const utils::Environment& env_;
    BackendClient& backend_;
};

}  // namespace morvalen::profiler
