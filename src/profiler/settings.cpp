#include "profiler/settings.hpp"

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "utils/files.hpp"
#include "utils/json.hpp"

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

}  // namespace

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
    // An unreadable file (a FIFO or device among them) reads as empty and fails as such.
    const std::string content = utils::ReadWholeFile(filePath(kSettingsFile)).value_or("");
    if (auto read = utils::json::Read(content, result.value); !read) {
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

std::expected<RunHistory, RunHistory> SettingsStore::readHistory() const {
    RunHistory history;
    const std::string path = filePath(kRunHistoryFile);
    if (path.empty()) return history;
    auto content = utils::ReadWholeFile(path);
    if (!content) return history;
    if (!utils::json::Read(*content, history)) return std::unexpected(std::move(history));
    return history;
}

RunHistory SettingsStore::GetRunHistory() const {
    auto history = readHistory();
    if (history) return std::move(*history);
    unlink(filePath("run-history.json").c_str());
    return std::move(history.error());
}

RunHistory SettingsStore::ReadRunHistory() const {
    auto history = readHistory();
    return history ? std::move(*history) : RunHistory{};
}

void SettingsStore::WriteRunHistory(const RunHistory& history) const {
    auto dir = SettingsDir();
    if (!dir) return;
    // Without settings.json nothing else creates the directory.
    if (TokenFromEnvironment()) createDirectoryWhenMissing(*dir);
    (void)utils::ReplaceFileAtomically(*dir + "/" + kRunHistoryFile,
                                       utils::json::Write(utils::json::EncodeValue(history)), kFileMode);
}

}  // namespace morvalen::profiler
