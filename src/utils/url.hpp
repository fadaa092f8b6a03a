#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvalen::utils {

// Escapes one path segment: keeps A-Z a-z 0-9 - . _ ~ $ & + : = @, writes every
// other byte as %XX with upper-case hexadecimal digits.
std::string PathEscape(std::string_view segment);

// Escapes a query component: keeps A-Z a-z 0-9 - . _ ~, writes a blank as "+"
// and every other byte as %XX.
std::string QueryEscape(std::string_view component);

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // without brackets or port, lower case
    std::string port;    // explicit port, or the scheme's default
};

// Splits an absolute http or https address. Any other scheme, a missing one
// included, fails with "unsupported protocol scheme \"...\"".
[[nodiscard]] std::expected<UrlParts, std::string> ParseHttpUrl(std::string_view url);

// The address as it may be shown: a password in it is replaced by "xxxxx"
// ("https://admin:xxxxx@host/path"); requests still use the original.
std::string RedactPassword(std::string_view url);

}  // namespace morvalen::utils
