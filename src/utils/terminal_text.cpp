#include "utils/terminal_text.hpp"

#include <fmt/format.h>

namespace morvalen::utils {

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, 0 if none.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t minimum = 0;
    char32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        point = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0u) != 0x80u) return 0;
        point = (point << 6) | (next & 0x3Fu);
    }
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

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
        } else if (const std::size_t length = utf8SequenceLength(text.substr(i)); length > 0) {
            // U+0080-U+009F, encoded as C2 80 - C2 9F.
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if (byte == 0xC2 && second <= 0x9F) {
                out += fmt::format("\\u{:04x}", second);
            } else if (const unsigned third = length == 3 ? static_cast<unsigned char>(text[i + 2]) : 0u;
                       byte == 0xE2 && ((second == 0x80 && third >= 0xA8 && third <= 0xAE) ||
                                        (second == 0x81 && third >= 0xA6 && third <= 0xA9))) {
                // U+2028-U+202E and U+2066-U+2069: line breaks a terminal may
                // honour and the bidirectional controls that reorder what is shown.
                out += fmt::format("\\u{:04x}", 0x2000u | ((second & 0x3Fu) << 6) | (third & 0x3Fu));
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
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
