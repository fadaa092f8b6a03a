#pragma once

#include <expected>
#include <string>

// The PHP extension's API key and how it is bound to a project.
namespace morvalen::profiler {

// The variable through which the PHP extension takes its API key.
inline constexpr const char* kApiKeyVariable = "MORVALEN_APIKEY";

// The lower-case hex HMAC-SHA-256 of `appName` keyed with `apiKey`: binds a
// project name to its API key without storing the key (the service hands out
// this signature per project). Computed by the network module (OpenSSL lives
// there); fails only when that cannot be loaded.
[[nodiscard]] std::expected<std::string, std::string> CreateAppNameSignature(const std::string& appName,
                                                                             const std::string& apiKey);

}  // namespace morvalen::profiler
