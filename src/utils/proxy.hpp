#pragma once

#include <optional>
#include <string>

#include "utils/environment.hpp"
#include "utils/url.hpp"

namespace morvalen::utils {

// The proxy for a request, chosen from HTTPS_PROXY/https_proxy (https) or
// HTTP_PROXY/http_proxy (http), unless NO_PROXY/no_proxy exempts the host.
// Requests to localhost and loopback addresses never use a proxy. A proxy
// address without scheme is taken as http://.
std::optional<std::string> ProxyFor(const UrlParts& url, const Environment& env);

}  // namespace morvalen::utils
