#include "utils/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvalen::utils {
namespace {

TEST(DecodeUtf8, ReadsValidSequencesAndRefusesTheRest) {
    struct Case {
        std::string bytes;
        char32_t value;  // 0 with length 0: refused
        std::size_t length;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xc2\x80", 0x80, 2},
        {"\xc3\xa9!", 0xE9, 2},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xef\xbf\xbf", 0xFFFF, 3},
        {"\xf0\x9f\x98\x80", 0x1F600, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"", 0, 0},
        {"\x80", 0, 0},              // a continuation byte alone
        {"\xc0\xaf", 0, 0},          // overlong
        {"\xc1\xbf", 0, 0},          // overlong
        {"\xe0\x80\xaf", 0, 0},      // overlong
        {"\xf0\x80\x80\xaf", 0, 0},  // overlong
        {"\xed\xa0\x80", 0, 0},      // a surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},  // no such lead byte
        {"\xe2\x82", 0, 0},          // truncated
        {"\xe2\x28\xa1", 0, 0},      // a broken continuation
        {"\xff", 0, 0},
    };
    for (const auto& c : cases) {
        const auto point = DecodeUtf8(c.bytes);
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        if (c.length == 0) {
            EXPECT_FALSE(point.has_value());
        } else {
            ASSERT_TRUE(point.has_value());
            EXPECT_EQ(point->value, c.value);
            EXPECT_EQ(point->length, c.length);
        }
    }
}

}  // namespace
}  // namespace morvalen::utils
