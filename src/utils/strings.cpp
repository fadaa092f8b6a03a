/*
 * Stateless helpers that quote, split, join, trim, fold and match text byte by byte. The
 * single-character ToLowerAscii underlies both the string version and EqualFoldAscii, so the two
 * agree on what counts as a letter. ClosestWord runs editDistance against each candidate short
 * enough and keeps the nearest, while GlobMatches walks pattern and text with two positions and no
 * recursion.
 */
#include "utils/strings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace morvalen::utils {

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (const char byte : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test,
        // so UTF-8 text would come out escaped.
        const auto c = static_cast<unsigned char>(byte);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::vector<std::string> Split(std::string_view s, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one past the last byte so that the end closes the final part. "a,,b" gives "a", "" and
    // "b"; an empty text gives one empty part, not none.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == separator) {
            parts.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string TrimRight(std::string_view s) {
    auto end = s.find_last_not_of(" \t\r\n");
    return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

// The result points into the characters of s and copies nothing, so they must outlive it.
std::string_view Trim(std::string_view s, std::string_view blanks) {
    const auto begin = s.find_first_not_of(blanks);
    // With nothing but blanks, begin is npos and substr would throw.
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToLowerAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ToLowerAscii(c);
    return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    // Equal sizes also let the loop index b by a's length.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    }
    return true;
}

std::string Counted(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

namespace {

// Longer words get no hint: the table below stays small.
constexpr std::size_t kLongestHintedWord = 64;

// The Levenshtein distance, one row at a time.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // After pass i, row[j] is the distance between the first i bytes of a and the first j of b. It
    // starts as 0, 1, 2 and so on: the insertions needed to build b's prefix from nothing.
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value at j - 1, which row[j - 1] has already lost to the
        // current row.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::optional<std::string> ClosestWord(std::string_view word, const std::vector<std::string>& candidates) {
    if (word.size() > kLongestHintedWord) return std::nullopt;
    // Seven bytes allow 2 edits; words under six bytes allow 1.
    const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
    std::optional<std::string> best;
    // Starting one above the limit lets the strict comparison below accept a distance of exactly
    // allowed. On a tie the earlier candidate stays.
    std::size_t bestDistance = allowed + 1;
    for (const auto& candidate : candidates) {
        if (candidate.size() > kLongestHintedWord) continue;
        const std::size_t distance = editDistance(word, candidate);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best;
}

bool GlobMatches(std::string_view pattern, std::string_view text) {
    // Greedy with one step back to the last star: a later star makes every
    // earlier choice final, so no pattern costs more than length times length.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, or a '*' in the text would use up the pattern's
        // star as a plain character.
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first matches nothing; resume remembers where the text after it begins.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more byte and matching restarts behind it. For
            // "*ab" against "aab", the second "a" fails against "b", so resume becomes 1 and "ab"
            // then matches.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so only stars, which may match nothing, can be left in the pattern.
    return p == pattern.size();
}

}  // namespace morvalen::utils
