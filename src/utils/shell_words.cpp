/*
 * Splits a command string in one pass over its characters. The optional `word` holds the word
 * being built: a blank finishes it, while quoted and unquoted pieces that touch are appended to
 * the same one, so a'b c'd is the single word "ab cd". Malformed input ends the pass with an error
 * text.
 */
#include "utils/shell_words.hpp"

#include <optional>

namespace morvalen::utils {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The characters a backslash escapes inside double quotes.
bool escapableInDoubleQuotes(char c) { return c == '"' || c == '\\' || c == '$' || c == '`' || c == '\n'; }

}  // namespace

std::expected<std::vector<std::string>, std::string> SplitShellWords(std::string_view text) {
    std::vector<std::string> words;
    std::optional<std::string> word;  // none between words; an empty one after ''
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (isBlank(c)) {
            // Runs of blanks find no word and add nothing. The reset is needed because a
            // moved-from optional still holds a value.
            if (word) words.push_back(std::move(*word));
            word.reset();
            continue;
        }
        if (c == '\\') {
            if (i + 1 == text.size()) return std::unexpected(std::string("it ends with a backslash"));
            // A backslash-newline joins lines: it is no character of the word.
            if (text[++i] == '\n') continue;
            if (!word) word.emplace();
            *word += text[i];
            continue;
        }
        // Starting the word before looking at the quote is what makes '' an empty word.
        if (!word) word.emplace();
        std::string& current = *word;
        if (c == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) return std::unexpected(std::string("a single quote is not closed"));
            current.append(text.substr(i + 1, end - i - 1));
            // Leaves `i` on the closing quote; the loop's increment steps past it.
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= text.size()) return std::unexpected(std::string("a double quote is not closed"));
                if (text[i] == '"') break;
                // Before any other character the backslash is kept as text.
                if (text[i] == '\\' && i + 1 < text.size() && escapableInDoubleQuotes(text[i + 1])) {
                    if (text[++i] != '\n') current += text[i];
                    continue;
                }
                current += text[i];
            }
        } else {
            current += c;
        }
    }
    // The last word has no blank behind it to finish it.
    if (word) words.push_back(std::move(*word));
    if (words.empty()) return std::unexpected(std::string("it names no command"));
    return words;
}

}  // namespace morvalen::utils
