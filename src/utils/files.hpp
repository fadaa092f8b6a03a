#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <sys/types.h>

#include "utils/descriptor.hpp"

namespace morvalen::utils {

// The reason of a failed system call in the lower-case form of error messages,
// for example "no such file or directory".
std::string ErrorText(int error);

// The files read here are small JSON documents (the settings, a history of
// at most 100 traces per project); 64 MiB is far beyond them and keeps a
// mistaken or hostile file from taking all memory.
inline constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;

// Reads a whole regular file of at most `maxBytes`; the error names the
// operation, the path and the reason. Anything else (a FIFO, a device, a
// directory) fails at once without blocking: it is checked on the opened
// descriptor, which is opened so that a FIFO without writer cannot block.
[[nodiscard]] std::expected<std::string, std::string> ReadWholeFile(const std::string& path,
                                                                    std::size_t maxBytes = kMaxReadBytes);

// A file to be written, named by its directory (open) and its name there.
struct WriteTarget {
    Descriptor directory;
    std::string name;
};

// Where a write of `path` lands. A symbolic link is followed only when it and
// the directory it sits in belong to us or to root and nobody else may write
// to that directory (the kernel's rule for links in sticky directories);
// otherwise the path is refused. The error is the reason alone ("not
// following the symbolic link: the link belongs to another user").
[[nodiscard]] std::expected<WriteTarget, std::string> ResolveWriteTarget(const std::string& path);

// Whether a write of either path would land in the same file (the same name
// in the same directory, or one file with two names); paths that cannot be
// resolved are compared by their normalised absolute form.
[[nodiscard]] bool NameSameFile(const std::string& first, const std::string& second);

// Whether a replaced file keeps its permission bits or gets `mode`.
enum class ExistingMode { Keep, Reset };

// Replaces `path` with `content` so that readers see either the old or the new
// file, never a mix, and an interrupted write leaves nothing behind: the
// content goes to an unnamed temporary file beside the target (O_TMPFILE),
// is flushed to disk, given a name and renamed over the target. Where the file
// system has no unnamed files, a named temporary file is used (stale ones of
// ours are removed first). Where no file can be created in the directory at
// all (a read-only directory holding writable files), the file is rewritten in
// place. A new file gets `mode`; a replaced one keeps its mode unless told
// otherwise, and its owner where allowed. Links are followed as
// ResolveWriteTarget allows; a target that is not a regular file is refused.
[[nodiscard]] std::expected<void, std::string> ReplaceFileAtomically(const std::string& path,
                                                                     const std::string& content, mode_t mode,
                                                                     ExistingMode existing = ExistingMode::Keep);

// Every process that changes a file replaced by ReplaceFileAtomically takes an
// exclusive lock (flock) on a file beside it that is never replaced: a lock on
// the replaced file itself would be lost with its old inode.

// For a caller that bounds the wait: the lock
// file opened (created with `mode` when missing; a link, FIFO or anything but
// a regular file refused), then one attempt at the lock, false while another
// process holds it.
[[nodiscard]] std::expected<Descriptor, std::string> OpenLockFile(const std::string& path, mode_t mode);
[[nodiscard]] std::expected<bool, std::string> TryLockExclusively(const Descriptor& fd, const std::string& path);

}  // namespace morvalen::utils
