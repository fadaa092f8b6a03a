#pragma once

#include <string>
#include <vector>

namespace morvalen::utils {

enum class Align { Left, Centre, Right };

// Renders a table without frame: one blank on each side of every cell, "|"
// between columns, a "-" line with "+" at the crossings under the centred
// header, each column as wide as its widest cell.
class TextTable {
public:
    TextTable(std::vector<std::string> header, std::vector<Align> alignment)
        : header_(std::move(header)), alignment_(std::move(alignment)) {}

    void AddRow(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    [[nodiscard]] std::string Render() const;

private:
    std::vector<std::string> header_;
    std::vector<Align> alignment_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace morvalen::utils
