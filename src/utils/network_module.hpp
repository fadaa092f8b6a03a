#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "net/network_module.hpp"

namespace morvalen::utils {

// The network module (libcurl and OpenSSL live only there), opened on the
// first call and kept for the life of the process, so commands that never
// talk to the service never map those libraries. It is looked for next to
// the running program, where the install puts it (`kNetworkModuleFromBinary`);
// a program inside the build tree also finds the one the build made. A
// failure reads "cannot load the network module <path>: <reason>" and is
// returned again by every later call.
[[nodiscard]] std::expected<net::NetworkModule*, std::string> LoadNetworkModule();

inline constexpr const char* kNetworkModuleErrorStart = "cannot load the network module ";

// Whether `error` is a failure of LoadNetworkModule: nothing was asked of the
// service, so advice about the settings would be beside the point.
bool IsNetworkModuleError(std::string_view error);

}  // namespace morvalen::utils
