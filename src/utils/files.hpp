#pragma once

#include <expected>
#include <string>
#include <sys/types.h>

namespace morvalen::utils {

// The reason of a failed system call in the lower-case form of error messages,
// for example "no such file or directory".
std::string ErrorText(int error);

// Reads a whole file; the error names the operation, the path and the reason.
std::expected<std::string, std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `content` so that readers see either the old or the new
// file, never a mix: a temporary file beside the target is written, flushed to
// disk and renamed over it. A new file gets `newFileMode`; a replaced file
// keeps its mode (and, where allowed, its owner); a symbolic link is followed
// and the file it names replaced.
std::expected<void, std::string> ReplaceFileAtomically(const std::string& path, const std::string& content,
                                                       mode_t newFileMode);

}  // namespace morvalen::utils
