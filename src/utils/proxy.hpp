#pragma once

#include <optional>
#include <string>

#include "utils/environment.hpp"
#include "utils/url.hpp"

namespace morvalen::utils {

// How a request reaches its host: through a proxy, or directly and why.
struct ProxyChoice {
    std::optional<std::string> proxy;  // the proxy's address; nothing: direct
    std::string directReason;          // when direct: "loopback", "NO_PROXY" or "no proxy set"
};

// The proxy for a request, chosen from HTTPS_PROXY/https_proxy (https) or
// HTTP_PROXY/http_proxy (http), unless NO_PROXY/no_proxy exempts the host.
// Requests to localhost and loopback addresses never use a proxy. A proxy
// address without scheme is taken as http://.
ProxyChoice ChooseProxy(const UrlParts& url, const Environment& env);

}  // namespace morvalen::utils
