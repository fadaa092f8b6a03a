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
    const auto slashes = url.find("://");
    if (slashes == std::string_view::npos) return std::string(url);
    const std::size_t authorityStart = slashes + 3;
    const std::string_view authority =
        url.substr(authorityStart, url.find_first_of("/?#", authorityStart) - authorityStart);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authorityStart + colon + 1));
    out += "xxxxx";
    out += url.substr(authorityStart + at);
    return out;
}

}  // namespace morvalen::utils
