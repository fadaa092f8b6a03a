#include "utils/descriptor.hpp"
#include "utils/files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <tuple>

#include "utils/strings.hpp"

namespace morvalen::utils {

namespace fs = std::filesystem;

std::string ErrorText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = ToLowerAscii(text[0]);
    return text;
}

namespace {

std::unexpected<std::string> failure(const char* operation, const std::string& path, int error) {
    return std::unexpected(fmt::format("{} {}: {}", operation, path, ErrorText(error)));
}

std::unexpected<std::string> notRegular(const std::string& path) {
    return std::unexpected(fmt::format("open {}: not a regular file", path));
}

}  // namespace

std::expected<std::string, std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO without writer would otherwise wait forever.
    Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return failure("open", path, errno);
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0) return failure("stat", path, errno);
    if (!S_ISREG(status.st_mode)) return notRegular(path);
    const auto tooLarge = [&] {
        return std::unexpected(fmt::format("read {}: file larger than {} bytes", path, maxBytes));
    };
    if (static_cast<std::uintmax_t>(status.st_size) > maxBytes) return tooLarge();

    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("read", path, errno);
        if (n == 0) break;
        // The file may grow while it is read (or report no size, as in /proc).
        if (static_cast<std::size_t>(n) > maxBytes - content.size()) return tooLarge();
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

