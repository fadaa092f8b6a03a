#include "utils/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "utils/strings.hpp"

namespace morvalen::utils {

namespace fs = std::filesystem;

std::string ErrorText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = ToLowerAscii(text[0]);
    return text;
}

std::expected<std::string, std::string> ReadWholeFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path, ErrorText(errno)));
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            return std::unexpected(fmt::format("read {}: {}", path, ErrorText(error)));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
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

}  // namespace

std::expected<void, std::string> ReplaceFileAtomically(const std::string& path, const std::string& content,
                                                       mode_t newFileMode) {
    const fs::path target = finalTarget(path);
    mode_t mode = newFileMode;
    struct stat existing {};
    const bool replacing = stat(target.c_str(), &existing) == 0;
    if (replacing) mode = existing.st_mode & 07777;

    std::string hiddenName(1, '.');
    hiddenName += target.filename().string();
    hiddenName += ".tmp-XXXXXX";
    std::string temporary = (target.parent_path() / hiddenName).string();
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path, ErrorText(errno)));

    auto fail = [&](const char* operation) -> std::expected<void, std::string> {
        int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return std::unexpected(fmt::format("{} {}: {}", operation, path, ErrorText(error)));
    };
    if (fchmod(fd, mode) != 0) return fail("chmod");
    // Keeps the owner when root rewrites a user's file; others cannot and need not,
    // so a refused fchown is no error.
    if (replacing && (existing.st_uid != geteuid() || existing.st_gid != getegid())) {
        std::ignore = fchown(fd, existing.st_uid, existing.st_gid);
    }
    if (!writeAll(fd, content)) return fail("write");
    if (fsync(fd) != 0) return fail("sync");
    if (close(fd) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return std::unexpected(fmt::format("close {}: {}", path, ErrorText(error)));
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return std::unexpected(fmt::format("rename {}: {}", path, ErrorText(error)));
    }
    return {};
}

}  // namespace morvalen::utils
