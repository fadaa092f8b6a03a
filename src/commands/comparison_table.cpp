/*
 * Lays a list of transaction comparisons out as one text table: a Total row for each transaction,
 * then a row for each of its layers. Medians are formatted here, while the wording of the change
 * is left to ChangeVerdict.
 */
#include "commands/comparison_table.hpp"

#include <fmt/format.h>

#include "utils/terminal_text.hpp"
#include "utils/text_table.hpp"

namespace morvalen::commands {

namespace {

// A side without a summary shows as "-", so the row keeps all its cells.
std::string median(const std::optional<profiler::SideSummary>& side) {
    return side ? fmt::format("{} ms", side->median) : std::string("-");
}

}  // namespace

std::string ComparisonTable(const std::vector<profiler::TransactionComparison>& transactions,
                            const std::string& baseHeading, const std::string& newHeading) {
    utils::TextTable table(
        {"Transaction", "Layer", baseHeading, newHeading, "Change"},
        {utils::Align::Left, utils::Align::Left, utils::Align::Right, utils::Align::Right, utils::Align::Left});
    for (const auto& transaction : transactions) {
        const auto total = transaction.Total();
        table.AddRow({utils::ForTerminal(transaction.transaction), "Total", median(total.base), median(total.current),
                      profiler::ChangeVerdict(total)});
        for (const auto& [layer, figure] : transaction.layers) {
            // The empty first cell marks the layer as part of the transaction named above it.
            table.AddRow({"", utils::ForTerminal(layer), median(figure.base), median(figure.current),
                          profiler::ChangeVerdict(figure)});
        }
    }
    return table.Render();
}

}  // namespace morvalen::commands
