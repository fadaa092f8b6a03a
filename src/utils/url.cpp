#include "utils/url.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utils/strings.hpp"

namespace morvalen::utils {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string PathEscape(std::string_view segment) {
    std::string out;
    for (const char byte : segment) {
        const auto c = static_cast<unsigned char>(byte);
        if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string QueryEscape(std::string_view component) {
    std::string out;
    for (const char byte : component) {
        const auto c = static_cast<unsigned char>(byte);
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::expected<UrlParts, std::string> ParseHttpUrl(std::string_view url) {
    // A scheme is a letter followed by letters, digits, "+", "-" or "." up to ":".
    std::string scheme;
    if (auto colon = url.find(':');
        colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
        std::string_view candidate = url.substr(0, colon);
        if (std::all_of(candidate.begin(), candidate.end(),
                        [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
            scheme = ToLowerAscii(candidate);
        }
    }
    if (scheme != "http" && scheme != "https") {
        return std::unexpected(fmt::format("unsupported protocol scheme \"{}\"", scheme));
    }
    std::string_view rest = url.substr(scheme.size() + 1);
    if (!rest.starts_with("//")) return std::unexpected("no Host in request URL");
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    UrlParts parts{scheme, "", scheme == "https" ? "443" : "80"};
    std::string_view host = authority;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') parts.port = authority.substr(close + 2);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        if (colon + 1 < authority.size()) parts.port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected("no Host in request URL");
    parts.host = ToLowerAscii(host);
    return parts;
}

std::string RedactPassword(std::string_view url) {
    // The user information starts after "scheme://", also after a mistyped
    // "scheme:/"; an address without slashes is read from its start.
    std::size_t start = 0;
    if (const auto scheme = url.find(':'); scheme != std::string_view::npos && scheme > 0) {
        std::size_t after = scheme + 1;
        while (after < url.size() && url[after] == '/') ++after;
        if (after > scheme + 1) start = after;
    }
    const std::string_view rest = url.substr(start);
    // The user name runs to the first colon and holds none of "/?#@".
    const auto colon = rest.find_first_of(":/?#@");
    if (colon == std::string_view::npos || rest[colon] != ':') return std::string(url);
    const auto authorityEnd = rest.find_first_of("/?#", colon);
    auto at = rest.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos) {
        // A password holding "/", "?" or "#" ends the authority early, so the
        // address does not parse; it is still a password and must not be shown.
        // Only a port (digits) before the "/" makes it an ordinary address.
        const std::string_view port = rest.substr(colon + 1, authorityEnd - colon - 1);
        const bool isPort = !port.empty() &&
                            std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
        if (isPort) return std::string(url);
        at = rest.rfind('@');
    }
    if (at == std::string_view::npos || at < colon) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "xxxxx";
    out += rest.substr(at);
    return out;
}

}  // namespace morvalen::utils
