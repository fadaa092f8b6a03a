#include "utils/terminal_text.hpp"

#include <gtest/gtest.h>

#include "support/workflow_commands.hpp"

namespace morvalen::utils {
namespace {

TEST(TerminalText, ControlCharactersBecomeVisibleEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"acme/shop", "acme/shop"},
        {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
        {"\x1b[2J\r\tline\nnext\x7f", "\\x1b[2J\\x0d\\x09line\\x0anext\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\xc2\x9b"
         "31m",
         "\\u009b31m"},  // C1 CSI as UTF-8
        {"\x9b"
         "31m",
         "\\x9b31m"},  // C1 CSI as a raw byte
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\xa0latin1 \xe9t\xe9", "\xc2\xa0latin1 \xe9t\xe9"},  // not controls: unchanged
        {"\xc2", "\xc2"},
        {"evil\xe2\x80\xaegpj.exe", "evil\\u202egpj.exe"},  // right-to-left override
        {"\xe2\x80\xaa\xe2\x80\xad \xe2\x81\xa6\xe2\x81\xa9 a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "\\u202a\\u202d \\u2066\\u2069 a\\u2028b\\u2029"},
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa \xe2\x80",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa \xe2\\x80"},  // neighbours, a cut sequence
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(ForTerminal(text), shown) << text;
    EXPECT_EQ(ForTerminal("one\ntwo\x1b", LineFeeds::Keep), "one\ntwo\\x1b");
}

TEST(TerminalText, WorkflowCommandsInNamesAreShownEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"::add-mask::x", "\\x3a:add-mask::x"},   {"::stop-commands::x", "\\x3a:stop-commands::x"},
        {"   ::error::x", "   \\x3a:error::x"},   {"\u00a0\u3000::warning::x", "\u00a0\u3000\\x3a:warning::x"},
        {"GET ##[error]x", "GET \\x23#[error]x"}, {"###[group]x##[", "#\\x23#[group]x\\x23#["},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_FALSE(testing::WorkflowCommandsOf(text).empty()) << text;  // or the case proves nothing
        EXPECT_EQ(ForTerminal(text), shown) << text;
        EXPECT_TRUE(testing::WorkflowCommandsOf(ForTerminal(text)).empty()) << text;
    }
    // Not at the start of a line: no command, nothing escaped.
    EXPECT_EQ(ForTerminal("GET /a::b::c"), "GET /a::b::c");
    // Each line of a text kept on several lines.
    EXPECT_EQ(ForTerminal("a\n ::error::x", LineFeeds::Keep), "a\n \\x3a:error::x");
}

}  // namespace
}  // namespace morvalen::utils
