#pragma once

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

// The settings file of the settings directory (the run history beside it:
// profiler/run_history.hpp).
inline constexpr const char* kSettingsFile = "settings.json";

// Whether KnownSecrets also reads the token of settings.json from the file.
enum class StoredToken { Skip, Read };

// The environment for programs the tool starts: its own, without the token
// and endpoint variables, which are none of those programs' business.
utils::Environment ChildEnvironment(const utils::Environment& env);

// The settings directory and settings.json in it. The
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

    // Creates the settings directory (0700) when it is missing.
    [[nodiscard]] std::expected<void, std::string> CreateDirectory() const;

private:
    [[nodiscard]] std::string filePath(const std::string& name) const;
    [[nodiscard]] Partial<Settings> fetch(Partial<Settings> credentials) const;

    const utils::Environment& env_;
    BackendClient& backend_;
};

}  // namespace morvalen::profiler
