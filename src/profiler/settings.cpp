#include "profiler/settings.hpp"

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "utils/files.hpp"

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

}  // namespace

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

std::expected<std::string, std::string> SettingsStore::SettingsFilePath() const {
    auto dir = SettingsDir();
    if (!dir) return std::unexpected(dir.error());
    return *dir + "/settings.json";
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
    // An unreadable file reads as empty and fails as such.
    const std::string content = utils::ReadWholeFile(filePath("settings.json")).value_or("");
    if (auto read = utils::json::Read(content, result.value); !read) {
        result.error = read.error();
        return result;
    }
    if (result.value.Token.empty()) {
        result.error = "No valid token found in settings, please re-import settings";
    }
    return result;
}

Partial<Settings> SettingsStore::GetSettings() const {
    auto stored = ReadStoredSettings();
    if (stored.error) return stored;
    return backend_.FetchSettings(stored.value.Token, stored.value.Endpoint());
}

std::expected<void, std::string> SettingsStore::Save(const Settings& settings) const {
    const std::string text = utils::json::Write(EncodeValue(settings));
    auto dir = SettingsDir();
    if (!dir) return std::unexpected(dir.error());
    struct stat status {};
    if (stat(dir->c_str(), &status) != 0 && errno == ENOENT) {
        mkdir(dir->c_str(), kDirectoryMode);  // a failure shows in the write below
    }
    return utils::ReplaceFileAtomically(*dir + "/settings.json", text, kFileMode);
}

RunHistory SettingsStore::GetRunHistory() const {
    RunHistory history;
    const std::string path = filePath("run-history.json");
    if (path.empty()) return history;
    auto content = utils::ReadWholeFile(path);
    if (!content) return history;
    if (!utils::json::Read(*content, history)) unlink(path.c_str());
    return history;
}

void SettingsStore::WriteRunHistory(const RunHistory& history) const {
    const std::string path = filePath("run-history.json");
    if (path.empty()) return;
    (void)utils::ReplaceFileAtomically(path, utils::json::Write(utils::json::EncodeValue(history)), kFileMode);
}

}  // namespace morvalen::profiler