namespace {

// The file a chain of symbolic links ends at (the path itself when it is none).
fs::path finalTarget(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return path;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

bool writeAll(int fd, const std::string& content) {
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Errors that say no file can be created in the directory, as opposed to the
// file system lacking unnamed files or the directory missing.
bool cannotCreateIn(int error) { return error == EACCES || error == EPERM || error == EROFS; }

struct Target {
    std::string shownPath;  // the path as the caller named it, for errors
    fs::path path;          // symbolic links resolved
    fs::path directory;
    std::string temporaryPrefix;  // ".<name>.tmp-"
    mode_t mode = 0600;
    std::optional<struct stat> existing;
};

// Mode, owner, content, flushed to disk.
std::expected<void, std::string> fill(int fd, const Target& target, const std::string& content) {
    if (fchmod(fd, target.mode) != 0) return failure("chmod", target.shownPath, errno);
    // Keeps the owner when root rewrites a user's file; others cannot and need not,
    // so a refused fchown is no error.
    if (target.existing && (target.existing->st_uid != geteuid() || target.existing->st_gid != getegid())) {
        std::ignore = fchown(fd, target.existing->st_uid, target.existing->st_gid);
    }
    if (!writeAll(fd, content)) return failure("write", target.shownPath, errno);
    if (fsync(fd) != 0) return failure("sync", target.shownPath, errno);
    return {};
}

// "<pid>-<random>": the process id lets the next writer tell a leftover from
// a file being written.
std::string temporarySuffix() {
    static std::mt19937_64 generator{std::random_device{}() ^ static_cast<std::uint64_t>(getpid())};
    return fmt::format("{}-{:016x}", getpid(), generator());
}

// A writer holds a lock on its temporary file from creation until the rename,
// and names it after its process. A file of ours whose lock is free and whose
// writer process is gone was left by an interrupted write (a kill between
// naming and renaming) and may hold the token: it is removed at the next
// write. Files of other naming, or whose writer cannot be told, are removed
// once no writer has touched them for this long; a live writer holds its file
// for milliseconds.
constexpr auto kStaleAfter = std::chrono::minutes(10);

// The writer's process id from ".<name>.tmp-<pid>-<random>", if there is one.
std::optional<pid_t> writerOf(std::string_view suffix) {
    const auto dash = suffix.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
    pid_t pid = 0;
    for (const char c : suffix.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional(pid) : std::nullopt;
}

bool writerIsGone(const fs::path& path, pid_t writer) {
    if (kill(writer, 0) == 0 || errno != ESRCH) return false;
    Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return fd.Valid() && flock(fd.Get(), LOCK_EX | LOCK_NB) == 0;
}

void removeStaleTemporaries(const Target& target) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(target.directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(target.temporaryPrefix)) continue;
        std::error_code fileError;
        if (!it->is_regular_file(fileError)) continue;
        const auto writer = writerOf(std::string_view(name).substr(target.temporaryPrefix.size()));
        const auto modified = it->last_write_time(fileError);
        if ((writer && writerIsGone(it->path(), *writer)) || (!fileError && now - modified > kStaleAfter)) {
            fs::remove(it->path(), fileError);
        }
    }
}

enum class Outcome { Done, Unsupported, CannotCreate };

// Closes the finished temporary file (a delayed write error shows here) and
// renames it over the target; on failure the temporary file is removed.
std::expected<void, std::string> closeAndRenameOver(Descriptor& fd, const std::string& temporary,
                                                    const Target& target) {
    if (fd.Close() != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return failure("close", target.shownPath, error);
    }
    if (rename(temporary.c_str(), target.path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return failure("rename", target.shownPath, error);
    }
    return {};
}

// An unnamed file gets a name only once it is complete, so an interrupted
// write leaves nothing.
std::expected<Outcome, std::string> writeUnnamed(const Target& target, const std::string& content) {
    Descriptor fd(open(target.directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        const int error = errno;
        if (cannotCreateIn(error)) return Outcome::CannotCreate;
        if (error == ENOENT || error == ENOTDIR) return failure("open", target.shownPath, error);
        return Outcome::Unsupported;
    }
    // Locked before it gets a name, so no other writer takes it for a leftover.
    flock(fd.Get(), LOCK_EX);
    if (auto filled = fill(fd.Get(), target, content); !filled) return std::unexpected(filled.error());
    const std::string procPath = fmt::format("/proc/self/fd/{}", fd.Get());
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temporary = (target.directory / (target.temporaryPrefix + temporarySuffix())).string();
        if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
            linkat(fd.Get(), "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH) != 0) {
            if (errno == EEXIST) continue;
            return Outcome::Unsupported;  // no /proc and no privilege: use a named file
        }
        if (auto renamed = closeAndRenameOver(fd, temporary, target); !renamed) return std::unexpected(renamed.error());
        return Outcome::Done;
    }
    return Outcome::Unsupported;
}

std::expected<Outcome, std::string> writeNamed(const Target& target, const std::string& content) {
    std::string temporary = (target.directory / fmt::format("{}{}-XXXXXX", target.temporaryPrefix, getpid())).string();
    Descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        if (cannotCreateIn(errno)) return Outcome::CannotCreate;
        return failure("open", target.shownPath, errno);
    }
    // Our process is alive while the lock is not yet taken, so the file is never taken for a leftover.
    flock(fd.Get(), LOCK_EX);
    if (auto filled = fill(fd.Get(), target, content); !filled) {
        unlink(temporary.c_str());
        return std::unexpected(filled.error());
    }
    if (auto renamed = closeAndRenameOver(fd, temporary, target); !renamed) return std::unexpected(renamed.error());
    return Outcome::Done;
}

// Fills `content` from the start of the file; false on a read error or a file
// that shrank meanwhile.
bool readAllAt(int fd, std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAllAt(int fd, std::string_view content) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = pwrite(fd, content.data() + written, content.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Not atomic: the last resort for a directory that only its files are writable
// in. The new content is written over the old and the file cut to its length
// only after the write succeeded, so a full disk or another write error never
// leaves the file empty: the old content is put back (its blocks are still
// allocated). A kill between the write and the cut can still leave the new
// content followed by the end of the old one, which reads as a malformed file.
std::expected<void, std::string> writeInPlace(const Target& target, const std::string& content) {
    Descriptor fd(open(target.path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, target.mode));
    if (!fd.Valid()) return failure("open", target.shownPath, errno);
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0) return failure("stat", target.shownPath, errno);
    if (!S_ISREG(status.st_mode)) return notRegular(target.shownPath);
    // The owner of the file may not be us; then its mode stays theirs to choose.
    if ((status.st_mode & 07777) != target.mode) std::ignore = fchmod(fd.Get(), target.mode);
    if (static_cast<std::uintmax_t>(status.st_size) > kMaxReadBytes) return failure("read", target.shownPath, EFBIG);
    std::string old(static_cast<std::size_t>(status.st_size), '\0');
    if (!readAllAt(fd.Get(), old)) return failure("read", target.shownPath, errno);
    if (!writeAllAt(fd.Get(), content) || fsync(fd.Get()) != 0) {
        const int error = errno;
        if (writeAllAt(fd.Get(), old)) std::ignore = ftruncate(fd.Get(), static_cast<off_t>(old.size()));
        std::ignore = fsync(fd.Get());
        return failure("write", target.shownPath, error);
    }
    if (ftruncate(fd.Get(), static_cast<off_t>(content.size())) != 0)
        return failure("truncate", target.shownPath, errno);
    if (fsync(fd.Get()) != 0) return failure("sync", target.shownPath, errno);
    if (fd.Close() != 0) return failure("close", target.shownPath, errno);
    return {};
}

}  // namespace

std::expected<void, std::string> ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                                                       ExistingMode existing) {
    Target target;
    target.shownPath = path;
    target.path = finalTarget(path);
    target.directory = target.path.parent_path().empty() ? fs::path(".") : target.path.parent_path();
    // Formatted rather than added up: g++ 12 at -O2 gives a false -Wrestrict
    // warning for "." + std::string (GCC bug 105329).
    target.temporaryPrefix = fmt::format(".{}.tmp-", target.path.filename().string());
    target.mode = mode;
    if (struct stat status{}; stat(target.path.c_str(), &status) == 0) {
        // A FIFO or device is never replaced or written to.
        if (!S_ISREG(status.st_mode)) return notRegular(path);
        target.existing = status;
        if (existing == ExistingMode::Keep) target.mode = status.st_mode & 07777;
    }

    removeStaleTemporaries(target);
    auto outcome = writeUnnamed(target, content);
    if (outcome && *outcome == Outcome::Unsupported) outcome = writeNamed(target, content);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == Outcome::CannotCreate) return writeInPlace(target, content);
    return {};
}

std::expected<Descriptor, std::string> OpenLockFile(const std::string& path, mode_t mode) {
    // O_NONBLOCK: a FIFO put in its place must not block the open.
    Descriptor fd(open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.Valid()) return failure("open", path, errno);
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0) return failure("stat", path, errno);
    if (!S_ISREG(status.st_mode)) return notRegular(path);
    return fd;
}

std::expected<bool, std::string> TryLockExclusively(const Descriptor& fd, const std::string& path) {
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return failure("lock", path, errno);
    }
    return true;
}

std::expected<Descriptor, std::string> LockExclusively(const std::string& path, mode_t mode) {
    auto fd = OpenLockFile(path, mode);
    if (!fd) return fd;
    while (flock(fd->Get(), LOCK_EX) != 0) {
        if (errno != EINTR) return failure("lock", path, errno);
    }
    return fd;
}

}  // namespace morvalen::utils
