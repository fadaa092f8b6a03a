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
#include <climits>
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

// Where a write may follow a symbolic link: the link and the directory it sits
// in belong to us or to root, and nobody else can change the directory, so
// nobody else chose the link (the kernel's rule for links in sticky
// directories, applied here because our writes replace files by name).
std::optional<std::string> untrustedLink(int directory, const struct stat& link) {
    struct stat folder {};
    if (fstat(directory, &folder) != 0) return ErrorText(errno);
    const auto trusted = [](uid_t owner) { return owner == geteuid() || owner == 0; };
    if (!trusted(link.st_uid)) return "the link belongs to another user";
    if (!trusted(folder.st_uid)) return "its directory belongs to another user";
    const bool othersWrite =
        (folder.st_mode & S_IWOTH) != 0 || ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != getegid());
    if (othersWrite) return "its directory is writable by others";
    return std::nullopt;
}

std::expected<Descriptor, int> openDirectory(int at, const fs::path& path) {
    Descriptor fd(openat(at, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return std::unexpected(errno);
    return fd;
}

}  // namespace

std::expected<WriteTarget, std::string> ResolveWriteTarget(const std::string& path) {
    fs::path name = fs::path(path).filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(ErrorText(EISDIR));
    auto directory = openDirectory(AT_FDCWD, fs::path(path).parent_path());
    if (!directory) return std::unexpected(ErrorText(directory.error()));
    for (int hops = 0; hops < 40; ++hops) {
        struct stat link {};
        if (fstatat(directory->Get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
            return WriteTarget{std::move(*directory), name.string()};
        if (auto why = untrustedLink(directory->Get(), link))
            return std::unexpected("not following the symbolic link: " + *why);
        std::string next(PATH_MAX, '\0');
        const ssize_t n = readlinkat(directory->Get(), name.c_str(), next.data(), next.size());
        if (n < 0) return std::unexpected(ErrorText(errno));
        if (static_cast<std::size_t>(n) >= next.size()) return std::unexpected(ErrorText(ENAMETOOLONG));
        next.resize(static_cast<std::size_t>(n));
        const fs::path target(next);
        name = target.filename();
        if (name.empty() || name == "." || name == "..") return std::unexpected(ErrorText(EISDIR));
        // Each hop is judged where its link sits, from the directory reached so far.
        if (!target.parent_path().empty()) {
            auto reached = openDirectory(directory->Get(), target.parent_path());
            if (!reached) return std::unexpected(ErrorText(reached.error()));
            directory = std::move(reached);
        }
    }
    return std::unexpected(ErrorText(ELOOP));
}

bool NameSameFile(const std::string& first, const std::string& second) {
    auto a = ResolveWriteTarget(first);
    auto b = ResolveWriteTarget(second);
    if (!a || !b) {
        std::error_code ec;
        return fs::absolute(first, ec).lexically_normal() == fs::absolute(second, ec).lexically_normal();
    }
    struct stat dirA {
    }, dirB{}, fileA{}, fileB{};
    if (fstat(a->directory.Get(), &dirA) == 0 && fstat(b->directory.Get(), &dirB) == 0 && dirA.st_dev == dirB.st_dev &&
        dirA.st_ino == dirB.st_ino && a->name == b->name)
        return true;
    // Hard links: one file under two names.
    return fstatat(a->directory.Get(), a->name.c_str(), &fileA, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstatat(b->directory.Get(), b->name.c_str(), &fileB, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(fileA.st_mode) &&
           fileA.st_dev == fileB.st_dev && fileA.st_ino == fileB.st_ino;
}

namespace {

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

// Every step names files relative to the directory the path was resolved to,
// so a link planted after the resolution is replaced, never followed.
struct Target {
    std::string shownPath;  // the path as the caller named it, for errors
    int directory = -1;
    std::string name;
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

bool writerIsGone(int directory, const char* name, pid_t writer) {
    if (kill(writer, 0) == 0 || errno != ESRCH) return false;
    Descriptor fd(openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return fd.Valid() && flock(fd.Get(), LOCK_EX | LOCK_NB) == 0;
}

void removeStaleTemporaries(const Target& target) {
    const int listed = openat(target.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* entries = fdopendir(listed);
    if (entries == nullptr) {
        close(listed);
        return;
    }
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(target.temporaryPrefix)) continue;
        struct stat status {};
        if (fstatat(target.directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            continue;
        const auto writer = writerOf(name.substr(target.temporaryPrefix.size()));
        const auto modified = std::chrono::system_clock::from_time_t(status.st_mtime);
        if ((writer && writerIsGone(target.directory, entry->d_name, *writer)) || now - modified > kStaleAfter) {
            unlinkat(target.directory, entry->d_name, 0);
        }
    }
    closedir(entries);
}

enum class Outcome { Done, Unsupported, CannotCreate };

// Closes the finished temporary file (a delayed write error shows here) and
// renames it over the target; on failure the temporary file is removed.
std::expected<void, std::string> closeAndRenameOver(Descriptor& fd, const std::string& temporary,
                                                    const Target& target) {
    if (fd.Close() != 0) {
        const int error = errno;
        unlinkat(target.directory, temporary.c_str(), 0);
        return failure("close", target.shownPath, error);
    }
    if (renameat(target.directory, temporary.c_str(), target.directory, target.name.c_str()) != 0) {
        const int error = errno;
        unlinkat(target.directory, temporary.c_str(), 0);
        return failure("rename", target.shownPath, error);
    }
    return {};
}

// An unnamed file gets a name only once it is complete, so an interrupted
// write leaves nothing.
std::expected<Outcome, std::string> writeUnnamed(const Target& target, const std::string& content) {
    Descriptor fd(openat(target.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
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
        const std::string temporary = target.temporaryPrefix + temporarySuffix();
        if (linkat(AT_FDCWD, procPath.c_str(), target.directory, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
            linkat(fd.Get(), "", target.directory, temporary.c_str(), AT_EMPTY_PATH) != 0) {
            if (errno == EEXIST) continue;
            return Outcome::Unsupported;  // no /proc and no privilege: use a named file
        }
        if (auto renamed = closeAndRenameOver(fd, temporary, target); !renamed) return std::unexpected(renamed.error());
        return Outcome::Done;
    }
    return Outcome::Unsupported;
}

std::expected<Outcome, std::string> writeNamed(const Target& target, const std::string& content) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temporary = target.temporaryPrefix + temporarySuffix();
        Descriptor fd(
            openat(target.directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid()) {
            if (errno == EEXIST) continue;
            if (cannotCreateIn(errno)) return Outcome::CannotCreate;
            return failure("open", target.shownPath, errno);
        }
        // Our process is alive while the lock is not yet taken, so the file is never taken for a leftover.
        flock(fd.Get(), LOCK_EX);
        if (auto filled = fill(fd.Get(), target, content); !filled) {
            unlinkat(target.directory, temporary.c_str(), 0);
            return std::unexpected(filled.error());
        }
        if (auto renamed = closeAndRenameOver(fd, temporary, target); !renamed) return std::unexpected(renamed.error());
        return Outcome::Done;
    }
    return failure("open", target.shownPath, EEXIST);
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
    Descriptor fd(openat(target.directory, target.name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                         target.mode));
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
    auto resolved = ResolveWriteTarget(path);
    if (!resolved) return std::unexpected(fmt::format("open {}: {}", path, resolved.error()));
    Target target;
    target.shownPath = path;
    target.directory = resolved->directory.Get();
    target.name = resolved->name;
    // Formatted rather than added up: g++ 12 at -O2 gives a false -Wrestrict
    // warning for "." + std::string (GCC bug 105329).
    target.temporaryPrefix = fmt::format(".{}.tmp-", target.name);
    target.mode = mode;
    if (struct stat status{}; fstatat(target.directory, target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        // A FIFO or device is never replaced or written to; a link that
        // appeared since the resolution is not ours to follow.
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

}  // namespace morvalen::utils
