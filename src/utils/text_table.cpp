/*
 * Lays out a text table in two passes: Render first measures every column over the header and all
 * rows, then prints each line padded to those widths. The header fixes the number of columns: a
 * longer row loses its extra cells, and a shorter one is filled with blanks.
 */
#include "utils/text_table.hpp"

#include <algorithm>

namespace morvalen::utils {

namespace {

// Width in characters, so that non-ASCII layer names line up.
std::size_t displayWidth(const std::string& text) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long, counts as one.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string pad(const std::string& text, std::size_t width, Align align) {
    // The min keeps the unsigned subtraction from wrapping when the text is wider than width.
    const std::size_t missing = width - std::min(width, displayWidth(text));
    // Centring puts the odd blank on the right: 5 missing become 2 before and 3 after.
    const std::size_t before = align == Align::Left ? 0 : align == Align::Centre ? missing / 2 : missing;
    return std::string(before, ' ') + text + std::string(missing - before, ' ');
}

}  // namespace

std::string TextTable::Render() const {
    std::vector<std::size_t> widths(header_.size(), 0);
    for (std::size_t c = 0; c < header_.size(); ++c) {
        widths[c] = displayWidth(header_[c]);
        for (const auto& row : rows_) {
            if (c < row.size()) widths[c] = std::max(widths[c], displayWidth(row[c]));
        }
    }
    auto line = [&](const std::vector<std::string>& cells, bool isHeader) {
        std::string out;
        for (std::size_t c = 0; c < widths.size(); ++c) {
            if (c > 0) out += "|";
            const std::string cell = c < cells.size() ? cells[c] : "";
            // Columns without an alignment of their own fall back to Left.
            const Align align = isHeader ? Align::Centre : c < alignment_.size() ? alignment_[c] : Align::Left;
            out += ' ';
            out += pad(cell, widths[c], align);
            out += ' ';
        }
        return out + "\n";
    };
    std::string out = line(header_, true);
    for (std::size_t c = 0; c < widths.size(); ++c) {
        if (c > 0) out += "+";
        // The 2 covers the blanks around each cell, which puts every "+" under a "|".
        out += std::string(widths[c] + 2, '-');
    }
    out += "\n";
    for (const auto& row : rows_) out += line(row, false);
    return out;
}

}  // namespace morvalen::utils
