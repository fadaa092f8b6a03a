#include "utils/terminal_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "utils/utf8.hpp"

namespace morvalen::utils {

namespace {

// White space a CI runner trims from the start of a line before it looks for
// a workflow command (what .NET's char.IsWhiteSpace takes, and the zero-width
// characters older runtimes trimmed too), but for the C0 and C1 controls,
// which are escaped anyway.
bool trimmedByRunners(char32_t point) {
    return point == U' ' || point == 0xA0 || point == 0x1680 || (point >= 0x2000 && point <= 0x200B) ||
           point == 0x2028 || point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000 ||
           point == 0xFEFF;
}

}  // namespace

std::string ForTerminal(std::string_view text, LineFeeds lineFeeds) {
    std::string out;
    out.reserve(text.size());
    bool lineStart = true;  // only white space since the start of a line
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::string_view rest = text.substr(i);
        if ((lineStart && rest.starts_with("::")) || rest.starts_with("##[")) {
            // A workflow command ("::name::" opening a line, "##[" anywhere) in CI logs.
            out += fmt::format("\\x{:02x}", byte);
            lineStart = false;
            ++i;
            continue;
        }
        const auto point = DecodeUtf8(rest);
        const bool keptLineFeed = byte == '\n' && lineFeeds == LineFeeds::Keep;
        lineStart = keptLineFeed || (lineStart && point && trimmedByRunners(point->value));
        if (byte < 0x20 || byte == 0x7F) {
            if (keptLineFeed) {
                out += '\n';
            } else {
                out += fmt::format("\\x{:02x}", byte);
            }
            ++i;
        } else if (byte < 0x80) {
            out += text[i++];
        } else if (point) {
            // C1 controls; U+2028-U+202E and U+2066-U+2069: line breaks a
            // terminal may honour and the bidirectional controls that reorder what is shown.
            const char32_t c = point->value;
            if (c <= 0x9F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
                out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(point->value));
            } else {
                out.append(text.substr(i, point->length));
            }
            i += point->length;
        } else {
            if (byte <= 0x9F) {
                out += fmt::format("\\x{:02x}", byte);
            } else {
                out += text[i];
            }
            ++i;
        }
    }
    return out;
}

}  // namespace morvalen::utils
