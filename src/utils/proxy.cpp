/*
 * Decides from a URL and the environment whether to use a proxy. ChooseProxy lets loopback hosts
 * go direct first, then reads the variable for the scheme, and last lets a matching NO_PROXY entry
 * overrule it. A result without a proxy carries the reason as text.
 */
#include "utils/proxy.hpp"

#include <arpa/inet.h>

#include "utils/strings.hpp"

namespace morvalen::utils {

namespace {

// An empty upper-case variable counts as unset, so the lower-case one is read.
std::string firstSet(const Environment& env, const char* upper, const char* lower) {
    std::string value = env.Get(upper);
    return value.empty() ? env.Get(lower) : value;
}

bool isLoopback(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string trimAndLower(std::string_view s) { return ToLowerAscii(Trim(s, " \t")); }

// One NO_PROXY entry: "*", a host ("example.com" also covers its subdomains),
// a domain suffix (".example.com"), each optionally with ":port".
bool exempts(std::string entry, const UrlParts& url) {
    if (entry == "*") return true;
    std::string port;
    // Only a sole colon starts a port: "example.com:8080" is split, while "::1" stays whole.
    if (auto colon = entry.rfind(':');
        colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
        port = entry.substr(colon + 1);
        entry.resize(colon);
    }
    if (entry.starts_with("[") && entry.ends_with("]")) entry = entry.substr(1, entry.size() - 2);
    if (!port.empty() && port != url.port) return false;
    if (entry.empty()) return false;
    // ".example.com" also matches example.com itself; "*.example.com" below matches only its
    // subdomains.
    if (entry.starts_with(".")) return url.host.ends_with(entry) || url.host == entry.substr(1);
    if (entry.starts_with("*.")) return url.host.ends_with(entry.substr(1));
    // The added dot keeps "example.com" from matching badexample.com.
    return url.host == entry || url.host.ends_with("." + entry);
}

}  // namespace

ProxyChoice ChooseProxy(const UrlParts& url, const Environment& env) {
    if (isLoopback(url.host)) return {std::nullopt, "loopback"};
    std::string proxy =
        url.scheme == "https" ? firstSet(env, "HTTPS_PROXY", "https_proxy") : firstSet(env, "HTTP_PROXY", "http_proxy");
    if (proxy.empty()) return {std::nullopt, "no proxy set"};
    for (const auto& entry : Split(firstSet(env, "NO_PROXY", "no_proxy"), ',')) {
        if (exempts(trimAndLower(entry), url)) return {std::nullopt, "NO_PROXY"};
    }
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return {proxy, ""};
}

}  // namespace morvalen::utils
