/*
 * Checks one rendered table exactly; the two-byte é takes one column, so its row aligns with the
 * rule.
 */
#include "utils/text_table.hpp"

#include <gtest/gtest.h>

namespace morvalen {
namespace {

TEST(TextTable, CentresHeadersAndPadsNonAsciiByCharacter) {
    utils::TextTable table({"a", "bb"}, {utils::Align::Left, utils::Align::Right});
    table.AddRow({"caf\xC3\xA9", "1"});
    EXPECT_EQ(table.Render(), "  a   | bb \n------+----\n caf\xC3\xA9 |  1 \n");
}

}  // namespace
}  // namespace morvalen
