// A command given as one string is split as a POSIX shell splits a simple
// command, and never expanded: what the user typed is what runs.
#include <gtest/gtest.h>

#include "utils/shell_words.hpp"

namespace morvalen::utils {
namespace {

struct WordsCase {
    const char* text;
    std::vector<std::string> words;
};

TEST(ShellWords, SplitsAsAShellWithoutExpanding) {
    // Inside double quotes a backslash goes away before a quote, a backslash, $, ` or a line break
    // and stays before other characters, which is why \f keeps its own. Empty quotes make an empty
    // word when they stand alone, but add nothing inside x''y.
    const std::vector<WordsCase> cases = {
        {"curl -s http://a/b", {"curl", "-s", "http://a/b"}},
        {"  php\tbench.php \n arg  ", {"php", "bench.php", "arg"}},
        {R"(curl -H "X: a b" URL)", {"curl", "-H", "X: a b", "URL"}},
        {"echo 'it''s' 'a \"b\" \\c'", {"echo", "its", "a \"b\" \\c"}},
        {R"(echo "a\"b\\c\$d\`e\f")", {"echo", "a\"b\\c$d`e\\f"}},
        {"echo \"line\\\nnext\" a\\\nb \\\n c", {"echo", "linenext", "ab", "c"}},
        {R"(echo a\ b \'q\' \"d\")", {"echo", "a b", "'q'", "\"d\""}},
        {"echo '' \"\" x''y", {"echo", "", "", "xy"}},
        {"echo $HOME ~ *.php `id` $(id) a;b a|b", {"echo", "$HOME", "~", "*.php", "`id`", "$(id)", "a;b", "a|b"}},
        {"echo \"$HOME\" '$HOME' \\$HOME", {"echo", "$HOME", "$HOME", "$HOME"}},
        {"a\"b c\"'d e'f", {"ab cd ef"}},
    };
    for (const auto& [text, words] : cases) {
        const auto split = SplitShellWords(text);
        // Stops the test here because the next line dereferences the result.
        ASSERT_TRUE(split) << text << ": " << split.error();
        EXPECT_EQ(*split, words) << text;
    }
}

TEST(ShellWords, RefusesWhatNamesNoCommandOrIsCutShort) {
    // A backslash before a line break joins lines and leaves no word behind, so that text names no
    // command. In echo "a\" the last quote is escaped, so the error is the open quote and not the
    // backslash.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "it names no command"},
        {" \t\n ", "it names no command"},
        {"\\\n", "it names no command"},
        {"echo 'open", "a single quote is not closed"},
        {"echo \"open 'x'", "a double quote is not closed"},
        {"echo \"a\\\"", "a double quote is not closed"},
        {"echo a\\", "it ends with a backslash"},
    };
    for (const auto& [text, why] : cases) {
        const auto split = SplitShellWords(text);
        // The error may be read once the split is known to have failed.
        ASSERT_FALSE(split) << text;
        EXPECT_EQ(split.error(), why) << text;
    }
}

}  // namespace
}  // namespace morvalen::utils
