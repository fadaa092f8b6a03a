/*
 * Signs a project name through the network module, whose HMAC takes the key first; load and HMAC
 * errors pass through unchanged.
 */
#include "profiler/api_key.hpp"

#include "utils/network_module.hpp"

namespace morvalen::profiler {

std::expected<std::string, std::string> CreateAppNameSignature(const std::string& appName, const std::string& apiKey) {
    auto module = utils::LoadNetworkModule();
    if (!module) return std::unexpected(module.error());
    return (*module)->HmacSha256Hex(apiKey, appName);
}

}  // namespace morvalen::profiler
