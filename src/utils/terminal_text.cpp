#include "utils/terminal_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "utils/utf8.hpp"

namespace morvalen::utils {

std::string ForTerminal(std::string_view text, LineFeeds lineFeeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            if (byte == '\n' && lineFeeds == LineFeeds::Keep) {
                out += '\n';
            } else {
                out += fmt::format("\\x{:02x}", byte);
            }
            ++i;
        } else if (byte < 0x80) {
            out += text[i++];
        } else if (const auto point = DecodeUtf8(text.substr(i))) {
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
