#pragma once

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

}  // namespace morvalen::utils
