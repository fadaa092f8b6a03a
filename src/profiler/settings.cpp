/*
 * Finds the settings directory, reads and writes settings.json in it, and decides which token and
 * endpoint a request to the service uses. ReadStoredSettings and ReadCredentials check what they
 * find and report problems in the error of the result; fetch passes such an error on and otherwise
 * asks the backend. ReadCredentials prefers the environment's token and turns to the file for
 * whatever is left open. The directory is worked out anew in each call, so a change of the
 * environment takes effect at once.
 */
#include "profiler/settings.hpp"

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "profiler/api_key.hpp"
#include "utils/files.hpp"
#include "utils/json.hpp"
#include "utils/redaction.hpp"

namespace morvalen::profiler {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

// Returns an empty string when the user has no entry or the lookup fails, which sends SettingsDir
// on to HOME.
std::string userDatabaseHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, hence the fallback.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles, from 16384 to 32768 and so on.
    // Any other outcome ends the loop. The directory name lies in this buffer and has to be copied
    // into the result before the buffer goes.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return found != nullptr && found->pw_dir != nullptr ? found->pw_dir : "";
}

}  // namespace

// Works on a copy: the tool itself still needs both variables for its own requests.
utils::Environment ChildEnvironment(const utils::Environment& env) {
    utils::Environment child = env;
    child.Unset(kTokenVariable);
    child.Unset(kEndpointVariable);
    return child;
}

std::expected<std::string, std::string> SettingsStore::SettingsDir() const {
    // Used exactly as given, without "/.morvalen" added. The user database comes next, so changing
    // HOME has no effect while the database knows a home directory.
    if (auto dir = env_.Get("MORVALEN_SETTINGS_DIR"); !dir.empty()) return dir;
    if (auto home = userDatabaseHome(); !home.empty()) return home + "/.morvalen";
    if (auto home = env_.Get("HOME"); !home.empty()) return home + "/.morvalen";
    return std::unexpected("cannot find user home");
}

// Empty when there is no settings directory; SettingsFilePath is the variant that keeps the
// reason.
std::string SettingsStore::filePath(const std::string& name) const {
    auto dir = SettingsDir();
    return dir ? *dir + "/" + name : "";
}

bool SettingsStore::HasSettings() const {
    auto dir = SettingsDir();
    if (!dir) return false;
    struct stat status {};
    // A failure other than ENOENT, such as a denied access, counts as present, so that the read
    // that follows can tell the real cause.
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
    // A missing file reads as empty and fails as such; any other file that
    // cannot be read (a FIFO or device among them) says why.
    const std::string path = filePath(kSettingsFile);
    auto content = utils::ReadWholeFile(path);
    // lstat does not follow links, so a link to a missing file counts as there and gets its read
    // error, not the one for empty content.
    if (struct stat status{}; !content && lstat(path.c_str(), &status) == 0) {
        result.error = content.error();
        return result;
    }
    if (auto read = utils::json::Read(content.value_or(""), result.value); !read) {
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
    // The token stays in the value even when it is refused, and KnownSecrets takes it from there
    // regardless of the error, so it is still masked.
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
    // The file only lends its endpoint here. Its errors are dropped, because the token from the
    // environment does not need the file, and the endpoint then stays empty.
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
    // Drops the file type and the special bits: 0100600 becomes 0600.
    return status.st_mode & 0777u;
}

Partial<Settings> SettingsStore::fetch(Partial<Settings> credentials) const {
    // Credentials that failed a check end here, before any request is made.
    if (credentials.error) return credentials;
    return backend_.FetchSettings(credentials.value.Token, credentials.value.Endpoint());
}

std::expected<void, std::string> SettingsStore::Save(const Settings& settings) const {
    // Checked before the disk is touched, so a refused endpoint leaves the earlier file as it was.
    if (auto endpoint = CheckEndpoint(settings.EndpointBase); !endpoint) return std::unexpected(endpoint.error());
    const std::string text = utils::json::Write(utils::json::EncodeValue(settings));
    auto dir = SettingsDir();
    if (!dir) return std::unexpected(dir.error());
    (void)CreateDirectory();  // a failure shows in the write that follows
    // The file holds the token: it is private whatever mode an earlier file had.
    return utils::ReplaceFileAtomically(*dir + "/" + kSettingsFile, text, kFileMode, utils::ExistingMode::Reset);
}

std::expected<void, std::string> SettingsStore::CreateDirectory() const {
    auto dir = SettingsDir();
    if (!dir) return std::unexpected(dir.error());
    // Only the last path component.
    struct stat status {};
    // Just a missing directory is created; one that exists keeps its mode. When the parent is
    // missing too, mkdir fails and its error is returned.
    if (stat(dir->c_str(), &status) != 0 && errno == ENOENT && mkdir(dir->c_str(), kDirectoryMode) != 0)
        return std::unexpected("mkdir " + *dir + ": " + utils::ErrorText(errno));
    return {};
}

std::vector<std::string> SettingsStore::KnownSecrets(StoredToken stored) const {
    // Unset variables may put empty entries in this list; SecretsToMask has the last word on what
    // is kept.
    std::vector<std::string> known{env_.Get(kTokenVariable), env_.Get(kApiKeyVariable)};
    known.insert(known.end(), backend_.TokensSent().begin(), backend_.TokensSent().end());
    if (stored == StoredToken::Read) known.push_back(ReadStoredSettings().value.Token);
    return utils::SecretsToMask(std::move(known));
}

}  // namespace morvalen::profiler
