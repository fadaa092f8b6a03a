#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen::utils {

// A string in double quotes with control characters, quotes and backslashes
// escaped, the way error messages quote user input.
std::string Quote(std::string_view s);

std::vector<std::string> Split(std::string_view s, char separator);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
std::string TrimRight(std::string_view s);
// A count with its noun: "1 run", "3 runs".
std::string Counted(std::size_t count, std::string_view one, std::string_view many);
// `s` without the `blanks` at either end.
std::string_view Trim(std::string_view s, std::string_view blanks = " \t\r\n");

// ASCII case folding, the only folding the tool needs (hosts, JSON keys,
// error texts); other bytes pass unchanged, whatever the locale.
char ToLowerAscii(char c);
char ToUpperAscii(char c);
std::string ToLowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The word of `candidates` closest to `word` by edit distance, for a "did
// you mean" hint: none when the closest needs more than a third of the
// word's letters changed, or for words longer than 64 bytes.
std::optional<std::string> ClosestWord(std::string_view word, const std::vector<std::string>& candidates);

// Whether `text` matches the glob `pattern`: `*` any run of characters (also
// none, also slashes), `?` one byte, anything else itself. Time in
// proportion to the product of the lengths at most.
bool GlobMatches(std::string_view pattern, std::string_view text);

}  // namespace morvalen::utils
