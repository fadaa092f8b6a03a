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
// otherwise, and its owner where allowed. A symbolic link is followed and the
// file it names replaced; a target that is not a regular file is refused.
[[nodiscard]] std::expected<void, std::string> ReplaceFileAtomically(const std::string& path,
                                                                     const std::string& content, mode_t mode,
                                                                     ExistingMode existing = ExistingMode::Keep);

// An exclusive lock on `path` (flock), the file created with `mode` when
// missing; held while the descriptor is open. Blocks until the lock is granted.
// Every process that changes a file replaced by ReplaceFileAtomically takes the
// lock on a file beside it that is never replaced: a lock on the replaced file
// itself would be lost with its old inode.
[[nodiscard]] std::expected<Descriptor, std::string> LockExclusively(const std::string& path, mode_t mode);

// The steps of LockExclusively for a caller that bounds the wait: the lock
// file opened (created with `mode` when missing; a link, FIFO or anything but
// a regular file refused), then one attempt at the lock, false while another
// process holds it.
[[nodiscard]] std::expected<Descriptor, std::string> OpenLockFile(const std::string& path, mode_t mode);
[[nodiscard]] std::expected<bool, std::string> TryLockExclusively(const Descriptor& fd, const std::string& path);

}  // namespace morvalen::utils
