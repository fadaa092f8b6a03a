#include "utils/network_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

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

std::string loadError(const std::string& path, std::string reason) {
    // dlerror() starts with the path itself, which the message names already.
    if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
    return "cannot load the network module " + ForTerminal(path) + ": " + ForTerminal(reason);
}

std::expected<net::NetworkModule*, std::string> load() {
    const auto paths = candidates();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        // A module that is there but broken is reported, not skipped.
        if (i + 1 < paths.size() && access(path.c_str(), F_OK) != 0) continue;
        // RTLD_LAZY leaves the binding of each library as its own build asks:
        // the module (linked with -z now) and the libraries built so are
        // bound in full and made read-only before dlopen returns, as with
        // RTLD_NOW; the few built without it (libcurl's Kerberos, RTMP and
        // compression libraries among them) bind a function on its first
        // call, as they do in every program that links them. RTLD_NOW would
        // look up their thousands of unused symbols on every run without
        // protecting anything more: what a library's own link made writable
        // stays writable either way.
        void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr) return std::unexpected(loadError(path, lastDlError()));
        void* symbol = dlsym(handle, MORVALEN_NET_FACTORY);
        if (symbol == nullptr) {
            const std::string reason = lastDlError();
            dlclose(handle);
            return std::unexpected(loadError(path, reason));
        }
        net::NetworkModule* (*factory)() = nullptr;
        std::memcpy(&factory, &symbol, sizeof factory);  // POSIX guarantees the pointer sizes match
        return factory();
    }
    return std::unexpected(loadError(paths.back(), "not found"));
}

}  // namespace

std::expected<net::NetworkModule*, std::string> LoadNetworkModule() {
    // The module stays loaded for the process: its objects must outlive every caller.
    static const auto module = load();
    return module;
}

}  // namespace morvalen::utils
