#include "utils/network_module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "utils/descriptor.hpp"
#include "utils/files.hpp"
#include "utils/network_module_paths.hpp"
#include "utils/terminal_text.hpp"

namespace morvalen::utils {

namespace {

namespace fs = std::filesystem;

bool isInside(const fs::path& path, const fs::path& dir) {
    const auto relative = path.lexically_relative(dir);
    return !relative.empty() && *relative.begin() != "..";
}

// Where to look, in order. No run-time search path is involved: only the
// program's own location decides.
std::vector<std::string> candidates() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return {kNetworkModuleInstalled};
    std::vector<std::string> paths{(program.parent_path() / kNetworkModuleFromBinary).lexically_normal().string()};
    if (*kBuildTree != '\0' && isInside(program, kBuildTree)) paths.emplace_back(kNetworkModuleInBuildTree);
    return paths;
}

std::string lastDlError() {
    const char* reason = dlerror();
    return reason != nullptr ? reason : "unknown error";
}

// `loaded`: the name the loader was given, when not `path` itself.
std::string loadError(const std::string& path, std::string reason, const std::string& loaded = "") {
    static_assert(std::string_view(kNetworkModuleErrorStart).ends_with(' '));
    // dlerror() starts with the path it loaded, which the message names already.
    for (const auto& prefix : {path, loaded}) {
        if (!prefix.empty() && reason.starts_with(prefix + ": ")) reason.erase(0, prefix.size() + 2);
    }
    return kNetworkModuleErrorStart + ForTerminal(path) + ": " + ForTerminal(reason);
}

// Whether the module comes from this program's build: nothing else of it is
// used before its tag matches.
std::expected<void, std::string> sameBuild(const net::ModuleEntry* entry) {
    if (entry == nullptr || entry->buildTag == nullptr || entry->instance == nullptr)
        return std::unexpected("it has no build tag");
    const std::string tag(entry->buildTag, strnlen(entry->buildTag, 128));
    if (tag == net::kBuildTag) return {};
    return std::unexpected("it belongs to another build (module " + tag + ", program " + net::kBuildTag + ")");
}

// The ELF machine of this build; EM_NONE where it is not known (no check).
constexpr auto kThisMachine =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__i386__)
    EM_386;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__powerpc64__)
    EM_PPC64;
#elif defined(__s390x__)
    EM_S390;
#elif defined(__riscv)
    EM_RISCV;
#else
    EM_NONE;
#endif

bool readAt(int fd, void* buffer, std::size_t size, off_t offset) {
    return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// The dynamic loader maps the module's segments without reading them: a file
// cut short (an interrupted copy or upgrade) would crash the process with
// SIGBUS at its first use, and a FIFO in its place would block. So the file is
// opened without blocking and must be a regular ELF file of this machine's
// class whose size covers every loadable segment its header names.
std::expected<void, std::string> checkModuleFile(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return std::unexpected(ErrorText(errno));
    if (!S_ISREG(status.st_mode)) return std::unexpected("not a regular file");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    ElfW(Ehdr) header{};
    if (!readAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) {
        return std::unexpected("not a shared library of this machine");
    }
    // The loader reports a module of another architecture as a missing file.
    if (kThisMachine != EM_NONE && header.e_machine != kThisMachine) {
        return std::unexpected("built for another architecture (ELF machine " + std::to_string(header.e_machine) +
                               "), not a loadable module for this machine");
    }
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phoff > size ||
        header.e_phnum * std::uint64_t{sizeof(ElfW(Phdr))} > size - header.e_phoff) {
        return std::unexpected("file is truncated");
    }
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment{};
        if (!readAt(fd, &segment, sizeof segment, static_cast<off_t>(header.e_phoff + i * sizeof segment)))
            return std::unexpected("file is truncated");
        if (segment.p_type == PT_LOAD && (segment.p_offset > size || segment.p_filesz > size - segment.p_offset))
            return std::unexpected("file is truncated");
    }
    return {};
}

std::expected<net::NetworkModule*, std::string> load() {
    const auto paths = candidates();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        // A module that is there but broken is reported, not skipped.
        if (i + 1 < paths.size() && access(path.c_str(), F_OK) != 0) continue;
        // A file that cannot be opened is left to the loader, whose error says why.
        Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        const int fd = file.Get();
        if (fd >= 0) {
            if (auto usable = checkModuleFile(fd); !usable) return std::unexpected(loadError(path, usable.error()));
        }
        // The file checked is the file loaded, even if the path is replaced meanwhile.
        const std::string checked = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : path;
        // RTLD_LAZY leaves the binding of each library as its own build asks:
        // the module (linked with -z now) and the libraries built so are
        // bound in full and made read-only before dlopen returns, as with
        // RTLD_NOW; the few built without it (libcurl's Kerberos, RTMP and
        // compression libraries among them) bind a function on its first
        // call, as they do in every program that links them. RTLD_NOW would
        // look up their thousands of unused symbols on every run without
        // protecting anything more: what a library's own link made writable
        // stays writable either way.
        void* handle =
            dlopen(access(checked.c_str(), F_OK) == 0 ? checked.c_str() : path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        file.Reset();
        if (handle == nullptr) return std::unexpected(loadError(path, lastDlError(), checked));
        void* symbol = dlsym(handle, MORVALEN_NET_ENTRY_NAME);
        if (symbol == nullptr) {
            const std::string reason = lastDlError();
            dlclose(handle);
            return std::unexpected(loadError(path, reason));
        }
        const net::ModuleEntry* (*entryPoint)() = nullptr;
        std::memcpy(&entryPoint, &symbol, sizeof entryPoint);  // POSIX guarantees the pointer sizes match
        const net::ModuleEntry* entry = entryPoint();
        if (auto same = sameBuild(entry); !same) {
            dlclose(handle);
            return std::unexpected(loadError(path, same.error()));
        }
        return entry->instance();
    }
    return std::unexpected(loadError(paths.back(), "not found"));
}

}  // namespace

bool IsNetworkModuleError(std::string_view error) { return error.starts_with(kNetworkModuleErrorStart); }

std::expected<net::NetworkModule*, std::string> LoadNetworkModule() {
    // The module stays loaded for the process: its objects must outlive every caller.
    static const auto module = load();
    return module;
}

}  // namespace morvalen::utils
